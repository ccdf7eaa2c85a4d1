/*
 * Checks the parsers and verifiers for the three image formats: boot images, Intel-HEX text and
 * smart MCU images. Parsing and verifying are separate steps: a parser rejects input it cannot
 * read, and the matching Verify function decides whether the result may be used, so several inputs
 * here parse well and fail only afterwards. Most tests walk a table of cases, and RejectionOf
 * turns a parser's exception into text that can be compared with it. Images are built in memory by
 * helpers, then damaged at known offsets.
 */
#include "firmware/FirmwareErrors.h"
#include "firmware/FirmwareImage.h"

#include "firmware/testing/ImageBuilders.h"

#include "zelkor_base/Checksum.h"
#include "zelkor_base/JsonText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace Zelkor::Testing {

using testing::ElementsAre;

namespace {

// Returns an empty string when parse succeeds. FirmwareImageError is caught first and gives its
// bare message, while another std::runtime_error gets a prefix, so a table entry fixes the kind of
// exception as well as the text. Other exceptions pass through and fail the test.
template <class F>
std::string RejectionOf(F&& parse)
{
    try
    {
        parse();
    }
    catch (const FirmwareImageError& e)
    {
        return e.message();
    }
    catch (const std::runtime_error& e)
    {
        return std::string("runtime_error: ") + e.what();
    }
    return "";
}

}  // namespace

