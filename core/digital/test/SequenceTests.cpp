/*
 * Tests the sequence classes from the small value types up: Ratio and ByteArray, then
 * DigitalSequence, then the SampleReference cursors over it. Packed samples are turned into runs
 * by the constructor, while run bytes are taken as they are and checked and indexed by the first
 * call that needs them, so errors are expected from look-ups and not from construction. Expected
 * levels come from the packed bits, the run list or a level string and do not depend on the code
 * under test. ErrorText turns a thrown exception into text for comparison.
 */
#include "digital/DigitalSequence.h"
#include "digital/testing/RleTestData.h"

#include "zelkor_base/Exceptions.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using namespace Digital;

namespace {

// Bad runs do not throw here but at the first look-up, which lets a test build a sequence from
// unsound bytes.
DigitalSequence FromRuns(const std::vector<std::uint8_t>& bytes, BitState initial)
{
    return DigitalSequence(CopyToByteArray(bytes.data(), bytes.size()), initial);
}

// The most significant bit is the earliest sample: sample 9 is bit 6 of byte 1, as 9 % 8 = 1 and 7
// - 1 = 6.
bool BitOf(const std::vector<std::uint8_t>& packed, std::size_t sample)
{
    return (packed[sample / 8] >> (7 - sample % 8)) & 1;
}

// Returns an empty text when nothing is thrown, so a comparison with a real message fails in that
// case too. An exception that matches neither handler leaves the function.
std::string ErrorText(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const ZelkorException& error)
    {
        return error.message();
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return "";
}

}  // namespace

// The denominator ends up positive whatever the input signs: 3/-9 becomes -1/3 and -6/-4 becomes
// 3/2. Zero has the single form 0/1.
TEST(Ratio, IsReducedWithTheSignOnTheNumerator)
{
    struct Case
    {
        std::int64_t numerator, denominator, expectedNumerator, expectedDenominator;
    };
    const Case cases[] = {
        {4, 6, 2, 3}, {0, 5, 0, 1}, {3, -9, -1, 3}, {2, -4, -1, 2}, {-6, -4, 3, 2}, {7, 1, 7, 1},
    };
    for (const auto& c : cases)
    {
        const Ratio ratio(c.numerator, c.denominator);
        EXPECT_EQ(ratio.mNumerator, c.expectedNumerator) << c.numerator << "/" << c.denominator;
        EXPECT_EQ(ratio.mDenominator, c.expectedDenominator) << c.numerator << "/" << c.denominator;
    }
    EXPECT_EQ(Ratio(), Ratio(1, 1));
    EXPECT_EQ(ErrorText([] { Ratio(5, 0); }), "Cannot have a ratio with a denominator of zero");
    // A zero argument gives back the other one, and two zeros give zero.
    EXPECT_EQ(Ratio::GreatestCommonDivisor(12, 0), 12u);
    EXPECT_EQ(Ratio::GreatestCommonDivisor(0, 0), 0u);
    EXPECT_EQ(Ratio::GreatestCommonDivisor(0, 9), 9u);
    EXPECT_EQ(Ratio::GreatestCommonDivisor(48, 18), 6u);
}

// Copying and moving leave two holders and one emptied object; the release function must run once,
// when the scope ends, and not once per object.
TEST(ByteArray, RunsTheReleaseFunctionOnceWhenTheLastHolderGoes)
{
    int calls = 0;
    const std::uint8_t bytes[] = {1, 2, 3};
    {
        // The bytes are a local array, so the release function frees nothing and only checks that
        // it gets the original pointer and size.
        ByteArray array(bytes, 3, [&](const std::uint8_t* data, std::uint64_t size) {
            ++calls;
            EXPECT_EQ(data, bytes);
            EXPECT_EQ(size, 3u);
        });
        ByteArray copy = array;
        ByteArray moved = std::move(array);
        // Read after the move on purpose: a moved-from ByteArray has a null pointer.
        EXPECT_EQ(array.Data(), nullptr);
        EXPECT_EQ(copy.Size(), 3u);
    }
    EXPECT_EQ(calls, 1);
    {
        ByteArray silent(bytes, 3, {});
    }  // an empty release function frees nothing
    EXPECT_EQ(ByteArray().Size(), 0u);
}

