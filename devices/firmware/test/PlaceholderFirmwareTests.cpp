#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareErrors.h"
#include "firmware/PlaceholderFirmware.h"

#include "firmware/testing/ImageBuilders.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace Zelkor::Testing {
namespace {

// The placeholder of the type read back as the download reads a program from a file: its
// format chosen by the file name, as a user's file would be.
FirmwareImageVariant ParsedAsTheDownloadReadsIt(DeviceType type, const std::vector<uint8_t>& bytes)
{
    if (ControllerProgramFileName(type).ends_with(".img"))
        return ParseFirmwareImage(bytes);
    return ParseIHexFirmwareImage(std::string(bytes.begin(), bytes.end()));
}

void ExpectLayout(const BootImageLayout& layout, const FirmwareImageDescriptor& image)
{
    ASSERT_EQ(image.sections.size(), layout.sections.size());
    for (std::size_t i = 0; i < layout.sections.size(); ++i)
    {
        EXPECT_EQ(image.sections[i].address, layout.sections[i].address) << "section " << i;
        EXPECT_EQ(image.sections[i].size, layout.sections[i].size) << "section " << i;
    }
    EXPECT_EQ(image.entryAddress, layout.entryAddress);
    EXPECT_NO_THROW(VerifyBootImageChecksum(image));
}

void ExpectLayout(const HexImageLayout& layout, const IHexFirmwareImageDescriptor& image, const std::string& text)
{
    ASSERT_EQ(image.records.size(), layout.dataRecords + 1);
    EXPECT_EQ(image.records.back(), (IHexRecord{0, 0, 1, {}, 0xFF}));
    // Consecutive addresses from 0; the first dataBytes % dataRecords records one byte longer.
    const uint32_t base = layout.dataBytes / layout.dataRecords;
    uint32_t nextAddress = 0;
    for (uint32_t i = 0; i < layout.dataRecords; ++i)
    {
        const IHexRecord& r = image.records[i];
        EXPECT_EQ(r.recordType, 0u) << "record " << i;
        EXPECT_EQ(r.address, nextAddress) << "record " << i;
        EXPECT_EQ(r.data.size(), base + (i < layout.dataBytes % layout.dataRecords ? 1 : 0)) << "record " << i;
        EXPECT_LE(r.data.size(), layout.maxRecordBytes) << "record " << i;
        nextAddress += r.dataLength;
    }
    EXPECT_EQ(nextAddress, layout.dataBytes);
    EXPECT_NO_THROW(VerifyIHexImage(image));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.ends_with('\n'), layout.finalLineFeed);
}

}  // namespace

// Every model's placeholder, parsed as a program file, has its row's layout, valid checksums,
// the placeholder marker, and the size of the maker's file; the same bytes every time.
TEST(PlaceholderFirmware, EveryModelsProgramParsesToItsLayout)
{
    // The sizes of the maker's files, which follow from a layout and the format's framing.
    const std::map<DeviceType, std::size_t> fileBytes = {
        {DeviceType::Pelto, 16397},  {DeviceType::Pelto16, 15581},    {DeviceType::Pelto4, 23539},
        {DeviceType::Pelto8, 25992}, {DeviceType::PeltoQor8, 119824}, {DeviceType::PeltoQor16, 119824},
        {DeviceType::Kez, 387792},
    };
    for (const DeviceModel& model : DeviceModels())
    {
        SCOPED_TRACE(EnumToName(model.type));
        const std::vector<uint8_t> bytes = MakePlaceholderProgram(model.type);
        ASSERT_TRUE(fileBytes.contains(model.type));
        EXPECT_EQ(bytes.size(), fileBytes.at(model.type));
        EXPECT_EQ(MakePlaceholderProgram(model.type), bytes) << "not deterministic";
        const FirmwareImageVariant image = ParsedAsTheDownloadReadsIt(model.type, bytes);
        EXPECT_TRUE(IsPlaceholderImage(image));
        if (const auto* boot = std::get_if<BootImageLayout>(&model.controllerProgram))
        {
            ASSERT_TRUE(std::holds_alternative<FirmwareImageDescriptor>(image));
            EXPECT_EQ(bytes[2], 0x1C);
            ExpectLayout(*boot, std::get<FirmwareImageDescriptor>(image));
        }
        else
        {
            ASSERT_TRUE(std::holds_alternative<IHexFirmwareImageDescriptor>(image));
            ExpectLayout(std::get<HexImageLayout>(model.controllerProgram),
                         std::get<IHexFirmwareImageDescriptor>(image), std::string(bytes.begin(), bytes.end()));
        }
    }
}

TEST(PlaceholderFirmware, TheTwoQorImagesDifferInFourDataBytesAndTheChecksum)
{
    const std::vector<uint8_t> a = MakePlaceholderProgram(DeviceType::PeltoQor8);
    const std::vector<uint8_t> b = MakePlaceholderProgram(DeviceType::PeltoQor16);
    ASSERT_EQ(a.size(), b.size());
    std::size_t differentData = 0;
    for (std::size_t i = 0; i + 4 < a.size(); ++i)
        differentData += a[i] != b[i];
    EXPECT_EQ(differentData, 4u);
    EXPECT_NE(ParseFirmwareImage(a).checksum, ParseFirmwareImage(b).checksum);
}

TEST(PlaceholderFirmware, TypesWithoutAProgramHaveNoLayout)
{
    EXPECT_FALSE(GetControllerImageLayout(DeviceType::Unknown).has_value());
    ZELKOR_EXPECT_DEATH(MakePlaceholderProgram(DeviceType::Unknown), "firmware not available for device");
}

TEST(IsPlaceholderImage, RecognisesOnlyTheMarkerAtTheStart)
{
    const std::string marker(kPlaceholderMarker);
    const std::vector<uint8_t> markerBytes(marker.begin(), marker.end());
    std::vector<uint8_t> first = markerBytes;
    first.resize(24);
    EXPECT_TRUE(IsPlaceholderImage(ParseFirmwareImage(BootImage({{0x100, 4}}, 0))) == false);

    // A marker split over two records still counts; one after the end record does not.
    const std::vector<uint8_t> head(markerBytes.begin(), markerBytes.begin() + 10);
    const std::vector<uint8_t> tail(markerBytes.begin() + 10, markerBytes.end());
    EXPECT_TRUE(IsPlaceholderImage(
        ParseIHexFirmwareImage(HexRecord(0, 0, head) + "\n" + HexRecord(10, 0, tail) + "\n:00000001FF")));
    EXPECT_FALSE(IsPlaceholderImage(ParseIHexFirmwareImage(":00000001FF\n" + HexRecord(0, 0, markerBytes))));
    EXPECT_FALSE(IsPlaceholderImage(ParseIHexFirmwareImage(HexRecord(0, 0, head) + "\n:00000001FF")));
    EXPECT_FALSE(IsPlaceholderImage(SmartMcuImageDescriptor{}));
}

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
        EXPECT_EQ(*p.bytes, MakePlaceholderProgram(type));
    }
    const FirmwareImageVariant qor = GetFirmwareForDeviceType(DeviceType::PeltoQor8);
    ASSERT_EQ(qor.index(), 0u);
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
    std::filesystem::remove(mFolder.Path() / "PeltoQor16.img");
    const auto& d = std::get<FirmwareImageDescriptor>(qor);
    ASSERT_EQ(d.sections.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(d.sections[1].data, d.sections[1].data + 8),
              std::vector<uint8_t>(image.begin() + 12 + 64 + 8, image.begin() + 12 + 64 + 16));
    EXPECT_FALSE(IsPlaceholderImage(qor));

    const auto hex = std::get<IHexFirmwareImageDescriptor>(GetFirmwareForDeviceType(DeviceType::Pelto));
    EXPECT_EQ(hex.records.size(), 2u);
}

TEST_F(ControllerProgramsTest, BadFilesAreErrorsThatNameThePathAndTheVariable)
{
    ScopedEnvironment dir(kFirmwareDirVariable, mFolder.Path().string());
    mFolder.Write("Pelto16.hex", {});
    const std::string badText = ":00000001FE\n";
    mFolder.Write("Pelto4.hex", {badText.begin(), badText.end()});
    mFolder.Write("PeltoQor8.img", {'C', 'Y', 0x1C, 0xB2, 1, 2, 3, 4});

    for (DeviceType type : {DeviceType::Pelto8 /* missing */, DeviceType::Pelto16 /* empty */})
    {
        try
        {
            GetFirmwareForDeviceType(type);
            ADD_FAILURE() << "accepted " << EnumToName(type);
        }
        catch (const FirmwareImageError& e)
        {
            EXPECT_THAT(e.message(), testing::HasSubstr((mFolder.Path() / ControllerProgramFileName(type)).string()));
            EXPECT_THAT(e.message(), testing::HasSubstr(kFirmwareDirVariable));
        }
    }
    EXPECT_THROW(GetFirmwareForDeviceType(DeviceType::Pelto4), std::runtime_error);
    EXPECT_THROW(GetFirmwareForDeviceType(DeviceType::PeltoQor8), FirmwareImageError);
}

TEST(GetFirmwareForDeviceType, TypesWithoutATableEntryAreProgrammingErrors)
{
    ZELKOR_EXPECT_DEATH(GetFirmwareForDeviceType(DeviceType::Kez), "firmware not available for device");
    ZELKOR_EXPECT_DEATH(GetFirmwareForDeviceType(DeviceType::Unknown), "firmware not available for device");
}

}  // namespace Zelkor::Testing