// The lowest byte comes first: 34 12 reads as 0x1234, and 78 56 34 12 as 0x12345678. Each read
// moves the position on by the size of its type.
TEST(FirmwareBytesRead, ReadsLittleEndianAndAdvances)
{
    const std::vector<uint8_t> bytes{0x43, 0x59, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    uint64_t position = 0;
    EXPECT_EQ(FirmwareBytes::Read<char>(bytes, &position), 'C');
    EXPECT_EQ(position, 1u);
    // Steps over the second signature byte, which was not read.
    position = 2;
    EXPECT_EQ(FirmwareBytes::Read<unsigned short>(bytes, &position), 0x1234);
    EXPECT_EQ(FirmwareBytes::Read<unsigned int>(bytes, &position), 0x12345678u);
    EXPECT_EQ(position, 8u);
}

TEST(FirmwareBytesRead, RefusesToReadPastTheEndAndKeepsThePosition)
{
    const std::vector<uint8_t> bytes(6, 0xAA);
    // A four-byte read in six bytes: from 3 one byte is lacking, 6 is exactly the end, 7 and 1000
    // are beyond it.
    for (uint64_t start : {3u, 6u, 7u, 1000u})
    {
        uint64_t position = start;
        EXPECT_THROW(FirmwareBytes::Read<unsigned int>(bytes, &position), FirmwareImageError) << start;
        EXPECT_EQ(position, start);
    }
    // Adding the two bytes to this position wraps round to 0, so a bounds check written as
    // position plus size would wrongly let it through.
    uint64_t position = UINT64_MAX - 1;
    EXPECT_THROW(FirmwareBytes::Read<unsigned short>(bytes, &position), FirmwareImageError);
}

struct BootImageCase
{
    const char* name;
    std::function<std::vector<uint8_t>()> build;
    std::string rejection;  // empty: parses
    // Looked at only when the case parses; rejected cases leave it at 0.
    std::size_t sectionCount = 0;
};

TEST(ParseFirmwareImage, AcceptsWellFormedAndRejectsMalformedImages)
{
    // The image is 32 bytes: 4 of header, 4 of length, 4 of address, 8 of data, then a zero length
    // as terminator, the entry address and the checksum with 4 each. The cases below cut it at
    // these borders.
    const auto oneSection = [] { return BootImage({{0x40003000, 8}}, 0x40003004); };
    const std::vector<BootImageCase> cases = {
        {"one section", oneSection, "", 1},
        {"one byte short of the checksum",
         [&] {
             auto b = oneSection();
             b.pop_back();
             return b;
         },
         "Cannot read past end of data"},
        {"terminator without checksum",
         [&] {
             // Drops the last word, the checksum; the terminator and the entry address stay.
             auto b = oneSection();
             b.erase(b.end() - 4, b.end());
             return b;
         },
         "Cannot read past end of data"},
        {"sections run to the end without a terminator",
         [&] {
             // Drops the last three words, so the parser looks for another section length and
             // finds the end of the data.
             auto b = oneSection();
             b.erase(b.end() - 12, b.end());
             return b;
         },
         "Cannot read past end of data"},
        {"section longer than the image",
         [] {
             // Claims a length of 0xFFFFFFFF with only 64 bytes behind it, so the length must be
             // checked against what is left before the data is used.
             std::vector<uint8_t> b{'C', 'Y', 0x1C, 0xB0};
             PutWord(b, 0xFFFFFFFF);
             PutWord(b, 0x100);
             b.resize(b.size() + 64);
             return b;
         },
         "Cannot read past end of data"},
        {"boot stub type", [] { return std::vector<uint8_t>{'C', 'Y', 0x1C, 0xB2, 0x34, 0x12, 0x78, 0x56}; },
         "Unsupported firmware image type"},
        {"wrong signature",
         [&] {
             auto b = oneSection();
             b[1] = 'X';
             return b;
         },
         "Bad firmware signature, must be \"CY\""},
        {"empty", [] { return std::vector<uint8_t>{}; }, "Cannot read past end of data"},
        {"signature only",
         [] {
             return std::vector<uint8_t>{'C', 'Y'};
         },
         "Cannot read past end of data"},
        {"no sections at all",
         [] {
             // The zero length comes straight after the header and ends the section list at once;
             // the entry address and the checksum follow. This counts as well formed.
             std::vector<uint8_t> b{'C', 'Y', 0x00, 0xB0};
             PutWord(b, 0);
             PutWord(b, 0x100);
             PutWord(b, 0);
             return b;
         },
         "", 0},
        {"several sections and bytes after the checksum",
         [] {
             // Three extra bytes behind the checksum are ignored and do not make the image
             // invalid.
             auto b = BootImage({{0x100, 12}, {0x40003000, 4096}, {0x40013000, 4}}, 0x4000E020);
             b.insert(b.end(), {1, 2, 3});
             return b;
         },
         "", 3},
    };
    for (const BootImageCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> image = c.build();
        if (!c.rejection.empty())
        {
            EXPECT_EQ(RejectionOf([&] { ParseFirmwareImage(image); }), c.rejection);
            continue;
        }
        const FirmwareImageDescriptor d = ParseFirmwareImage(image);
        ASSERT_EQ(d.sections.size(), c.sectionCount);
        // Each section has to lie wholly within the caller's buffer, its end included.
        for (const FirmwareImageSection& s : d.sections)
        {
            EXPECT_GE(s.data, image.data());
            EXPECT_LE(s.data + s.size, image.data() + image.size());
        }
        if (c.sectionCount > 0)
        {
            EXPECT_NO_THROW(VerifyBootImageChecksum(d));
        }
    }
}

TEST(ParseFirmwareImage, OneSectionPointsIntoTheCallersBytes)
{
    const std::vector<uint8_t> image = BootImage({{0x40003000, 8}}, 0x40003004);
    const FirmwareImageDescriptor d = ParseFirmwareImage(image);
    ASSERT_EQ(d.sections.size(), 1u);
    EXPECT_EQ(d.sections[0].address, 0x40003000u);
    EXPECT_EQ(d.sections[0].size, 8u);
    // The data starts after 4 header bytes, 4 of length and 4 of address, which is offset 12.
    EXPECT_EQ(d.sections[0].data, image.data() + 12);
    EXPECT_EQ(d.entryAddress, 0x40003004u);
    EXPECT_EQ(d.checksum, ComputeBootImageChecksum(d));
    // No storage means that the descriptor does not own the bytes: the caller must keep them alive
    // as long as the sections are used.
    EXPECT_EQ(d.storage, nullptr);
}

TEST(ParseFirmwareImage, ControlByteDoesNotChangeTheParse)
{
    // Parsed from a temporary, so later lines compare only values kept in the descriptor itself
    // and do not follow its section pointers.
    const auto reference = ParseFirmwareImage(BootImage({{0x100, 16}, {0x200, 8}}, 0x104));
    for (uint8_t control : {0x00, 0x1C, 0x1D, 0xFF})
    {
        // The control byte is the third byte of the header, between the signature and the image
        // type 0xB0.
        const std::vector<uint8_t> image = BootImage({{0x100, 16}, {0x200, 8}}, 0x104, 0xB0, control);
        const auto d = ParseFirmwareImage(image);
        ASSERT_EQ(d.sections.size(), reference.sections.size());
        EXPECT_EQ(d.entryAddress, reference.entryAddress);
        EXPECT_EQ(d.checksum, reference.checksum);
    }
}

TEST(VerifyBootImageChecksum, CatchesAChangedDataByteOrStoredChecksum)
{
    std::vector<uint8_t> image = BootImage({{0x100, 16}, {0x40003000, 4100}}, 0x104);
    EXPECT_NO_THROW(VerifyBootImageChecksum(ParseFirmwareImage(image)));

    // The first and last data byte of the first section (12 and 27), the last one of the second
    // (12 + 16 + 8 + 4099, the 8 being its length and address), and the last byte of the stored
    // checksum.
    for (std::size_t offset :
         {std::size_t{12}, std::size_t{12 + 15}, std::size_t{12 + 16 + 8 + 4099}, image.size() - 1})
    {
        std::vector<uint8_t> changed = image;
        changed[offset] ^= 0x40;
        // Parsing must still succeed here, because a wrong checksum is left to the verifier to
        // find.
        const auto d = ParseFirmwareImage(changed);
        EXPECT_THROW(VerifyBootImageChecksum(d), FirmwareImageError) << offset;
    }
}

struct HexCase
{
    const char* name;
    std::string text;
    std::string rejection;  // empty: parses
    // Defaults to no records, so rejected cases can leave it out.
    std::vector<IHexRecord> records = {};
};

TEST(ParseIHexFirmwareImage, RecordsAndRejections)
{
    const IHexRecord end{0, 0x0000, 1, {}, 0xFF};
    // The fields are length, address, type, data and checksum. The sum 03 + 12 + 34 + 00 + AA + BB
    // + CC is 0x27A, and 0x86 brings its low byte 0x7A to zero.
    const IHexRecord data{3, 0x1234, 0, {0xAA, 0xBB, 0xCC}, 0x86};
    const std::string dataLine = HexRecord(0x1234, 0, {0xAA, 0xBB, 0xCC});
    // Checked first because some cases below are hand-altered copies of this line and make sense
    // only if the helper writes exactly this text.
    ASSERT_EQ(dataLine, ":03123400AABBCC86");
    // The sum runs over all bytes of a line and must be 0 modulo 256. In ":00000001FE01" 01 + FE +
    // 01 gives 0x100, so it passes, and FE, the byte after the data, is stored as the checksum.
    // With FF in its place the sum is 0x101 and the line is refused.
    const std::vector<HexCase> cases = {
        {"end record", ":00000001FF", "", {end}},
        {"end record with a wrong checksum", ":00000001FE", "runtime_error: invalid FW image, invalid checksum"},
        {"lines with LF", dataLine + "\n:00000001FF\n", "", {data, end}},
        {"lines with CR LF", dataLine + "\r\n:00000001FF\r\n", "", {data, end}},
        {"last line without a line end", dataLine + "\n:00000001FF", "", {data, end}},
        {"records after the end record", ":00000001FF\n" + dataLine + "\n", "", {end, data}},
        {"text before the first colon", "hex image v2\n" + dataLine + "\n", "", {data}},
        {"no colon at all", "nothing here\n", "", {}},
        {"empty text", "", "", {}},
        {"fewer than five bytes", ":00000001\n", "runtime_error: invalid FW image"},
        {"length longer than the line", ":05123400AABBCC86\n", "runtime_error: invalid FW image"},
        {"data byte changed", ":03123400AABBCD86\n", "runtime_error: invalid FW image, invalid checksum"},
        {"bytes after the checksum count in the sum", ":00000001FE01", "", {IHexRecord{0, 0, 1, {}, 0xFE}}},
        {"bytes after the checksum break the sum", ":00000001FF01",
         "runtime_error: invalid FW image, invalid checksum"},
        {"a bad record after good ones", dataLine + "\n:00000001FE\n",
         "runtime_error: invalid FW image, invalid checksum"},
    };
    for (const HexCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!c.rejection.empty())
        {
            EXPECT_EQ(RejectionOf([&] { ParseIHexFirmwareImage(c.text); }), c.rejection);
            continue;
        }
        EXPECT_EQ(ParseIHexFirmwareImage(c.text).records, c.records);
    }
}

