// The fast clock's run tables and the pattern generators' bits: duty cycle, serial 8N1,
// chirp, the constant level, copies that continue across calls, and the configurations
// that give no signal.

#include "signal_generator/DigitalSignalGenerator.h"
#include "signal_generator/FastSimulatedClock.h"

#include "zelkor_base/JsonText.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using Digital::BitState;

// One stretch of equal clock level and its length in samples. The defaulted equality lets a test
// compare whole run tables in one EXPECT_EQ, and the stream operator below makes a mismatch print
// as H1024 or L24 instead of raw bytes.
struct ClockRun
{
    BitState mLevel;
    int64_t mLength;
    bool operator==(const ClockRun&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const ClockRun& run)
{
    return stream << (run.mLevel == BitState::High ? "H" : "L") << run.mLength;
}

// The sequence holds the first level and then only run lengths, so the level of each later run
// follows by inverting the one before. DecodeRun moves offset past the run it reads, which is what
// ends the loop. A sequence without runs returns early, before its initial level is asked for.
std::vector<ClockRun> Runs(const Graph::DigitalData& data)
{
    std::vector<ClockRun> runs;
    const auto& sequence = data.GetSequence();
    if (sequence.Empty() || sequence.GetRuns().empty())
        return runs;
    const Digital::RleBytes bytes = sequence.GetRuns();
    BitState level = sequence.GetInitialBitState();
    uint64_t offset = 0;
    while (offset < bytes.size())
    {
        runs.push_back({level, Digital::DecodeRun(bytes, offset)});
        level = Digital::Invert(level);
    }
    return runs;
}

constexpr BitState L = BitState::Low;
constexpr BitState H = BitState::High;

struct ClockCase
{
    int64_t mFirstSample;
    int64_t mCount;
    std::vector<ClockRun> mRuns;
};

TEST(FastSimulatedClock, RunTables)
{
    // A sample n is low where floor(n / 1024) is even and high where it is odd. From 500, 524 low
    // samples reach 1024, four full runs add 4096 and 380 remain, 5000 in all. The division must
    // round down for samples before the origin: -1124 falls in block -2 and is low for 100
    // samples, up to -1024. The pairs around 1023 and 1024 pin the exact sample of the change.
    const ClockCase cases[] = {
        {0, 2048, {{L, 1024}, {H, 1024}}},
        {0, 100, {{L, 100}}},
        {1000, 100, {{L, 24}, {H, 76}}},
        {1024, 10, {{H, 10}}},
        {0, 1024, {{L, 1024}}},
        {1023, 1, {{L, 1}}},
        {1023, 2, {{L, 1}, {H, 1}}},
        {500, 5000, {{L, 524}, {H, 1024}, {L, 1024}, {H, 1024}, {L, 1024}, {H, 380}}},
        {3072, 2048, {{H, 1024}, {L, 1024}}},
        // Before the origin the level still changes at multiples of 1024 from it.
        {-100, 200, {{H, 100}, {L, 100}}},
        {-1124, 200, {{L, 100}, {H, 100}}},
    };
    for (const auto& c : cases)
    {
        const auto data = FastSimulatedClockBlock(c.mFirstSample, c.mCount, 1e9);
        EXPECT_EQ(Runs(*data), c.mRuns) << "b=" << c.mFirstSample << " count=" << c.mCount;
        EXPECT_EQ(data->GetSampleCount(), c.mCount);
    }
}

TEST(FastSimulatedClock, BlockEndsAtTheEndTime)
{
    const Graph::GraphTime origin(1'700'000'000'000, 0.25);
    const Graph::SamplingConfiguration sampling{1e8, origin};
    // End 12 us after the origin = sample 1200; the last 200 samples start at b = 1000.
    const auto data = FastSimulatedClock(origin, origin + 12e-6, sampling, 200);
    // Sample 1000 lies 24 samples before the change at 1024, and the other 176 of the 200 are
    // high.
    EXPECT_EQ(Runs(*data), (std::vector<ClockRun>{{L, 24}, {H, 176}}));
    EXPECT_EQ(data->GetSequence().GetRatio(), Digital::Ratio(100'000'000, 1));
}

TEST(FastSimulatedClock, CountOfZeroOrLessGivesNoRuns)
{
    const Graph::GraphTime origin(0, 0.0);
    // Negative counts must behave like zero: an empty block, not a null pointer. The ASSERT_NE
    // below stops the test before a null result could be dereferenced.
    for (int64_t count : {0, -1, -5000})
    {
        const auto data = FastSimulatedClock(origin, origin + 1.0, {1e9, origin}, count);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->GetSampleCount(), 0);
        EXPECT_TRUE(Runs(*data).empty());
    }
}

