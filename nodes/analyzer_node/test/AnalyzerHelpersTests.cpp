/*
 * Checks the helpers a plug-in calls for number and time text, bit arithmetic, channel comparison,
 * simulation timing and file output. The stateless ones get fixed inputs and exact expected
 * results. ClockGenerator, BitExtractor and DataBuilder carry state from one call to the next, so
 * they are checked over whole sequences of calls. The spelling of a comma depends on a flag that
 * belongs to one thread, so that test sets it on a thread of its own.
 */
#include "Analyzer/AnalyzerHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {
namespace {

// Returns what GetNumberString wrote into a buffer of the given size. Size must be at least 1:
// with 0 nothing is written, and the '#' filling has no terminator to end the string.
std::string NumberString(std::uint64_t value, DisplayBase base, std::uint32_t bits, std::uint32_t size = 128)
{
    std::vector<char> out(std::max<std::uint32_t>(size, 1), '#');
    AnalyzerHelpers::GetNumberString(value, base, bits, out.data(), size);
    return out.data();
}

TEST(AnalyzerHelpers, NumberStringsByDisplayBase)
{
    struct Case
    {
        std::uint64_t mValue;
        DisplayBase mBase;
        std::uint32_t mBits;
        const char* mText;
    };
    // Binary digits come in groups of four counted from the right, so 6 bits give "00" and "0101".
    // With 0 bits the width follows the value: 5 needs one group, 16 needs two. In hexadecimal 12
    // bits give three digits, but the width is only a minimum: 0x1234 at 8 bits keeps all four. A
    // base outside the enumeration yields an empty text.
    const Case cases[] = {
        {5, DisplayBase::Binary, 6, "0b  00  0101"},
        {5, DisplayBase::Binary, 0, "0b  0101"},
        {16, DisplayBase::Binary, 0, "0b  0001  0000"},
        {0, DisplayBase::Binary, 0, "0b  0000"},
        {123456, DisplayBase::Decimal, 4, "123456"},
        {255, DisplayBase::Hexadecimal, 12, "0x0FF"},
        {0x1234, DisplayBase::Hexadecimal, 8, "0x1234"},
        {0xab, DisplayBase::Hexadecimal, 0, "0xAB"},
        {7, DisplayBase::AsciiHex, 8, "\\x07 (0x07)"},
        {'A', DisplayBase::Ascii, 8, "A"},
        {',', DisplayBase::Ascii, 8, ","},
        {5, static_cast<DisplayBase>(9), 8, ""},
    };
    for (const Case& item : cases)
        EXPECT_EQ(NumberString(item.mValue, item.mBase, item.mBits), item.mText) << item.mValue;
}

TEST(AnalyzerHelpers, NumberStringIsCutToTheBufferAndAZeroSizeWritesNothing)
{
    // Four bytes hold three digits and the terminator.
    EXPECT_EQ(NumberString(123456, DisplayBase::Decimal, 0, 4), "123");
    // With size 0 not even a terminator may be written, since it would overwrite the '#'.
    char untouched[2] = {'#', '\0'};
    AnalyzerHelpers::GetNumberString(123456, DisplayBase::Decimal, 0, untouched, 0);
    EXPECT_EQ(untouched[0], '#');
    AnalyzerHelpers::GetTimeString(1, 0, 1, untouched, 0);
    EXPECT_EQ(untouched[0], '#');
}

TEST(AnalyzerHelpers, ACommaIsSpelledOutOnExportThreadsOnly)
{
    std::string onExportThread;
    // The flag is set on a short-lived thread, so it cannot affect the test thread, which still
    // gets "," below. The join must come before the string is read.
    std::thread exporter([&] {
        ::Detail::SetExportFlag();
        onExportThread = NumberString(0x2C, DisplayBase::Ascii, 8);
    });
    exporter.join();
    EXPECT_EQ(onExportThread, "COMMA");
    EXPECT_EQ(NumberString(0x2C, DisplayBase::Ascii, 8), ",");
}

TEST(AnalyzerHelpers, TimeStringsRelativeToTheTrigger)
{
    char out[64];
    // (1500 - 1000) / 1000000 is 0.0005 seconds, printed with fifteen decimals.
    AnalyzerHelpers::GetTimeString(1500, 1000, 1000000, out, sizeof out);
    EXPECT_STREQ(out, "0.000500000000000");
    // The sample lies before the trigger. A plain unsigned 1000 - 1500 would wrap to a huge
    // number, so the sign has to be handled separately.
    AnalyzerHelpers::GetTimeString(1000, 1500, 1000000, out, sizeof out);
    EXPECT_STREQ(out, "-0.000500000000000");
}

TEST(AnalyzerHelpers, NumberToEscapedAscii)
{
    EXPECT_EQ(NumberToEscapedAscii(65), "A");
    EXPECT_EQ(NumberToEscapedAscii(10), "\\n");
    EXPECT_EQ(NumberToEscapedAscii(0), "\\0");
    EXPECT_EQ(NumberToEscapedAscii(7), "\\x07");
    EXPECT_EQ(NumberToEscapedAscii(200), "\\xC8");
    // Bytes are written from the most significant down, without leading zero bytes. A zero byte
    // after the first one written is kept, so 0x4100 gives "A\\0".
    EXPECT_EQ(NumberToEscapedAscii(0x4142), "AB");
    EXPECT_EQ(NumberToEscapedAscii(0x4100), "A\\0");
}

TEST(AnalyzerHelpers, BitArithmeticAndSignExtension)
{
    EXPECT_TRUE(AnalyzerHelpers::IsEven(4));
    EXPECT_TRUE(AnalyzerHelpers::IsOdd(5));
    EXPECT_EQ(AnalyzerHelpers::GetOnesCount(0xF0F0), 8u);
    EXPECT_EQ(AnalyzerHelpers::Diff32(3, 10), 7u);
    // Unsigned 3 - 10 would wrap to 4294967289; the distance is 7 whichever argument is larger.
    EXPECT_EQ(AnalyzerHelpers::Diff32(10, 3), 7u);
    // Bit 7 is the sign at a width of 8: 255 - 256 is -1 and 128 - 256 is -128, while 127 stays
    // positive. Width 64 is the edge case, because shifting a 64-bit value by 64 is undefined in
    // C++.
    EXPECT_EQ(AnalyzerHelpers::ConvertToSignedNumber(0xFF, 8), -1);
    EXPECT_EQ(AnalyzerHelpers::ConvertToSignedNumber(0x7F, 8), 127);
    EXPECT_EQ(AnalyzerHelpers::ConvertToSignedNumber(UINT64_MAX, 64), -1);
    EXPECT_EQ(AnalyzerHelpers::ConvertToSignedNumber(0x80, 8), -128);
}

TEST(AnalyzerHelpers, ChannelsOverlapOnlyWhenTwoDefinedEntriesAreEqual)
{
    const Channel undefined(UINT64_MAX, UINT32_MAX);
    const Channel same[] = {{1, 0}, {1, 0}};
    const Channel undefinedTwice[] = {undefined, undefined};
    // Each pair differs in the device or the index, and one difference is enough to keep channels
    // apart.
    const Channel distinct[] = {{1, 0}, {1, 1}, {2, 0}};
    EXPECT_TRUE(AnalyzerHelpers::DoChannelsOverlap(same, 2));
    EXPECT_FALSE(AnalyzerHelpers::DoChannelsOverlap(undefinedTwice, 2));
    EXPECT_FALSE(AnalyzerHelpers::DoChannelsOverlap(distinct, 3));
    EXPECT_FALSE(AnalyzerHelpers::DoChannelsOverlap(nullptr, 0));
}

TEST(AnalyzerHelpers, SimulationTargetScalesByTheRateMultipleAndABadRateLeavesItUnchanged)
{
    // 12000000 / 4000000 is 3, and 1000 / 3 rounds down to 333. In the next two lines there is no
    // usable multiple: the rate is 0, or 1000 / 4000000 is 0 in whole numbers.
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1000, 12000000, 4000000), 333u);
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1000, 12000000, 0), 1000u);
    EXPECT_EQ(AnalyzerHelpers::AdjustSimulationTargetSample(1000, 1000, 4000000), 1000u);
}