// DeviceError is caught first, so an exception that was both types would be reported as a failure.
// Code that handles only DeviceError does not catch a bad Intel-HEX line.
TEST(ParseIHexFirmwareImage, IsARuntimeErrorNotADeviceError)
{
    try
    {
        ParseIHexFirmwareImage(":00000001FE");
        FAIL() << "accepted";
    }
    catch (const DeviceError&)
    {
        FAIL() << "a DeviceError";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "invalid FW image, invalid checksum");
    }
}

struct HexVerifyCase
{
    const char* name;
    std::string text;
    bool accepted;
};

TEST(VerifyIHexImage, RefusesRecordsTheDownloadCannotSendAndCutTexts)
{
    const std::string data = HexRecord(0x0000, 0, {1, 2, 3, 4}) + "\n";
    // Record types count only up to the first end record, so a type 4 record is accepted after it
    // and refused before it. Two bytes at 0xFFFE end exactly at 0xFFFF; three would reach 0x10000,
    // which no longer fits a 16-bit address.
    const std::vector<HexVerifyCase> cases = {
        {"data then end", data + ":00000001FF\n", true},
        {"only the end record", ":00000001FF", true},
        {"anything after the end record", data + ":00000001FF\n" + HexRecord(0, 4, {0, 1}) + "\n", true},
        {"extended address record before the end", HexRecord(0, 4, {0, 1}) + "\n" + data + ":00000001FF\n", false},
        {"start address record before the end", data + HexRecord(0, 3, {0, 0, 0, 0}) + "\n:00000001FF\n", false},
        {"no end record", data, false},
        {"empty text", "", false},
        {"data past 0xFFFF", HexRecord(0xFFFE, 0, {1, 2, 3}) + "\n:00000001FF\n", false},
        {"data up to 0xFFFF", HexRecord(0xFFFE, 0, {1, 2}) + "\n:00000001FF\n", true},
    };
    for (const HexVerifyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Outside the expectations on purpose: every text here parses, even the empty one, and it
        // is the verifier that refuses it for having no end record.
        const auto image = ParseIHexFirmwareImage(c.text);
        if (c.accepted)
        {
            EXPECT_NO_THROW(VerifyIHexImage(image));
        }
        else
        {
            EXPECT_THROW(VerifyIHexImage(image), FirmwareImageError);
        }
    }
}