// 2,000,000,000 samples at 1024 per run are 1,953,125 runs, so the limit of 4,000,000 bytes allows
// just over two bytes per run. The same block with one bit per sample would take 250 MB.
TEST(FastSimulatedClock, TwoSecondsAtFullRateStayInTheMegabyteRange)
{
    const auto data = FastSimulatedClockBlock(0, 2'000'000'000, 1e9);
    EXPECT_EQ(data->GetSampleCount(), 2'000'000'000);
    EXPECT_LE(data->GetSequence().GetData().Size(), 4'000'000u);
}

// The samples of a packed pattern as a string of 0 and 1.
std::string Bits(const std::vector<uint8_t>& bytes)
{
    // The highest bit of a byte is its earliest sample, so 0xF0 becomes 11110000.
    std::string text;
    for (uint8_t byte : bytes)
        for (int bit = 7; bit >= 0; --bit)
            text += ((byte >> bit) & 1) ? '1' : '0';
    return text;
}

// The sample count must be a multiple of 8, since the buffer holds samples / 8 whole bytes and
// Generate asserts the same rule. The generator is taken by reference because it remembers its
// place in the pattern: a second call goes on where the first one stopped.
std::vector<uint8_t> Generate(DigitalSignalGenerator& generator, uint64_t samples)
{
    std::vector<uint8_t> out(samples / 8);
    generator.Generate(out.data(), samples);
    return out;
}

TEST(DutyCycleGenerator, HalfDutyAtOneKilohertz)
{
    // 1e6 / 1000 gives 1000 samples per period, already a multiple of 8, so nothing is rounded
    // here.
    DutyCycleGenerator generator({0.5, 1000.0}, 1e6);
    EXPECT_EQ(generator.GetPeriodSamples(), 1000u);
    EXPECT_EQ(generator.GetHighSamples(), 500u);
    EXPECT_EQ(generator.GetLowSamples(), 500u);
    EXPECT_EQ(Bits(Generate(generator, 1000)), std::string(500, '1') + std::string(500, '0'));
}

TEST(DutyCycleGenerator, PeriodRoundsUpToEightSamples)
{
    struct Case
    {
        double mDuty, mFrequency, mRate;
        uint64_t mPeriod, mHigh;
        std::string mBits;
    };
    // The period is rounded up to whole bytes first and the duty cycle is applied to the rounded
    // length. 10e6 / 3e6 is 3.33 samples, which becomes 8 with 4 high. In the last case 10 samples
    // become 16, and 16 x 0.3 = 4.8 is cut to 4, where the unrounded period would have given 3.
    const Case cases[] = {
        {0.5, 3e6, 10e6, 8, 4, "11110000"},          {0.25, 1e6, 16e6, 16, 4, "1111000000000000"},
        {0.0, 1e6, 8e6, 8, 0, "00000000"},           {1.0, 1e6, 8e6, 8, 8, "11111111"},
        {0.3, 1e6, 10e6, 16, 4, "1111000000000000"},  // trunc(16 x 0.3) = 4
    };
    for (const auto& c : cases)
    {
        DutyCycleGenerator generator({c.mDuty, c.mFrequency}, c.mRate);
        EXPECT_EQ(generator.GetPeriodSamples(), c.mPeriod);
        EXPECT_EQ(generator.GetHighSamples(), c.mHigh);
        EXPECT_EQ(Bits(generator.GetPattern()), c.mBits);
    }
}

TEST(PatternGenerator, CopiesContinueAcrossCalls)
{
    DutyCycleGenerator generator({0.5, 1000.0}, 1e6);  // 125-byte pattern
    const std::string whole = Bits(generator.GetPattern());
    std::string produced;
    // In bytes the calls take 12, 100, 1, 125 and 262 from a pattern of 125. They start at offsets
    // 0, 12, 112, 113 and 238, so the fourth crosses the end of the pattern and the fifth spans
    // more than two whole copies. The total of 500 bytes is exactly four patterns.
    for (uint64_t samples : {96u, 800u, 8u, 1000u, 2096u})
        produced += Bits(Generate(generator, samples));
    std::string expected;
    while (expected.size() < produced.size())
        expected += whole;
    expected.resize(produced.size());
    EXPECT_EQ(produced, expected);
}

TEST(SerialGenerator, FrameOf0x55WithoutIdleBits)
{
    // At one sample per bit the frame is the start bit 0, 0x55 with its lowest bit first as
    // 10101010, and the stop bit 1, which makes 10 samples. The pattern is held in whole bytes, so
    // 6 more samples fill it to 16, and they read like the first six of the frame.
    SerialGenerator generator({1, 0, {0x55}}, 1.0);
    EXPECT_EQ(Bits(generator.GetPattern()), "0101010101"
                                            "010101");
    // The frame repeats every 10 samples in the output, not every 16.
    EXPECT_EQ(Bits(Generate(generator, 16)), "0101010101010101");
}

TEST(SerialGenerator, TwoBytesBehindIdleAtFourSamplesPerBit)
{
    // 'H' = 0x48, 'i' = 0x69; 2 idle bits, then start, data LSB first, stop per byte.
    SerialGenerator generator({2'500'000, 2, {0x48, 0x69}}, 10e6);
    // The idle level is high, the same as the stop bit. 0x48 is 01001000 and goes out reversed as
    // 00010010; 0x69 is 01101001 and goes out as 10010110.
    const std::string frame = "11"
                              "0"
                              "00010010"
                              "1"
                              "0"
                              "10010110"
                              "1";
    std::string expected;
    // 10e6 / 2'500'000 gives 4 samples for each bit.
    for (char bit : frame)
        expected += std::string(4, bit);
    EXPECT_EQ(Bits(generator.GetPattern()), expected);  // 22 bits x 4 = 88 samples
}

TEST(ChirpGenerator, ConstantFrequencyWithHalfThresholdIsASquareWave)
{
    // 1 MHz at 16 MHz for 8 us: 128 samples, 16 bytes; sin >= 0 in the first half of each cycle.
    ChirpGenerator generator({1e6, 1e6, 8e-6}, 16e6, 0.5);
    ASSERT_EQ(generator.GetPattern().size(), 16u);
    const std::string bits = Bits(generator.GetPattern());
    // The phase constant 6.2831853 is a little below 2 pi, so the sine at the start of every
    // later cycle is just below 0 and at its middle just above: those samples read 0 and 1.
    EXPECT_EQ(bits.substr(0, 16), "1111111110000000");
    // The first cycle is checked apart from the others because its phase starts at exactly 0,
    // where the sine is 0 and still reads 1. That gives it nine ones, while the other seven cycles
    // have eight, shifted by one sample.
    for (size_t cycle = 1; cycle < 8; ++cycle)
        EXPECT_EQ(bits.substr(cycle * 16, 16), "0111111110000000") << cycle;
}

TEST(ChirpGenerator, SweepCompressesTheCycles)
{
    ChirpGenerator generator({1e3, 1e5, 1e-3}, 10e6, 0.5);
    EXPECT_EQ(generator.GetPattern().size(), 1256u);  // 1250 bytes rounded up to 8
    const std::string bits = Bits(generator.GetPattern());
    // Count the rising edges in the first and last tenth of the sweep.
    auto edges = [&](size_t begin, size_t end) {
        // A rising edge is a 0 directly followed by a 1. The loop starts one past begin so that
        // bits[i - 1] stays inside the range.
        int count = 0;
        for (size_t i = begin + 1; i < end; ++i)
            count += bits[i - 1] == '0' && bits[i] == '1';
        return count;
    };
    // A tenth of the sweep lasts 0.1 ms. If the frequency rises evenly from 1 kHz to 100 kHz, the
    // first tenth holds about 0.6 cycles and the last about 9.5, so both limits fit without
    // depending on the exact phase.
    EXPECT_LE(edges(0, 1000), 2);
    EXPECT_GE(edges(9000, 10000), 9);
}

TEST(ChirpGenerator, ThresholdSetsTheHighShare)
{
    // A threshold of 0 is met even at the lowest point of the wave, so no sample reads 0. One of
    // 1.5 lies above the peak, so no sample reads 1.
    ChirpGenerator high({1e6, 1e6, 1e-4}, 100e6, 0.0);
    EXPECT_EQ(Bits(high.GetPattern()).find('0'), std::string::npos);
    ChirpGenerator never({1e6, 1e6, 1e-4}, 100e6, 1.5);
    EXPECT_EQ(Bits(never.GetPattern()).find('1'), std::string::npos);
}

TEST(IdleGenerator, FillsWithTheLevel)
{
    IdleGenerator high({true});
    IdleGenerator low({false});
    EXPECT_EQ(Generate(high, 24), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Generate(low, 16), (std::vector<uint8_t>{0x00, 0x00}));
}

TEST(CreateDigitalGenerator, BuildsEachAlternative)
{
    // The returned owner is a temporary that ends with the statement, so the cast pointer is
    // compared with null and never kept. The default chirp and duty-cycle configurations must
    // themselves be buildable at 1 MHz, since a refusal would throw here.
    EXPECT_NE(dynamic_cast<IdleGenerator*>(CreateDigitalGenerator(IdleGeneratorConfiguration{}, 1e6, 0.5).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<ChirpGenerator*>(CreateDigitalGenerator(ChirpGeneratorConfiguration{}, 1e6, 0.5).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<SerialGenerator*>(
                  CreateDigitalGenerator(SerialGeneratorConfiguration{9600, 10, {1}}, 1e6, 0.5).get()),
              nullptr);
    EXPECT_NE(
        dynamic_cast<DutyCycleGenerator*>(CreateDigitalGenerator(DutyCycleGeneratorConfiguration{}, 1e6, 0.5).get()),
        nullptr);
}

// Returns the text of the refusal. Only std::invalid_argument is caught: an allocation failure or
// any other exception leaves the function and fails the calling test, so a matching message also
// proves the type of the exception.
std::string BuildError(const DigitalGeneratorConfiguration& configuration, double rate = 1e6)
{
    try
    {
        CreateDigitalGenerator(configuration, rate, 0.5);
    }
    catch (const std::invalid_argument& error)
    {
        return error.what();
    }
    return "";
}

TEST(CreateDigitalGenerator, RefusesConfigurationsWithoutSignal)
{
    // 1e6 / 2e6 is half a sample per period. That is refused as empty and not rounded up to 8,
    // unlike the 3.33 samples of the rounding test above.
    EXPECT_EQ(BuildError(DutyCycleGeneratorConfiguration{0.5, 2e6}),
              "Digital generator pattern is empty: the frequency is above the sample rate");
    EXPECT_EQ(BuildError(DutyCycleGeneratorConfiguration{0.5, 0.0}),
              "Digital generator frequency must be positive and finite: 0");
    // 1e6 / 1e-9 is 1e15 samples, a finite and positive length that is refused for its size alone.
    EXPECT_EQ(BuildError(DutyCycleGeneratorConfiguration{0.5, 1e-9}),
              "Digital generator period is too long: 1000000000000000 samples");
    EXPECT_EQ(BuildError(DutyCycleGeneratorConfiguration{NAN, 1e3}),
              "Digital generator duty cycle must be finite: nan");
    EXPECT_EQ(BuildError(DutyCycleGeneratorConfiguration{}, 0.0),
              "Digital generator sample rate must be positive and finite: 0");
    // No idle bits and no bytes make a frame of zero bits. The next two checks use one idle bit,
    // so the frame has a bit and the refusal comes from the baud rate: first 0, then 1'000'000
    // baud at 1e5 samples per second, which is a tenth of a sample.
    EXPECT_EQ(BuildError(SerialGeneratorConfiguration{9600, 0, {}}),
              "Digital generator pattern is empty: the serial frame has no bits");
    EXPECT_EQ(BuildError(SerialGeneratorConfiguration{0, 1, {}}), "Digital generator baud rate must be positive: 0");
    EXPECT_EQ(BuildError(SerialGeneratorConfiguration{1'000'000, 1, {}}, 1e5),
              "Digital generator pattern is empty: the serial frame lasts less than one sample");
    // 1e-6 s at 1e6 samples per second is a single sample, less than the one byte a pattern needs.
    EXPECT_EQ(BuildError(ChirpGeneratorConfiguration{1e3, 2e3, 1e-6}),
              "Digital generator pattern is empty: the sweep is shorter than 8 samples");
    EXPECT_EQ(BuildError(ChirpGeneratorConfiguration{1e3, 2e3, -1.0}),
              "Digital generator sweep duration must be positive and finite: -1");
}

// A byte costs 10 bits on the line. In the first case 2^64 - 5 idle bits plus 10 wrap to 5, which
// would pass for a short frame. The second is 2^64 - 1 bits and overflows once multiplied by
// 1'000'000 samples per bit; the third comes to 2^30 + 1 bits. The last two reach 1e306 samples,
// which no 64-bit integer can hold, so their size has to be judged as a floating-point value. An
// attempted allocation that failed would escape BuildError, which does not catch it.
TEST(CreateDigitalGenerator, RefusesSizesBeyondThePatternLimitBeforeAllocating)
{
    // The frame's bit count wraps past 2^64 in 64-bit arithmetic.
    const std::pair<DigitalGeneratorConfiguration, const char*> cases[] = {
        {SerialGeneratorConfiguration{1, 18446744073709551611ull, {85}},
         "Digital generator serial frame is too long: 18446744073709551611 idle bits and 1 bytes"},
        {SerialGeneratorConfiguration{1, 18446744073709551615ull, {}},
         "Digital generator serial frame is too long: 18446744073709551615 idle bits and 0 bytes"},
        {SerialGeneratorConfiguration{1, (1ull << 30) - 9, {85}},
         "Digital generator serial frame is too long: 1073741815 idle bits and 1 bytes"},
        {DutyCycleGeneratorConfiguration{0.5, 1e-300}, "Digital generator period is too long: 1e+306 samples"},
        {ChirpGeneratorConfiguration{1e3, 2e3, 1e300}, "Digital generator chirp sweep is too long: 1e+306 samples"},
    };
    for (const auto& [configuration, message] : cases)
        EXPECT_EQ(BuildError(configuration), message) << message;
    // The same through the settings' JSON, as the user writes it.
    DigitalGeneratorConfiguration read;
    // This idle count is above the signed 64-bit range, so the field has to be read as an unsigned
    // 64-bit number to arrive unchanged.
    ReadJsonText(read,
                 R"({"type":"SerialGeneratorConfiguration","baudRate":1,"idleBits":18446744073709551611,"data":[85]})");
    EXPECT_THROW(CreateDigitalGenerator(read, 1e6, 0.5), std::invalid_argument);
}

TEST(SerialGenerator, PatternDependsOnlyOnSamplesPerBit)
{
    // At 2^62 baud the baud rate times the sample index passes 2^64 from the fourth sample on.
    const SerialGenerator slow({9600, 2, {0x55, 0x0F}}, 4 * 9600.0);
    const SerialGenerator fast({1ull << 62, 2, {0x55, 0x0F}}, std::pow(2.0, 64));
    EXPECT_EQ(fast.GetPattern(), slow.GetPattern());
}

TEST(DigitalGeneratorDeathTest, SampleCountMustBeAMultipleOf8)
{
    // In this style the child process runs the test binary again from its start instead of
    // continuing from a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DutyCycleGenerator generator({0.5, 1000.0}, 1e6);
    // Four bytes have room for 32 samples, so the counts 12 and 7 fit the buffer and break only
    // the multiple-of-8 rule.
    std::vector<uint8_t> out(4);
    ZELKOR_EXPECT_DEATH(generator.Generate(out.data(), 12), "Assert: sample_count % 8 == 0\n");
    IdleGenerator idle({true});
    ZELKOR_EXPECT_DEATH(idle.Generate(out.data(), 7), "Assert: sample_count % 8 == 0\n");
}

TEST(DigitalGeneratorConfigurationJson, RoundTripsEveryAlternative)
{
    const DigitalGeneratorConfiguration configurations[] = {
        IdleGeneratorConfiguration{true},
        ChirpGeneratorConfiguration{100.0, 2500.5, 0.25},
        SerialGeneratorConfiguration{115200, 3, {0x48, 0x69, 0x00, 0xFF}},
        DutyCycleGeneratorConfiguration{0.125, 4e6},
    };
    for (const auto& configuration : configurations)
    {
        const std::string text = ToJsonText(configuration);
        DigitalGeneratorConfiguration read;
        ReadJsonText(read, text);
        // The comparison covers the chosen alternative as well as its fields, so a document read
        // back as another type would fail.
        EXPECT_EQ(read, configuration) << text;
    }
    // Pins the written form: the type name comes first, and the data bytes are plain decimal
    // numbers, 0x48 as 72 and 0xFF as 255.
    EXPECT_EQ(ToJsonText(configurations[2]),
              R"({"type":"SerialGeneratorConfiguration","baudRate":115200,"idleBits":3,"data":[72,105,0,255]})");
}

TEST(DigitalGeneratorConfigurationJson, BadDocuments)
{
    // In order: an unknown type name, no type at all, a missing field, a number where an array
    // belongs and a string where a number belongs. The messages are compared in full, so a change
    // of wording in the JSON reader shows up here.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"SquareGeneratorConfiguration","high":true})", "all variant options failed to parse"},
        {R"({"high":true})", "json value is not present for IsRapidJsonType<std::string>"},
        {R"({"type":"IdleGeneratorConfiguration"})", "json value is not present for IsRapidJsonType<bool>"},
        {R"({"type":"SerialGeneratorConfiguration","baudRate":9600,"idleBits":1,"data":7})",
         "json value is not an array"},
        {R"({"type":"DutyCycleGeneratorConfiguration","dutyCycle":"half","frequencyHz":1})",
         "json value is not a Number. It's a String"},
    };
    for (const auto& [text, message] : cases)
    {
        DigitalGeneratorConfiguration read;
        try
        {
            ReadJsonText(read, text);
            ADD_FAILURE() << text;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), message) << text;
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing
