/*
 * Checks the generated placeholder programs against layouts written out by hand, then the loading
 * of controller programs from the firmware folder. The layout test builds each model's
 * placeholder, parses it in the format its file name calls for, and lets std::visit pick the
 * ExpectLayout overload for a boot image or for Intel-HEX text. The later tests set or unset
 * kFirmwareDirVariable for their own scope and follow LoadControllerProgram and
 * GetFirmwareForDeviceType through placeholders, users' files, bad files and types without a
 * program.
 */
#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareErrors.h"
#include "firmware/PlaceholderFirmware.h"

#include "firmware/testing/ImageBuilders.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

namespace Zelkor::Testing {
namespace {

// The placeholder of the type read back as the download reads a program from a file: its
// format chosen by the file name, as a user's file would be.
FirmwareImageVariant ParsedAsTheDownloadReadsIt(DeviceType type, const std::vector<uint8_t>& bytes)
{
    // The extension alone decides: .img is a binary boot image, and other names are read as
    // Intel-HEX text.
    if (ControllerProgramFileName(type).ends_with(".img"))
        return ParseFirmwareImage(bytes);
    return ParseIHexFirmwareImage(std::string(bytes.begin(), bytes.end()));
}

// The layouts of the maker's programs, written out here rather than read from the model rows
// that build the placeholders, so that a wrong row shows.
struct TextProgram
{
    // Length of the whole text with its line feeds. A data record takes 12 characters plus two for
    // each data byte, so Pelto has 438 * 12 + 2 * 5565 = 16386, and the end record without a line
    // feed adds 11 to give 16397.
    std::size_t characters;
    // Does not count the end record.
    uint32_t dataRecords;
    uint32_t maxRecordBytes;
    // Sum over the data records; as they run on from address 0, it is also the first address after
    // the program.
    uint32_t dataBytes;
};

struct BootProgram
{
    // File size: 4 header bytes, 8 bytes of size and address before each section, the section
    // data, and 12 bytes for the terminator, entry and checksum. For the Qor programs that is 4 +
    // 4 * 8 + 119776 + 12 = 119824.
    std::size_t bytes;
    // Pairs of address and size in bytes, in the order the file holds them.
    std::vector<std::pair<uint32_t, uint64_t>> sections;
    uint32_t entry;
};

using ProgramLayout = std::variant<TextProgram, BootProgram>;

// Shared by both Qor types. The second and third sections adjoin, since 0x40003000 + 65536 =
// 0x40013000, yet they are separate entries and must be parsed as such.
const std::vector<std::pair<uint32_t, uint64_t>> kQorSections = {
    {0x00000100, 9088}, {0x40003000, 65536}, {0x40013000, 37484}, {0x40030000, 7668}};

// A new device model needs an entry here, or the layout test fails for it.
const std::map<DeviceType, ProgramLayout>& MakersLayouts()
{
    static const std::map<DeviceType, ProgramLayout> layouts = {
        {DeviceType::Pelto, TextProgram{16397, 438, 16, 5565}},
        {DeviceType::Pelto16, TextProgram{15581, 428, 16, 5217}},
        {DeviceType::Pelto4, TextProgram{23539, 602, 16, 8152}},
        {DeviceType::Pelto8, TextProgram{25992, 366, 32, 10794}},
        {DeviceType::PeltoQor8, BootProgram{119824, kQorSections, 0x4000E020}},
        {DeviceType::PeltoQor16, BootProgram{119824, kQorSections, 0x4000E020}},
        {DeviceType::Kez, BootProgram{387792,
                                      {{0x00000100, 9808},
                                       {0x40003000, 65536},
                                       {0x40013000, 65536},
                                       {0x40023000, 65536},
                                       {0x40033000, 65536},
                                       {0x40043000, 65536},
                                       {0x40053000, 14304},
                                       {0x40058600, 35904},
                                       {0x40061700, 8}},
                                      0x4002EB48}},
    };
    return layouts;
}

// The descriptor's sections are turned into address and size pairs, so one comparison covers their
// number, order, addresses and sizes.
void ExpectLayout(const BootProgram& expected, const std::vector<uint8_t>& bytes, const FirmwareImageVariant& parsed)
{
    EXPECT_EQ(bytes.size(), expected.bytes);
    EXPECT_EQ(bytes[2], 0x1C);
    // Guards the std::get below. A failed ASSERT leaves only this helper, and the calling test
    // goes on with its next model.
    ASSERT_TRUE(std::holds_alternative<FirmwareImageDescriptor>(parsed));
    const auto& image = std::get<FirmwareImageDescriptor>(parsed);
    std::vector<std::pair<uint32_t, uint64_t>> sections;
    for (const auto& section : image.sections)
        sections.emplace_back(section.address, section.size);
    EXPECT_EQ(sections, expected.sections);
    EXPECT_EQ(image.entryAddress, expected.entry);
    EXPECT_NO_THROW(VerifyBootImageChecksum(image));
}

// The text is checked as a whole first, then record by record with a running address.
void ExpectLayout(const TextProgram& expected, const std::vector<uint8_t>& bytes, const FirmwareImageVariant& parsed)
{
    EXPECT_EQ(bytes.size(), expected.characters);
    EXPECT_EQ(std::find(bytes.begin(), bytes.end(), '\r'), bytes.end());
    ASSERT_TRUE(std::holds_alternative<IHexFirmwareImageDescriptor>(parsed));
    const auto& image = std::get<IHexFirmwareImageDescriptor>(parsed);
    // The extra one is the end record. This must be an ASSERT, because the loop below indexes the
    // records by the expected count.
    ASSERT_EQ(image.records.size(), expected.dataRecords + 1);
    // An end record has only its type, 1, to sum, so its checksum is the two's complement of 1,
    // which is 0xFF.
    EXPECT_EQ(image.records.back(), (IHexRecord{0, 0, 1, {}, 0xFF}));
    // Data records only, at consecutive addresses from 0.
    uint32_t nextAddress = 0;
    for (uint32_t i = 0; i < expected.dataRecords; ++i)
    {
        const IHexRecord& r = image.records[i];
        EXPECT_EQ(r.recordType, 0u) << "record " << i;
        EXPECT_EQ(r.address, nextAddress) << "record " << i;
        EXPECT_LE(r.data.size(), expected.maxRecordBytes) << "record " << i;
        // A gap or an overlap shows at the next record, whose address then differs from this sum.
        nextAddress += r.dataLength;
    }
    EXPECT_EQ(nextAddress, expected.dataBytes);
    EXPECT_NO_THROW(VerifyIHexImage(image));
}

}  // namespace

// Every model's placeholder, parsed as a program file, has the layout of the maker's program,
// valid checksums and the placeholder marker; the same bytes every time.
TEST(PlaceholderFirmware, EveryModelsProgramParsesToTheMakersLayout)
{
    for (const DeviceModel& model : DeviceModels())
    {
        SCOPED_TRACE(EnumToName(model.type));
        // Checked first because at() below would throw for a type that has no entry.
        ASSERT_TRUE(MakersLayouts().contains(model.type));
        const std::vector<uint8_t> bytes = MakePlaceholderProgram(model.type);
        EXPECT_EQ(MakePlaceholderProgram(model.type), bytes) << "not deterministic";
        const FirmwareImageVariant image = ParsedAsTheDownloadReadsIt(model.type, bytes);
        EXPECT_TRUE(IsPlaceholderImage(image));
        // The generic lambda is instantiated for both layout kinds, so the alternative held in the
        // map chooses the overload. An image parsed as the other kind fails inside it.
        std::visit([&](const auto& expected) { ExpectLayout(expected, bytes, image); }, MakersLayouts().at(model.type));
    }
    // Each model was found in the map above, so equal counts also rule out a layout that belongs
    // to no model.
    EXPECT_EQ(MakersLayouts().size(), DeviceModels().size());
}

TEST(PlaceholderFirmware, TheTwoQorImagesDifferInFourDataBytesAndTheChecksum)
{
    const std::vector<uint8_t> a = MakePlaceholderProgram(DeviceType::PeltoQor8);
    const std::vector<uint8_t> b = MakePlaceholderProgram(DeviceType::PeltoQor16);
    ASSERT_EQ(a.size(), b.size());
    std::size_t differentData = 0;
    // Stops before the last four bytes, the checksum word, which is compared on its own below.
    for (std::size_t i = 0; i + 4 < a.size(); ++i)
        differentData += a[i] != b[i];
    EXPECT_EQ(differentData, 4u);
    EXPECT_NE(ParseFirmwareImage(a).checksum, ParseFirmwareImage(b).checksum);
}

TEST(PlaceholderFirmware, TypesWithoutAProgramHaveNoLayout)
{
    EXPECT_FALSE(GetControllerImageLayout(DeviceType::Unknown).has_value());
    // Asking for the layout merely gives an empty optional, but making the program ends the
    // process.
    ZELKOR_EXPECT_DEATH(MakePlaceholderProgram(DeviceType::Unknown), "firmware not available for device");
}

TEST(IsPlaceholderImage, RecognisesOnlyTheMarkerAtTheStart)
{
    const std::string marker(kPlaceholderMarker);
    const std::vector<uint8_t> markerBytes(marker.begin(), marker.end());
    std::vector<uint8_t> first = markerBytes;
    first.resize(24);
    // An ordinary boot image: its four data bytes are BootImage's running pattern 1, 8, 43, 218.
    EXPECT_TRUE(IsPlaceholderImage(ParseFirmwareImage(BootImage({{0x100, 4}}, 0))) == false);

    // A marker split over two records still counts; one after the end record does not.
    const std::vector<uint8_t> head(markerBytes.begin(), markerBytes.begin() + 10);
    // Goes into a record at address 10, right behind the ten bytes of the head.
    const std::vector<uint8_t> tail(markerBytes.begin() + 10, markerBytes.end());
    EXPECT_TRUE(IsPlaceholderImage(
        ParseIHexFirmwareImage(HexRecord(0, 0, head) + "\n" + HexRecord(10, 0, tail) + "\n:00000001FF")));
    EXPECT_FALSE(IsPlaceholderImage(ParseIHexFirmwareImage(":00000001FF\n" + HexRecord(0, 0, markerBytes))));
    // The first ten characters alone are not enough.
    EXPECT_FALSE(IsPlaceholderImage(ParseIHexFirmwareImage(HexRecord(0, 0, head) + "\n:00000001FF")));
    EXPECT_FALSE(IsPlaceholderImage(SmartMcuImageDescriptor{}));
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by the next.
class ControllerProgramsTest : public testing::Test
{
protected:
    TemporaryFolder mFolder;
};

TEST_F(ControllerProgramsTest, WithoutTheVariableEveryProgramIsAPlaceholder)
{
    ScopedEnvironment unset(kFirmwareDirVariable, std::nullopt);
    for (DeviceType type : {DeviceType::Pelto, DeviceType::Pelto8, DeviceType::PeltoQor16, DeviceType::Kez})
    {
        const ControllerProgram p = LoadControllerProgram(type);
        EXPECT_TRUE(p.placeholder);
        // Works because making a placeholder gives the same bytes every time.
        EXPECT_EQ(*p.bytes, MakePlaceholderProgram(type));
    }
    const FirmwareImageVariant qor = GetFirmwareForDeviceType(DeviceType::PeltoQor8);
    // Index 0 of the variant is the boot image and index 1 the Intel-HEX image.
    ASSERT_EQ(qor.index(), 0u);
    // The sections point into bytes held elsewhere, so the descriptor must carry the storage that
    // keeps them alive.
    EXPECT_NE(std::get<FirmwareImageDescriptor>(qor).storage, nullptr);
    EXPECT_EQ(GetFirmwareForDeviceType(DeviceType::Pelto4).index(), 1u);
}

TEST_F(ControllerProgramsTest, FileNamesFollowTheType)
{
    EXPECT_EQ(ControllerProgramFileName(DeviceType::Pelto16), "Pelto16.hex");
    EXPECT_EQ(ControllerProgramFileName(DeviceType::PeltoQor8), "PeltoQor8.img");
    EXPECT_EQ(ControllerProgramFileName(DeviceType::Kez), "Kez.img");
}

TEST_F(ControllerProgramsTest, UsersFilesAreLoadedAndTheirSectionsOutliveTheCall)
{
    ScopedEnvironment dir(kFirmwareDirVariable, mFolder.Path().string());
    const std::vector<uint8_t> image = BootImage({{0x100, 64}, {0x40003000, 8}}, 0x40003000);
    mFolder.Write("PeltoQor16.img", image);
    const std::string text = HexRecord(0, 0, {1, 2, 3}) + "\n:00000001FF\n";
    mFolder.Write("Pelto.hex", {text.begin(), text.end()});

    const ControllerProgram program = LoadControllerProgram(DeviceType::PeltoQor16);
    EXPECT_FALSE(program.placeholder);
    EXPECT_EQ(program.source, (mFolder.Path() / "PeltoQor16.img").string());

    FirmwareImageVariant qor = GetFirmwareForDeviceType(DeviceType::PeltoQor16);
    // With the file gone before the sections are read, their data can only come from memory that
    // the descriptor keeps.
    std::filesystem::remove(mFolder.Path() / "PeltoQor16.img");
    const auto& d = std::get<FirmwareImageDescriptor>(qor);
    ASSERT_EQ(d.sections.size(), 2u);
    // The second section's data starts at 84: 4 header bytes, 8 for the first section's size and
    // address, its 64 data bytes, and 8 for the second section's size and address.
    EXPECT_EQ(std::vector<uint8_t>(d.sections[1].data, d.sections[1].data + 8),
              std::vector<uint8_t>(image.begin() + 12 + 64 + 8, image.begin() + 12 + 64 + 16));
    EXPECT_FALSE(IsPlaceholderImage(qor));

    const auto hex = std::get<IHexFirmwareImageDescriptor>(GetFirmwareForDeviceType(DeviceType::Pelto));
    // One data record and the end record.
    EXPECT_EQ(hex.records.size(), 2u);
}

TEST_F(ControllerProgramsTest, BadFilesAreErrorsThatNameThePathAndTheVariable)
{
    ScopedEnvironment dir(kFirmwareDirVariable, mFolder.Path().string());
    mFolder.Write("Pelto16.hex", {});
    // The right checksum of an end record is FF, so FE is a well-formed line that fails
    // verification.
    const std::string badText = ":00000001FE\n";
    mFolder.Write("Pelto4.hex", {badText.begin(), badText.end()});
    // After the four header bytes only one word is left, too little for a section's size and
    // address.
    mFolder.Write("PeltoQor8.img", {'C', 'Y', 0x1C, 0xB2, 1, 2, 3, 4});

    for (DeviceType type : {DeviceType::Pelto8 /* missing */, DeviceType::Pelto16 /* empty */})
    {
        try
        {
            // The result is dropped, as only the exception matters. It is caught by hand so that
            // its message can be searched for the path and the variable.
            GetFirmwareForDeviceType(type);
            ADD_FAILURE() << "accepted " << EnumToName(type);
        }
        catch (const FirmwareImageError& e)
        {
            EXPECT_THAT(e.message(), testing::HasSubstr((mFolder.Path() / ControllerProgramFileName(type)).string()));
            EXPECT_THAT(e.message(), testing::HasSubstr(kFirmwareDirVariable));
        }
    }
    // EXPECT_THROW also accepts types derived from the one it names.
    EXPECT_THROW(GetFirmwareForDeviceType(DeviceType::Pelto4), std::runtime_error);
    EXPECT_THROW(GetFirmwareForDeviceType(DeviceType::PeltoQor8), FirmwareImageError);
}

TEST(GetFirmwareForDeviceType, TypesWithoutATableEntryAreProgrammingErrors)
{
    // Kez has a program that LoadControllerProgram returns, yet this function refuses the type;
    // its callers must load and parse that program themselves.
    ZELKOR_EXPECT_DEATH(GetFirmwareForDeviceType(DeviceType::Kez),
                        "Assert: firmware not available for device : false\n");
    ZELKOR_EXPECT_DEATH(GetFirmwareForDeviceType(DeviceType::Unknown),
                        "Assert: firmware not available for device : false\n");
}

}  // namespace Zelkor::Testing