// The verifier does not rely on the parser's checks: a descriptor changed after parsing has its
// lengths and sums tested again.
TEST(VerifyIHexImage, ChecksHandBuiltRecords)
{
    IHexFirmwareImageDescriptor image = ParseIHexFirmwareImage(HexRecord(0x10, 0, {7, 8}) + "\n:00000001FF");
    EXPECT_NO_THROW(VerifyIHexImage(image));
    auto wrongLength = image;
    // Claims three bytes where the record holds two.
    wrongLength.records[0].dataLength = 3;
    EXPECT_THROW(VerifyIHexImage(wrongLength), FirmwareImageError);
    auto wrongSum = image;
    // The record summed to zero with 7, 8 and the checksum 0xDF; with 9 in place of 8 the total
    // becomes 0x101.
    wrongSum.records[0].data[1] = 9;
    EXPECT_THROW(VerifyIHexImage(wrongSum), FirmwareImageError);
}

namespace {

// Builds an image that passes verification. The size must be at least 0x100, because the header
// fields up to 0xFF are written without a bounds check.
std::vector<uint8_t> SmartImage(std::size_t size)
{
    std::vector<uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 1);
    // Writes the lowest byte first: 0xBEEF at 0xF8 is stored as EF BE.
    auto put = [&](std::size_t at, uint32_t value, int width) {
        for (int b = 0; b < width; ++b)
            image[at + b] = static_cast<uint8_t>(value >> (8 * b));
    };
    put(0xEC, 0xC0FFEE01, 4);
    put(0xF4, 0x00012345, 4);
    put(0xF8, 0xBEEF, 2);
    put(0xFA, 0x5A4B, 2);
    // the stored checksum: CRC-32 of every other byte
    std::vector<uint8_t> rest(image.begin(), image.begin() + 0xFC);
    // Together with the line above this leaves out just 0xFC to 0xFF. For the smallest image,
    // 0x100 bytes, nothing is added here.
    rest.insert(rest.end(), image.begin() + 0x100, image.end());
    // Must be the last write, since the checksum covers the other header fields.
    put(0xFC, ComputeCrc32(0, rest), 4);
    return image;
}

}  // namespace