TEST(DigitalSequence, PackedSamplesEncodeToTheirRuns)
{
    struct Case
    {
        std::vector<std::uint8_t> packed;
        BitState initial;
        std::vector<std::uint8_t> runs;
    };
    // The last case carries a run across sample 64: 4 low, then 4 + 56 + 1 = 61 high (0x3C), then
    // 7 low (0x06). Sixteen bytes of 0xFF are 128 samples, stored as 127 in two bytes.
    const Case cases[] = {
        {{0xF0}, BitState::High, {0x03, 0x03}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, BitState::Low, {0x3F, 0x07}},
        {{0xAA}, BitState::High, {0, 0, 0, 0, 0, 0, 0, 0}},
        {std::vector<std::uint8_t>(16, 0xFF), BitState::High, {0x40, 0x7F}},
        {{0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, BitState::Low, {0x03, 0x3C, 0x06}},
    };
    for (const auto& c : cases)
    {
        const DigitalSequence sequence(gsl::span<const std::uint8_t>(c.packed.data(), c.packed.size()));
        EXPECT_EQ(sequence.GetInitialBitState(), c.initial);
        const auto runs = sequence.GetRuns();
        EXPECT_EQ(std::vector<std::uint8_t>(runs.begin(), runs.end()), c.runs);
        EXPECT_EQ(sequence.GetSampleCount(), c.packed.size() * 8);
        EXPECT_EQ(sequence.GetRatio(), Ratio());
    }
}

// An empty input takes no memory, the same as a default-built handle, and its sample count is 0
// rather than an error.
TEST(DigitalSequence, EmptyInputGivesAnEmptyHandle)
{
    const DigitalSequence sequence(gsl::span<const std::uint8_t>{});
    EXPECT_TRUE(sequence.Empty());
    EXPECT_EQ(sequence.GetSampleCount(), 0u);
    EXPECT_EQ(sequence.GetMemorySize(), 0u);
    EXPECT_EQ(DigitalSequence().GetMemorySize(), 0u);
}

// Random packed samples: every sample reads back at its level, by sample reference and by run.
TEST(DigitalSequence, EncodedSamplesReadBackAtEverySample)
{
    std::mt19937_64 random(3);
    for (int round = 0; round < 12; ++round)
    {
        std::vector<std::uint8_t> packed(1 + random() % 700);
        // Density 0 gives random bytes and so short runs; 1 to 3 give 0x0F about once in 20, 40 or
        // 60 bytes and zeros otherwise, hence long runs.
        const int density = static_cast<int>(random() % 4);
        for (auto& byte : packed)
            byte = density == 0 ? static_cast<std::uint8_t>(random()) : (random() % (density * 20) == 0 ? 0x0F : 0);
        const DigitalSequence sequence(gsl::span<const std::uint8_t>(packed.data(), packed.size()), Ratio(3, 1));
        ASSERT_EQ(sequence.GetSampleCount(), packed.size() * 8);
        for (std::size_t sample = 0; sample < packed.size() * 8; sample += 1 + random() % 5)
        {
            const auto expected = BitOf(packed, sample) ? BitState::High : BitState::Low;
            ASSERT_EQ(sequence.GetBitState(static_cast<std::int64_t>(sample)), expected) << sample;
            const auto run = sequence.GetRleIterator(static_cast<std::int64_t>(sample));
            ASSERT_EQ(run.mBitState, expected);
            // The run must begin at or before the sample and end after it, its end being
            // exclusive.
            ASSERT_LE(run.mFirstSample, static_cast<std::int64_t>(sample));
            ASSERT_GT(run.mFirstSample + run.mLength, static_cast<std::int64_t>(sample));
        }
        // A constant input of fewer than 128 output bytes keeps the single table entry.
        const DigitalSequence constant(gsl::span<const std::uint8_t>(std::vector<std::uint8_t>(40, 0xFF)));
        // 40 bytes are 320 high samples, one run of two bytes; 24 is the size of the single table
        // entry.
        EXPECT_EQ(constant.GetMemorySize(), 2 + 24 + sizeof(Digital::Detail::DigitalInternals));
    }
}

TEST(DigitalSequence, RunBytesAreIndexedOnFirstUse)
{
    std::vector<std::int64_t> runs;
    // 37 and 300 share no factor, so the lengths go through 1 to 300 ten times in mixed order and
    // give both one-byte and two-byte runs.
    for (int i = 0; i < 3000; ++i)
        runs.push_back(1 + (i * 37) % 300);
    const auto bytes = EncodeRuns(runs);
    const DigitalSequence sequence = FromRuns(bytes, BitState::Low);
    std::int64_t first = 0;
    BitState level = BitState::Low;
    for (const auto run : runs)
    {
        // Probes the last sample through GetBitState and the first through GetRleIterator, so both
        // ends of the run are covered.
        ASSERT_EQ(sequence.GetBitState(first + run - 1), level);
        const auto it = sequence.GetRleIterator(first);
        ASSERT_EQ(it.mFirstSample, first);
        ASSERT_EQ(it.mLength, run);
        first += run;
        level = Invert(level);
    }
    EXPECT_EQ(sequence.GetSampleCount(), static_cast<std::uint64_t>(first));
    // Only a lower bound: the 5360 run bytes must come with more than 53 * 24 further bytes.
    EXPECT_GT(sequence.GetMemorySize(), bytes.size() + 24 * (bytes.size() / 100));
    // By now first equals the sample count, one past the last valid index.
    EXPECT_EQ(ErrorText([&] { sequence.GetBitState(first); }), "Sample index out of range");
    EXPECT_EQ(ErrorText([&] { sequence.GetBitState(-1); }), "Sample index out of range");
}

TEST(DigitalSequence, RunBytesCutInsideARunAreRefused)
{
    const std::vector<std::uint8_t> bytes = {0x05, 0x40};
    const DigitalSequence sequence = FromRuns(bytes, BitState::High);
    // Asked twice, because a failed first use must not leave the sequence looking indexed.
    EXPECT_THROW(sequence.GetSampleCount(), SerializationError);
    EXPECT_THROW(sequence.GetSampleCount(), SerializationError);
}

// Runs from the device that no signed 64-bit count holds are refused like cut-off ones,
// before a cursor can stop early or walk back forever.
TEST(DigitalSequence, RunsBeyondASampleCountAreRefused)
{
    const std::vector<std::uint8_t> run62 = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};  // 2^62 samples
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    // Each run fits a signed count alone, but 2^62 + 2^62 = 2^63 is one too many.
    std::vector<std::uint8_t> twoRuns = run62;
    twoRuns.insert(twoRuns.end(), run62.begin(), run62.end());
    const Case cases[] = {
        {"sum of two runs", twoRuns,
         "Invalid data sequence: the runs up to offset 9 hold more samples than a sample count can hold"},
        {"run wider than 64 bits",
         {0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
         "Invalid data sequence: run at offset 1 is longer than a sample count can hold"},
    };
    for (const auto& c : cases)
    {
        const DigitalSequence sequence = FromRuns(c.bytes, BitState::High);
        EXPECT_EQ(ErrorText([&] { sequence.GetSampleCount(); }), c.text) << c.name;
        EXPECT_THROW(sequence.GetSampleReference(0), SerializationError) << c.name;
        EXPECT_THROW(sequence.GetRleIterator(0), SerializationError) << c.name;
    }
    // A single run of 2^62 samples is fine, and a cursor walks back over it.
    std::vector<std::uint8_t> bytes = run62;
    bytes.push_back(0x02);
    const DigitalSequence sequence = FromRuns(bytes, BitState::High);
    ASSERT_EQ(sequence.GetSampleCount(), (std::uint64_t{1} << 62) + 3);
    auto reference = sequence.GetSampleReference(static_cast<std::int64_t>(sequence.GetSampleCount()) - 1);
    // The one edge is falling, at sample 2^62, so the search for a rising one crosses the whole
    // first run and stops at sample 0.
    EXPECT_FALSE(reference.PreviousEdge(SampleReference::kRising));
    EXPECT_EQ(reference.SampleNumber(), 0);
}

TEST(DigitalSequence, FirstUseFromSeveralThreadsBuildsOneTable)
{
    std::vector<std::int64_t> runs(20000, 3);
    const auto bytes = EncodeRuns(runs);
    for (int round = 0; round < 20; ++round)
    {
        const DigitalSequence sequence = FromRuns(bytes, BitState::High);
        // The threads spin until all four have started, so that their first calls fall close
        // together and compete to build the table.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        // Sized before the threads start; each thread writes its own element, so no lock is
        // needed, and the counts are read only after the joins.
        std::vector<std::uint64_t> counts(4);
        // The index t is captured by value because the loop goes on changing it while the threads
        // run.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready < 4)
                {
                }
                counts[t] = sequence.GetSampleCount();
            });
        for (auto& thread : threads)
            thread.join();
        for (auto count : counts)
            EXPECT_EQ(count, 60000u);
    }
}

