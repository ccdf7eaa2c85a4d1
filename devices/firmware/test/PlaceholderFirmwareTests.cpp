#include "firmware/ControllerFamily.h"
#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareErrors.h"
#include "firmware/PlaceholderFirmware.h"

#include "firmware/testing/ImageBuilders.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace Zelkor::Testing {
namespace {

struct TextProgram
{
    DeviceType type;
    std::size_t characters;
    std::size_t dataRecords;
    std::size_t maxRecordBytes;
    std::size_t dataBytes;
};

struct BootProgram
{
    DeviceType type;
    std::size_t bytes;
    std::vector<std::pair<uint32_t, uint64_t>> sections;
    uint32_t entry;
};

const std::vector<std::pair<uint32_t, uint64_t>> kQorSections = {
    {0x00000100, 9088}, {0x40003000, 65536}, {0x40013000, 37484}, {0x40030000, 7668}};

}  // namespace

TEST(PlaceholderFirmware, TextProgramsHaveTheMakersLayout)
{
    const std::vector<TextProgram> programs = {
        {DeviceType::Pelto, 16397, 438, 16, 5565},
        {DeviceType::Pelto16, 15581, 428, 16, 5217},
        {DeviceType::Pelto4, 23539, 602, 16, 8152},
        {DeviceType::Pelto8, 25992, 366, 32, 10794},
    };
    for (const TextProgram& p : programs)
    {
        SCOPED_TRACE(EnumToName(p.type));
        EXPECT_FALSE(IsFx3DeviceType(p.type));
        const std::vector<uint8_t> bytes = MakePlaceholderProgram(p.type);
        EXPECT_EQ(bytes.size(), p.characters);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_EQ(text.find('\r'), std::string::npos);

        const IHexFirmwareImageDescriptor image = ParseIHexFirmwareImage(text);
        ASSERT_EQ(image.records.size(), p.dataRecords + 1);
        EXPECT_EQ(image.records.back(), (IHexRecord{0, 0, 1, {}, 0xFF}));
        std::size_t data = 0;
        uint32_t nextAddress = 0;
        for (std::size_t i = 0; i < p.dataRecords; ++i)
        {
            const IHexRecord& r = image.records[i];
            EXPECT_EQ(r.recordType, 0u);
            EXPECT_LE(r.data.size(), p.maxRecordBytes);
            EXPECT_EQ(r.address, nextAddress);
            nextAddress += r.dataLength;
            data += r.data.size();
        }
        EXPECT_EQ(data, p.dataBytes);
        EXPECT_NO_THROW(VerifyIHexImage(image));
        EXPECT_TRUE(IsPlaceholderImage(image));
        EXPECT_EQ(MakePlaceholderProgram(p.type), bytes) << "not deterministic";
    }
}

TEST(PlaceholderFirmware, BootImagesHaveTheMakersLayout)
{
    const std::vector<BootProgram> programs = {
        {DeviceType::PeltoQor8, 119824, kQorSections, 0x4000E020},
        {DeviceType::PeltoQor16, 119824, kQorSections, 0x4000E020},
        {DeviceType::Kez,
         387792,
         {{0x00000100, 9808},
          {0x40003000, 65536},
          {0x40013000, 65536},
          {0x40023000, 65536},
          {0x40033000, 65536},
          {0x40043000, 65536},
          {0x40053000, 14304},
          {0x40058600, 35904},
          {0x40061700, 8}},
         0x4002EB48},
    };
    for (const BootProgram& p : programs)
    {
        SCOPED_TRACE(EnumToName(p.type));
        EXPECT_TRUE(IsFx3DeviceType(p.type));
        const std::vector<uint8_t> bytes = MakePlaceholderProgram(p.type);
        EXPECT_EQ(bytes.size(), p.bytes);
        EXPECT_EQ(bytes[2], 0x1C);
        const FirmwareImageDescriptor image = ParseFirmwareImage(bytes);
        std::vector<std::pair<uint32_t, uint64_t>> sections;
        for (const auto& s : image.sections)
            sections.emplace_back(s.address, s.size);
        EXPECT_EQ(sections, p.sections);
        EXPECT_EQ(image.entryAddress, p.entry);
        EXPECT_NO_THROW(VerifyBootImageChecksum(image));
        EXPECT_TRUE(IsPlaceholderImage(image));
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
