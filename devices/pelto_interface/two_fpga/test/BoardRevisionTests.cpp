/*
 * Checks how a board revision is read and what follows from it, without a device. Two parsers give
 * a major and a minor number, one from six EEPROM bytes and one from override text.
 * DescribeRevision then turns a model, a revision and the prototype flag into the ADC type, the
 * FPGA kind and the configuration image, or throws. The table test runs that step row by row, and
 * the other tests cover the parsers and the image choice by itself.
 */
#include "pelto_interface/two_fpga/BoardRevision.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace Zelkor::Testing {
namespace {

// The two numbers go in as raw byte values, not as ASCII digits: Rev(5, '.', 2) ends in the bytes
// 0x05, 0x2E, 0x02.
std::array<uint8_t, 6> Rev(uint8_t major, uint8_t separator, uint8_t minor)
{
    return {'R', 'E', 'V', major, separator, minor};
}

TEST(BoardRevision, EepromBytesGiveMajorAndMinor)
{
    EXPECT_EQ(ParseRevisionBytes(Rev(5, '.', 2)).major, 5u);
    EXPECT_EQ(ParseRevisionBytes(Rev(5, '.', 2)).minor, 2u);
    EXPECT_EQ(ParseRevisionBytes(Rev(3, 'x', 9)).minor, 0u);  // no '.': minor 0
    // Bytes without the REV letters read as 0.0, not as 255.255.
    const auto blank = ParseRevisionBytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(blank.major, 0u);
    EXPECT_EQ(blank.minor, 0u);
}

TEST(BoardRevision, TableOfModelsAndRevisions)
{
    struct Case
    {
        DeviceType type;
        uint32_t major;
        bool prototype;
        RevisionAdcType adc;
        uint32_t lattice;
        uint64_t imageSize;  // 0: unsupported
        const char* file;
    };
    using A = RevisionAdcType;
    // Only the major number varies, since each call below passes minor 1. A row with imageSize 0
    // expects the exception, so its adc, lattice and file values are not compared.
    const Case cases[] = {
        {DeviceType::Pelto8, 0, false, A::HMCAD1100, 0, 340884, "Pelto8_rev0.bit"},
        {DeviceType::Pelto8, 7, false, A::AD9637, 0, 340604, "Pelto8_rev1.bit"},
        {DeviceType::Pelto8, 8, false, A::ADS528x, 0, 340604, "Pelto8_rev3.bit"},
        {DeviceType::Pelto8, 5, false, A::ADS528x, 1, 284626, "Pelto8_rev5.bit"},
        {DeviceType::Pelto8, 6, false, A::ADS528x, 1, 0, ""},  // prototype
        {DeviceType::Pelto8, 6, true, A::ADS528x, 1, 284626, "Pelto8_rev5.bit"},
        {DeviceType::Pelto8, 10, false, A::ADS528x, 1, 0, ""},
        {DeviceType::Pelto8, 12, false, A::ADS528x, 1, 288055, "Pelto8_rev9.bit"},
        {DeviceType::PeltoQor8, 6, false, A::ADS528x, 1, 327110, "PeltoQor8_rev5.bit"},
        {DeviceType::PeltoQor8, 8, false, A::ADS528x, 0, 0, ""},
        {DeviceType::PeltoQor8, 11, false, A::ADS528x, 1, 259699, "PeltoQor8_rev11.bit"},
        {DeviceType::PeltoQor16, 6, false, A::ADS528x, 1, 449621, "PeltoQor16_rev5.bit"},
        {DeviceType::PeltoQor16, 7, false, A::AD9637, 0, 0, ""},
        {DeviceType::PeltoQor16, 10, false, A::ADS528x, 1, 387292, "PeltoQor16_rev10.bit"},
        {DeviceType::PeltoQor16, 2, false, A::HMCAD1100, 0, 0, ""},
        {DeviceType::Pelto8, 13, false, A::HMCAD1100, 0, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("{} major {}{}", c.type, c.major, c.prototype ? " prototype" : ""));
        FpgaImageChoice image;
        if (c.imageSize == 0)
        {
            // A plain EXPECT_THROW would not show the message, hence the try block. ADD_FAILURE
            // records the failure without throwing, so the handler does not swallow it.
            try
            {
                DescribeRevision(c.type, {c.major, 1}, c.prototype, &image);
                ADD_FAILURE() << "accepted";
            }
            catch (const DeviceRevisionUnsupportedError& e)
            {
                EXPECT_EQ(std::string(e.message()),
                          fmt::format("Device hardware revision not supported: {}.1.0", c.major));
            }
            continue;
        }
        const RevisionDetail detail = DescribeRevision(c.type, {c.major, 1}, c.prototype, &image);
        EXPECT_EQ(detail.mAdcType, c.adc);
        EXPECT_EQ(detail.mHasLatticeFpga, c.lattice);
        // The text is built from the numbers passed in: major 8 with minor 1 gives "8.1.0".
        EXPECT_EQ(detail.mRevisionText, fmt::format("{}.1.0", c.major));
        EXPECT_EQ(image.size, c.imageSize);
        EXPECT_EQ(image.fileName, c.file);
    }
    EXPECT_THROW(ChooseFpgaImage(DeviceType::Pelto16, 0), std::runtime_error);
}

// The size alone cannot tell which model an image belongs to, so placeholderModel has to differ
// where the sizes agree.
TEST(BoardRevision, SameSizedImagesOfDifferentModelsDiffer)
{
    const auto pelto8 = ChooseFpgaImage(DeviceType::Pelto8, 1);
    const auto qor8 = ChooseFpgaImage(DeviceType::PeltoQor8, 1);
    // Both results are dereferenced below, so an empty one must end the test here.
    ASSERT_TRUE(pelto8 && qor8);
    EXPECT_EQ(pelto8->size, qor8->size);
    EXPECT_NE(pelto8->placeholderModel, qor8->placeholderModel);
}

// Exactly three unsigned decimal parts are accepted. The last check uses 260, which cut to a byte
// would be 260 - 256 = 4 and pass for another board.
TEST(BoardRevision, OverrideIsOutsideInputWithClearErrors)
{
    EXPECT_EQ(ParseRevisionOverride("11.0.0").major, 11u);
    EXPECT_EQ(ParseRevisionOverride("4.2.7").minor, 2u);
    // The two long numbers test overflow: 4294967296 is 2^32, one more than 32 bits hold, and
    // would wrap to 0.
    const char* malformed[] = {"4.1", "4.1.0.0", "a.b.c", "4.x.0", "-1.0.0", "4..0", "", "x.y", "abc",
                               "99999999999.0.0", " 4.0.0", "4.0.4294967296",
                               // Empty parts at either end, which a splitter may drop.
                               "1.2.3.", ".1.2.3", "1.2.", "1.2.3..", ".", "..", "+1.2.3", "1.2.3 "};
    for (const char* text : malformed)
    {
        SCOPED_TRACE(text);
        try
        {
            ParseRevisionOverride(text);
            ADD_FAILURE() << "accepted";
        }
        catch (const DeviceError& e)  // the device's own failure, which its manager reports
        {
            EXPECT_EQ(
                std::string(e.message()),
                fmt::format("ZELKOR_REVISION_OVERRIDE: invalid version string. expected format X.Y.Z. got {}", text));
        }
    }
    // A number beyond a byte names the revision instead of wrapping to another one.
    EXPECT_THROW(ParseRevisionOverride("260.0.0"), DeviceRevisionUnsupportedError);
}

}  // namespace
}  // namespace Zelkor::Testing