TEST(DigitalSequence, KindIsSharedByCopies)
{
    DigitalSequence sequence(gsl::span<const std::uint8_t>(std::vector<std::uint8_t>{0x0F}));
    const DigitalSequence copy = sequence;
    EXPECT_EQ(copy.GetKind(), 0);
    // The copy was made before this change and still sees it: the kind belongs to the shared
    // state, not to one handle.
    sequence.SetKind(2);
    EXPECT_EQ(copy.GetKind(), 2);
}

TEST(SampleReference, WalksRunsLiteralsAndEdges)
{
    // Runs: high 3, low 2, then a literal 1011001 (7 samples), then a run of 4 at the level
    // opposite to the literal's last sample (low).
    const std::vector<std::uint8_t> bytes = {0x02, 0x01, 0x80 | 0x59, 0x03};
    const DigitalSequence sequence = FromRuns(bytes, BitState::High);
    // 3 + 2 + 7 + 4 samples.
    ASSERT_EQ(sequence.GetSampleCount(), 16u);
    const char* levels = "1110010110010000";
    for (std::int64_t s = 0; s < 16; ++s)
        ASSERT_EQ(sequence.GetBitState(s), levels[s] == '1' ? BitState::High : BitState::Low) << s;

    // NextSample returns false when no sample follows, so the level is read before the step and
    // the last sample is not lost.
    auto walker = sequence.GetSampleReference(0);
    std::string walked;
    do
        walked += walker.Level() == BitState::High ? '1' : '0';
    while (walker.NextSample());
    EXPECT_EQ(walked, levels);

    // An edge is numbered by the first sample at the new level; at is where the cursor stands
    // afterwards, whether or not an edge was found.
    struct Case
    {
        std::int64_t from;
        int kind;
        bool found;
        std::int64_t at;
    };
    // The level string has rising edges at 5, 7 and 11 and falling ones at 3, 6, 9 and 12. A
    // failed forward search ends at 16, one past the last sample.
    const Case forward[] = {
        {0, SampleReference::kRising, true, 5},   {0, SampleReference::kFalling, true, 3},
        {0, SampleReference::kAny, true, 3},      {6, SampleReference::kRising, true, 7},
        {9, SampleReference::kFalling, true, 12}, {12, SampleReference::kAny, false, 16},
    };
    for (const auto& c : forward)
    {
        auto reference = sequence.GetSampleReference(c.from);
        EXPECT_EQ(reference.NextEdge(c.kind), c.found) << c.from << " kind " << c.kind;
        EXPECT_EQ(reference.SampleNumber(), c.at) << c.from << " kind " << c.kind;
    }
    // An edge at the starting sample itself does not count: from 12, which is a falling edge, the
    // search goes on to 9. A failed backward search ends at sample 0.
    const Case backward[] = {
        {13, SampleReference::kRising, true, 11}, {12, SampleReference::kFalling, true, 9},
        {10, SampleReference::kRising, true, 7},  {4, SampleReference::kRising, false, 0},
        {9, SampleReference::kAny, true, 7},      {2, SampleReference::kAny, false, 0},
        {4, SampleReference::kFalling, true, 3},
    };
    for (const auto& c : backward)
    {
        auto reference = sequence.GetSampleReference(c.from);
        EXPECT_EQ(reference.PreviousEdge(c.kind), c.found) << c.from << " kind " << c.kind;
        EXPECT_EQ(reference.SampleNumber(), c.at) << c.from << " kind " << c.kind;
    }
    auto start = sequence.GetSampleReference(0);
    EXPECT_FALSE(start.PreviousSample());
}

TEST(SampleReference, UnreadablePositionIsFatal)
{
    const std::vector<std::uint8_t> bytes = {0x02};
    const DigitalSequence sequence = FromRuns(bytes, BitState::High);
    // The sequence has a single run byte, so a cursor built at position 1 has nothing to read.
    // This is fatal, unlike unsound run bytes, which throw.
    ZELKOR_EXPECT_DEATH(SampleReference(sequence.Internals(), 1, 0, BitState::High),
                        "Invalid data sequence or position : did_read");
}

}  // namespace Zelkor::Testing