TEST(ClockGenerator, CarryMakesStepsAddUpToTheExactTotal)
{
    ClockGenerator clock;
    clock.Init(4000000.0, 10000000);  // 2.5 samples per unit
    // 2.5 gives 2 and carries 0.5; 0.5 + 2.5 gives 3 and carries nothing; the third step gives 2
    // again.
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1.0), 2u);
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1.0), 3u);
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1.0), 2u);
    clock.Init(1.0, 1000);
    // Each step is 1.5 samples. The 0.5 left over from the previous clock would make this first
    // step 2, so the 1 also shows that Init clears the carry.
    EXPECT_EQ(clock.AdvanceByTimeS(0.0015), 1u);
    EXPECT_EQ(clock.AdvanceByTimeS(0.0015), 2u);
    clock.Init(0.0, 1000);  // no frequency: no defined sample count
    EXPECT_EQ(clock.AdvanceByHalfPeriod(1.0), UINT32_MAX);
}

TEST(BitExtractor, MostSignificantFirstThenLowForever)
{
    BitExtractor bits(0b1011, AnalyzerEnums::ShiftOrder::MsbFirst, 4);
    // 1011 is read from bit 3 down to bit 0; the last two reads go past the 4 bits and give low.
    const BitState expected[] = {BitState::High, BitState::Low, BitState::High,
                                 BitState::High, BitState::Low, BitState::Low};
    for (BitState bit : expected)
        EXPECT_EQ(bits.GetNextBit(), bit);
}

