/*
 * Checks the run-length byte form and its seek table against written-out cases, length boundaries
 * and random run strings. Input comes from EncodeRuns or from byte lists, goes through the readers
 * under test and is compared with lengths, offsets and levels that the test works out itself. The
 * seek-table tests fill a table with WriteRleMetadata and then read its entries or search it with
 * FindRleEntryUsingMetadata, which needs the same bytes and initial level as the filling. Broken
 * preconditions are expected to end the process, while bad outside bytes give a problem text.
 */
#include "digital/Rle.h"
#include "digital/RleMetadata.h"
#include "digital/testing/RleTestData.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace Zelkor::Testing {

using namespace Digital;

namespace {

// Mixes four ranges so that short and long encodings follow each other in one string: up to 64
// samples (one byte), up to 8192 (at most two), up to 2,000,000 (at most four) and a shifted value
// of at most 2^44. The 1 added in each branch rules out a run of zero, which AppendRle refuses.
std::vector<std::int64_t> RandomRuns(std::mt19937_64& random, std::size_t count)
{
    std::vector<std::int64_t> runs;
    for (std::size_t i = 0; i < count; ++i)
    {
        switch (random() % 4)
        {
        case 0: runs.push_back(1 + static_cast<std::int64_t>(random() % 64)); break;
        case 1: runs.push_back(1 + static_cast<std::int64_t>(random() % 8192)); break;
        case 2: runs.push_back(1 + static_cast<std::int64_t>(random() % 2000000)); break;
        // A shift of 20 to 59 leaves 44 to 5 random bits, so even 600 such runs stay below 2^54
        // samples and their sum fits a signed count.
        default: runs.push_back(1 + static_cast<std::int64_t>(random() >> (20 + random() % 40))); break;
        }
    }
    return runs;
}

}  // namespace

