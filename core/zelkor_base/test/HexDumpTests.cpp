/*
 * Pins down the text of hex dumps and how they reach the log. The format tests compare whole
 * strings for line width, byte order, padding and offsets. The print tests capture the log and
 * check that a span gives one record, while a span list gives a numbered dump for each of its
 * pieces.
 */
#include "zelkor_base/HexDump.h"

#include "zelkor_base/testing/CallSite.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

namespace Zelkor::Testing {

using testing::HasSubstr;

TEST(HexDumpFormat, Layout)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        size_t perLine;
        bool reverse;
        std::string expected;
    };
    // A short last line is padded with three blanks for each missing byte. With 4 per line, the
    // fifth byte ab is followed by 9 blanks; in reverse order the same 9 blanks come before it, so
    // the lowest offset stays in the rightmost column.
    const Case cases[] = {
        {{}, 4, false, ""},
        {{}, 0, false, ""},
        {{0x01, 0x02, 0x03, 0x04}, 4, false, "  [   0]  01 02 03 04\n"},
        {{0x01, 0x02, 0x03, 0x04}, 4, true, "  [   0]  04 03 02 01\n"},
        {{0x01, 0x02, 0x03, 0x04, 0xAB}, 4, false, "  [   0]  01 02 03 04\n  [   4]  ab         \n"},
        {{0x01, 0x02, 0x03, 0x04, 0xAB}, 4, true, "  [   0]  04 03 02 01\n  [   4]           ab\n"},
        {{0x00, 0xFF}, 1, false, "  [   0]  00\n  [   1]  ff\n"},
        {{0x10, 0x20}, 8, false, "  [   0]  10 20                  \n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Utilities::FormatHexDump(c.bytes, c.perLine, c.reverse), c.expected);
    }
}

TEST(HexDumpFormat, OffsetsWiderThanFourColumnsGrow)
{
    // One byte more than a full line of 0x10000 puts the last byte, 5a, on a second line at offset
    // 10000. That has five hex digits, one more than the usual column.
    std::vector<uint8_t> bytes(0x10001);
    bytes.back() = 0x5A;
    const auto dump = Utilities::FormatHexDump(bytes, 0x10000, false);
    EXPECT_THAT(dump, HasSubstr("\n  [10000]  5a   "));
    const auto sixteen = Utilities::FormatHexDump(std::vector<uint8_t>(0x20), 16, false);
    EXPECT_THAT(sixteen, HasSubstr("  [  10] "));
}

TEST(HexDumpFormat, ZeroBytesPerLineIsRefusedInsteadOfLoopingForever)
{
    const std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_THROW((void)Utilities::FormatHexDump(bytes, 0, false), std::invalid_argument);
    EXPECT_THROW(Utilities::PrintBytes(ByteSpan(bytes), 0), std::invalid_argument);
}

TEST(HexDumpPrint, OneRecordForASpan)
{
    LogCapture log;
    const std::vector<uint8_t> bytes = {0xDE, 0xAD};
    Utilities::PrintBytes(ByteSpan(bytes), 4);
    Utilities::PrintBytes(ByteSpan(), 4);
    const auto lines = log.Lines();
    // Each record is its message on the line of the pattern, then the dump.
    std::string all;
    for (const auto& line : lines)
        all += line;
    const std::string site = CallSite("HexDumpTests.cpp:", "HexDump.h:");
    EXPECT_THAT(all, HasSubstr("[main] [info] [" + site));
    EXPECT_THAT(all, HasSubstr("\n  [   0]  de ad      \n"));
    // Counts records by their call site, which appears once in each, because a record spans
    // several lines of text.
    size_t records = 0;
    for (const auto& line : lines)
        if (line.find(site) != std::string::npos)
            ++records;
    EXPECT_EQ(records, 2u);  // the empty span logs too
}

TEST(HexDumpPrint, OneRecordPerPieceOfAList)
{
    std::vector<uint8_t> bytes(9);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    // Cuts the bytes 1 to 9 into pieces of 2, 3 and 4 and joins them as one list. Each piece is
    // dumped with offsets starting at 0 again, and reversal stays within the piece: the second
    // one, 3 4 5, reads 05 04 03.
    const auto whole = MakeSharedSpanList(bytes);
    SharedSpanList list = whole.SharedSubSpan(0, 2);
    for (const auto& piece : whole.SharedSubSpan(2, 3))
        list.PushBack(piece);
    for (const auto& piece : whole.SharedSubSpan(5, 4))
        list.PushBack(piece);

    LogCapture log;
    Utilities::PrintBytes(list, 4, true);
    Utilities::PrintBytes(SharedSpanList(), 4);
    std::string all;
    for (const auto& line : log.Lines())
        all += line;
    EXPECT_THAT(all, HasSubstr("Span 0:\n  [   0]        02 01\n"));
    EXPECT_THAT(all, HasSubstr("Span 1:\n  [   0]     05 04 03\n"));
    EXPECT_THAT(all, HasSubstr("Span 2:\n  [   0]  09 08 07 06\n"));
    EXPECT_THAT(all, testing::Not(HasSubstr("Span 3:")));
}

}  // namespace Zelkor::Testing