TEST(DataBuilder, RebuildsWhatBitExtractorTookApartInEitherOrder)
{
    for (auto order : {AnalyzerEnums::ShiftOrder::MsbFirst, AnalyzerEnums::ShiftOrder::LsbFirst})
    {
        BitExtractor bits(0xA5, order, 8);
        // Starts with bits set so that the 0 checked after Reset proves it clears the target. The
        // builder writes through this pointer, so the variable must stay alive while bits are
        // added.
        std::uint64_t value = 0xFFFF;
        DataBuilder builder;
        builder.Reset(&value, order, 8);
        EXPECT_EQ(value, 0u);
        for (int i = 0; i < 8; ++i)
            builder.AddBit(bits.GetNextBit());
        EXPECT_EQ(value, 0xA5u);
    }
}

TEST(AnalyzerHelpers, FilesAreWrittenAndAnUnopenableOneIsSkipped)
{
    // The process id keeps test runs that share a temporary directory from using the same file.
    const auto path = std::filesystem::temp_directory_path() / ("analyzer_helpers_" + std::to_string(::getpid()));
    const std::uint8_t bytes[] = {'a', 'b', '\n'};
    AnalyzerHelpers::SaveFile(path.c_str(), bytes, 3, true);
    // Opening an existing path starts it afresh: the result is "ab" plus "a", with nothing left of
    // what SaveFile wrote. EndFile has to come before the file is read back.
    void* handle = AnalyzerHelpers::StartFile(path.c_str(), false);
    AnalyzerHelpers::AppendToFile(bytes, 2, handle);
    AnalyzerHelpers::AppendToFile(bytes, 1, handle);
    AnalyzerHelpers::EndFile(handle);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "aba");
    std::filesystem::remove(path);

    void* missing = AnalyzerHelpers::StartFile("/nonexistent-dir/x/y", true);
    // A failed open still returns a non-null handle, which AppendToFile and EndFile must accept
    // without writing anything.
    ASSERT_NE(missing, nullptr);
    AnalyzerHelpers::AppendToFile(bytes, 3, missing);
    AnalyzerHelpers::EndFile(missing);
}

// EXPECT_DEATH runs the call in a child process. The empty pattern matches any error output, so
// only the ending of the process is checked.
TEST(AnalyzerHelpersDeathTest, AssertEndsTheProcess) { EXPECT_DEATH(AnalyzerHelpers::Assert("never shown"), ""); }

}  // namespace
}  // namespace Zelkor::Testing