// Pins the exact bytes, then checks that counting, decoding and skipping agree with them. The
// length minus one is stored, high bits first, six bits in the first byte and seven in each later
// one: 200 is stored as 199 = 1 * 128 + 71, giving 0x41 and 0x47.
TEST(Rle, EncodesRunsInTheFewestBytes)
{
    struct Case
    {
        std::int64_t length;
        std::vector<std::uint8_t> bytes;
    };
    // The lengths sit on both sides of the first three steps in size: 64 is the last to fit one
    // byte, 8192 two and 1048576 three. The largest signed count needs ten.
    const Case cases[] = {
        {1, {0x00}},
        {64, {0x3F}},
        {65, {0x40, 0x40}},
        {200, {0x41, 0x47}},
        {8192, {0x7F, 0x7F}},
        {8193, {0x40, 0xC0, 0x00}},
        {1048576, {0x7F, 0xFF, 0x7F}},
        {1048577, {0x40, 0xC0, 0x80, 0x00}},
        {std::int64_t{1} << 34, {0x7F, 0xFF, 0xFF, 0xFF, 0x7F}},
        {std::numeric_limits<std::int64_t>::max(), {0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(EncodeRuns({c.length}), c.bytes) << c.length;
        EXPECT_EQ(RleByteCount(c.length), c.bytes.size()) << c.length;
        // DecodeRun moves the offset it is given behind the run, while SkipRun returns the next
        // offset.
        std::uint64_t offset = 0;
        EXPECT_EQ(DecodeRun(RleBytes(c.bytes.data(), c.bytes.size()), offset), c.length);
        EXPECT_EQ(offset, c.bytes.size());
        EXPECT_EQ(SkipRun(RleBytes(c.bytes.data(), c.bytes.size()), 0), c.bytes.size());
    }
}

TEST(Rle, ByteCountMatchesTheWriterAtEveryLengthBoundary)
{
    // The size grows just past 2^6, 2^13, 2^20 and so on in steps of seven bits, so each power of
    // two up to 2^62 with its two neighbours covers every step.
    for (int bits = 0; bits < 63; ++bits)
    {
        for (std::int64_t delta : {-1, 0, 1})
        {
            const std::int64_t length = (std::int64_t{1} << bits) + delta;
            // Leaves out only 2^0 - 1 = 0, as a run of no samples cannot be written.
            if (length < 1)
                continue;
            const auto bytes = EncodeRuns({length});
            ASSERT_EQ(RleByteCount(length), bytes.size()) << length;
            std::uint64_t offset = 0;
            ASSERT_EQ(DecodeRun(RleBytes(bytes.data(), bytes.size()), offset), length);
        }
    }
}

TEST(Rle, NonPositiveRunsAreFatal)
{
    std::uint8_t out[10];
    std::int64_t position = 0;
    ZELKOR_EXPECT_DEATH(AppendRle(out, position, 0), "count > 0");
    ZELKOR_EXPECT_DEATH(RleByteCount(-3), "count > 0");
}

// FindRleProblem returns no value for sound bytes and otherwise a text naming the offset where the
// bad run starts. In 0x05, 0x40 the second byte asks for a further one, so the text names offset
// 1.
TEST(Rle, ProblemsInOutsideBytesAreFound)
{
    struct Case
    {
        std::vector<std::uint8_t> bytes;
        bool bad;
        const char* text;
    };
    // The empty string counts as sound. In the two-run case 2^62 + 2^62 = 2^63 is one more than
    // the largest signed count, and offset 9 is where the second run starts.
    const Case cases[] = {
        {{}, false, ""},
        {{0x00, 0x3F, 0x40, 0x40, 0x40, 0xC0, 0x00}, false, ""},
        {{0x05, 0x40}, true, "run data of 2 bytes ends inside the run that starts at offset 1"},
        {{0x40, 0xC0}, true, "run data of 2 bytes ends inside the run that starts at offset 0"},
        {{0x01, 0x85}, true, "literal byte 0x85 at offset 1 where a run was expected"},
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         true,
         "run at offset 0 is longer than a sample count can hold"},
        // Two runs of 2^62 samples: each fits, their sum does not.
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         true,
         "the runs up to offset 9 hold more samples than a sample count can hold"},
        // One run of 2^62 samples plus a few more is still a count.
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x05}, false, ""},
    };
    for (const auto& c : cases)
    {
        const auto problem = FindRleProblem(RleBytes(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(problem.has_value(), c.bad);
        // Sound bytes give no text to compare, and an empty optional must not be read.
        if (problem)
        {
            EXPECT_EQ(*problem, c.text);
        }
    }
}

// A byte with bit 7 set where a run should start is a literal. Without the second argument it is
// refused, as the cases above show.
TEST(Rle, LiteralBytesPassOnlyWhereAllowed)
{
    const std::vector<std::uint8_t> bytes = {0x01, 0x85, 0x02};
    EXPECT_TRUE(FindRleProblem(RleBytes(bytes.data(), bytes.size()), LiteralBytes::Refused).has_value());
    EXPECT_FALSE(FindRleProblem(RleBytes(bytes.data(), bytes.size()), LiteralBytes::Allowed).has_value());
    // A literal counts seven samples towards the total as well.
    auto nearFull = EncodeRuns({std::numeric_limits<std::int64_t>::max() - 1});
    EXPECT_FALSE(FindRleProblem(RleBytes(nearFull.data(), nearFull.size())).has_value());
    // The run before takes ten bytes and leaves room for one more sample, so the seven of this
    // literal overflow the count at offset 10.
    nearFull.push_back(0x85);
    EXPECT_EQ(FindRleProblem(RleBytes(nearFull.data(), nearFull.size()), LiteralBytes::Allowed),
              "the runs up to offset 10 hold more samples than a sample count can hold");
}

// Both bytes announce a further one. DecodeRun treats this as a broken precondition, so bytes from
// outside have to pass FindRleProblem first.
TEST(Rle, TruncatedRunEndsTheProcessInTheRunReaders)
{
    const std::uint8_t bytes[] = {0x40, 0xC0};
    std::uint64_t offset = 0;
    ZELKOR_EXPECT_DEATH(DecodeRun(RleBytes(bytes, 2), offset), "run data ends inside a run");
}

// Next loads a run and returns whether another follows it. The second form also adds the length to
// a total and flips a level, both kept by the caller.
TEST(Rle, IteratorFormsReadEveryRun)
{
    const std::vector<std::int64_t> runs = {3, 70, 1, 9000, 2};
    const auto bytes = EncodeRuns(runs);
    RleIterator plain{bytes.data(), bytes.size(), 0, 0, 0, BitState::High};
    RleIterator counting = plain;
    std::vector<std::int64_t> seen;
    BitState level = BitState::High;
    std::int64_t total = 0;
    bool more = true;
    // The call that returns false has still loaded a run, so the length is recorded before the
    // condition is tested; otherwise the final run of 2 would be lost.
    while (more)
    {
        more = plain.Next();
        seen.push_back(plain.mLength);
        EXPECT_EQ(counting.Next(level, total), more);
    }
    EXPECT_EQ(seen, runs);
    EXPECT_EQ(total, 3 + 70 + 1 + 9000 + 2);
    EXPECT_EQ(level, BitState::Low) << "five runs flip the level five times";
}

// ---- seek table ------------------------------------------------------------------------

TEST(RleMetadata, EntryCountAndPlacementFollowThe64ByteBoundaries)
{
    struct Case
    {
        const char* name;
        std::vector<std::int64_t> runs;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // offset, samples before
    };
    // One-byte runs make the byte offset equal to the run index. 63 bytes need 63 / 64 + 1 = 1
    // entry and 64 bytes need 2, where entry 1 points at the run holding byte 63.
    std::vector<std::int64_t> ones63(63, 1), ones64(64, 1);
    // 62 one-byte runs, then a 2-byte run over bytes 62-63, then a run starting at byte 64.
    std::vector<std::int64_t> straddle(62, 1);
    // 100 samples take two bytes, so this string and the next both come to 65 bytes and two
    // entries. Entry 1 starts at offset 62 here and at 63 there.
    straddle.push_back(100);
    straddle.push_back(5);
    std::vector<std::int64_t> crossing(63, 1);  // a 2-byte run over bytes 63-64
    crossing.push_back(100);
    const Case cases[] = {
        {"one run", {7}, {{0, 0}}},
        {"63 bytes", ones63, {{0, 0}}},
        {"64 bytes", ones64, {{0, 0}, {63, 63}}},
        {"run ending on the boundary", straddle, {{0, 0}, {62, 62}}},
        {"run crossing the boundary", crossing, {{0, 0}, {63, 63}}},
    };
    for (const auto& c : cases)
    {
        const auto bytes = EncodeRuns(c.runs);
        std::vector<PackedMetadataEntry> table(CalculateRequiredMetadataEntriesForRleDataSize(bytes.size()));
        ASSERT_EQ(table.size(), c.entries.size()) << c.name;
        const auto result = WriteRleMetadata(RleBytes(bytes.data(), bytes.size()), BitState::High,
                                             gsl::span<PackedMetadataEntry>(table.data(), table.size()));
        for (std::size_t i = 0; i < table.size(); ++i)
        {
            EXPECT_EQ(table[i].Offset(), c.entries[i].first) << c.name << " entry " << i;
            EXPECT_EQ(table[i].mSamplesBefore, c.entries[i].second) << c.name << " entry " << i;
            // Holds only because the runs in front of an indexed run are one byte long: an even
            // offset is then an even run index, which has the initial level High.
            EXPECT_EQ(table[i].Level(), table[i].Offset() % 2 == 0 ? BitState::High : BitState::Low) << c.name;
        }
        EXPECT_EQ(result.mLastLength, c.runs.back()) << c.name;
    }
}

TEST(RleMetadata, LastRunIsReported)
{
    const auto bytes = EncodeRuns({10, 5, 7});
    PackedMetadataEntry table[1];
    // From High, the runs 10, 5, 7 end at High again; the last starts at byte 2 with 10 + 5 = 15
    // samples before it.
    const auto result = WriteRleMetadata(RleBytes(bytes.data(), bytes.size()), BitState::High, table);
    EXPECT_EQ(result.mLastBitState, BitState::High);
    EXPECT_EQ(result.mLastLength, 7);
    EXPECT_EQ(result.mSamplesBeforeLast, 15);
    EXPECT_EQ(result.mLastByteOffset, 2u);

    // No bytes still need one entry (0 / 64 + 1), and that entry holds the initial level, while
    // the reported last level is its inverse.
    const auto empty = WriteRleMetadata(RleBytes(), BitState::High, table);
    EXPECT_EQ(empty.mLastBitState, BitState::Low);
    EXPECT_EQ(empty.mLastLength, 0);
    EXPECT_EQ(table[0].Level(), BitState::High);
}

TEST(RleMetadata, WrongTableSizeIsFatal)
{
    // One run byte needs exactly one entry, so a table that is too large is refused as well.
    const auto bytes = EncodeRuns({1});
    PackedMetadataEntry table[2];
    ZELKOR_EXPECT_DEATH(WriteRleMetadata(RleBytes(bytes.data(), bytes.size()), BitState::Low, table),
                        "Assert: metadata_out.size\\(\\) == CalculateRequiredMetadataEntriesForRleDataSize\\( "
                        "rle_data.size\\(\\) \\)");
}

// Every sample of random run strings is found in the run that holds it.
TEST(RleMetadata, LookupFindsTheRunOfEverySampleProbed)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 random(7);
    for (int round = 0; round < 20; ++round)
    {
        const auto runs = RandomRuns(random, 1 + random() % 600);
        const auto bytes = EncodeRuns(runs);
        std::vector<PackedMetadataEntry> table(CalculateRequiredMetadataEntriesForRleDataSize(bytes.size()));
        const BitState initial = round % 2 ? BitState::High : BitState::Low;
        WriteRleMetadata(RleBytes(bytes.data(), bytes.size()), initial,
                         gsl::span<PackedMetadataEntry>(table.data(), table.size()));
        // The expected answer is kept apart from the table: start sample, byte offset and level
        // advance run by run.
        std::uint64_t first = 0, offset = 0;
        BitState level = initial;
        for (const auto run : runs)
        {
            // Probes the first, last and middle sample; for a run of one sample the three are the
            // same.
            for (const std::uint64_t sample :
                 {first, first + static_cast<std::uint64_t>(run) - 1, first + static_cast<std::uint64_t>(run) / 2})
            {
                const auto found =
                    FindRleEntryUsingMetadata(initial, RleBytes(bytes.data(), bytes.size()),
                                              gsl::span<const PackedMetadataEntry>(table.data(), table.size()), sample);
                ASSERT_EQ(found.mByteOffset, offset);
                ASSERT_EQ(found.mSamplesBefore, static_cast<std::int64_t>(first));
                ASSERT_EQ(found.mLength, run);
                ASSERT_EQ(found.mBitState, level);
            }
            first += static_cast<std::uint64_t>(run);
            offset += RleByteCount(run);
            level = Invert(level);
        }
    }
}

}  // namespace Zelkor::Testing