TEST(ParseSmartMcuImage, ReadsTheHeaderFields)
{
    const std::vector<uint8_t> image = SmartImage(1000);
    const SmartMcuImageDescriptor d = ParseSmartMcuImage(image);
    EXPECT_EQ(d.imageSize, 1000u);
    EXPECT_EQ(d.bootloaderChipId, 0xC0FFEE01u);
    // 0x12345 is 74565, far more than the 1000 bytes of the image; the verifier accepts this, so
    // the two sizes are not compared.
    EXPECT_EQ(d.embeddedSize, 0x00012345u);
    EXPECT_EQ(d.pid, 0xBEEF);
    EXPECT_EQ(d.vid, 0x5A4B);
    EXPECT_EQ(d.calculatedChecksum, d.checksum);
    EXPECT_NO_THROW(VerifySmartMcuImage(d));
}

TEST(ParseSmartMcuImage, ShortImagesAreRejectedAndTheSmallestIsAccepted)
{
    // The stored checksum ends at 0xFF, so an image needs 0x100 bytes: 0xFC bytes stop right
    // before the checksum and 0xFF bytes lack its last byte.
    for (std::size_t size : {0u, 0xFCu, 0xFFu})
        EXPECT_EQ(RejectionOf([&] { ParseSmartMcuImage(std::vector<uint8_t>(size)); }), "Cannot read past end of data")
            << size;
    const std::vector<uint8_t> smallest = SmartImage(0x100);
    EXPECT_NO_THROW(VerifySmartMcuImage(ParseSmartMcuImage(smallest)));
}

TEST(ParseSmartMcuImage, ChecksumCoversEveryByteButTheStoredChecksum)
{
    const std::vector<uint8_t> image = SmartImage(600);
    const uint32_t reference = ParseSmartMcuImage(image).calculatedChecksum;
    struct Change
    {
        std::size_t offset;
        bool changesCrc;
    };
    // Picks the borders: 0xFB is the last byte before the stored checksum, 0xFC and 0xFF are its
    // first and last, 0x100 is the first after it and 599 the last of the image.
    for (const Change c : {Change{0, true}, Change{0xEC, true}, Change{0xFB, true}, Change{0xFC, false},
                           Change{0xFF, false}, Change{0x100, true}, Change{599, true}})
    {
        std::vector<uint8_t> changed = image;
        changed[c.offset] ^= 0x01;
        const SmartMcuImageDescriptor d = ParseSmartMcuImage(changed);
        // Within 0xFC to 0xFF the calculated value stays the same and the stored one changes;
        // elsewhere it is the other way round. Either way the two no longer agree.
        EXPECT_EQ(d.calculatedChecksum != reference, c.changesCrc) << c.offset;
        // A change anywhere is caught before the image is used.
        EXPECT_THROW(VerifySmartMcuImage(d), FirmwareImageError) << c.offset;
    }
}

TEST(SmartMcuImageDescriptorJson, WritesItsKeysInOrderAndReadsThemBack)
{
    // The two checksums differ on purpose, so a mix-up of the keys would show, and reading back
    // must accept them without verifying.
    SmartMcuImageDescriptor d{5000, 4096, 0xBEEF, 0x5A4B, 0x11223344, 0x55667788, 0xC0FFEE01};
    const std::string text = ToJsonText(d);
    // The whole text is compared, so renaming or reordering a key fails the test. Numbers are
    // written in decimal: 0xBEEF is 48879, and 0xC0FFEE01 is 3237998081, which needs an unsigned
    // 32-bit value.
    EXPECT_EQ(text, "{\"originalImageSizeBytes\":5000,\"embeddedSizeBytes\":4096,\"pid\":48879,\"vid\":23115,"
                    "\"checksum\":287454020,\"calculatedChecksum\":1432778632,\"bootloaderChipId\":3237998081}");
    SmartMcuImageDescriptor back;
    ReadJsonText(back, text);
    EXPECT_EQ(back, d);
}

}  // namespace Zelkor::Testing
