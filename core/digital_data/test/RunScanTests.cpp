// ScanRuns against the check and the count it stands in for (FindRleProblem, then the runs
// decoded one by one), and the seek tables of joined blocks against the ones WriteRleMetadata
// writes for the same bytes.
#include "digital_data/RunScan.h"

#include "digital/RleMetadata.h"
#include "digital_data/testing/CollectionTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace Zelkor::Testing {
namespace {

using Digital::LiteralBytes;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The answer before ScanRuns: the shared check, then every run decoded.
Graph::RunScan Reference(const std::vector<std::uint8_t>& bytes, LiteralBytes literals)
{
    const Digital::RleBytes span(bytes.data(), bytes.size());
    if (Digital::FindRleProblem(span, literals))
        return {false, false, 0};
    Graph::RunScan scan;
    for (std::uint64_t offset = 0; offset < bytes.size();)
    {
        if (bytes[offset] & 0x80)
        {
            scan.mLiterals = true;
            scan.mSamples += 7;
            ++offset;
        }
        else
            scan.mSamples += Digital::DecodeRun(span, offset);
    }
    return scan;
}

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void ExpectSameAnswer(const std::vector<std::uint8_t>& bytes)
{
    for (const LiteralBytes literals : {LiteralBytes::Refused, LiteralBytes::Allowed})
    {
        const Graph::RunScan expected = Reference(bytes, literals);
        const Graph::RunScan scan = Graph::ScanRuns(Digital::RleBytes(bytes.data(), bytes.size()), literals);
        ASSERT_EQ(scan.mSound, expected.mSound) << testing::PrintToString(bytes);
        ASSERT_EQ(scan.mLiterals, expected.mLiterals) << testing::PrintToString(bytes);
        ASSERT_EQ(scan.mSamples, expected.mSamples) << testing::PrintToString(bytes);
    }
}

}  // namespace

TEST(RunScan, AnswersAsTheCheckAndTheDecodedCountOnATableOfEdgeCases)
{
    const std::vector<std::uint8_t> ones(1000, 0x31);  // a busy clock: runs of 50
    const std::vector<std::uint8_t> widest(1000, 0x3F);
    const std::vector<std::uint8_t> longest = EncodeRuns({kMax});  // ten bytes
    const std::vector<std::uint8_t> cases[] = {
        {},
        {0x00},
        {0x3F},
        ones,
        widest,
        EncodeRuns({64, 65, 1, 8192, 8193, 1 << 20}),
        Concat({ones, EncodeRuns({100000}), ones}),
        longest,
        Concat({longest, {0x00}}),                // one more sample than a count holds
        Concat({EncodeRuns({kMax - 64}), ones}),  // the one-byte runs reach the largest count
        Concat({EncodeRuns({kMax - 50}), {0x30}}),
        Concat({EncodeRuns({kMax - 51}), {0x31}}),
        Concat({EncodeRuns({kMax / 2}), EncodeRuns({kMax / 2}), {0x00}}),
        Concat({EncodeRuns({kMax / 2}), EncodeRuns({kMax / 2}), {0x00, 0x00}}),
        {0x40},                                                              // cut off after its first byte
        Concat({ones, {0x41, 0x80}}),                                        // cut off inside
        {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // eleven bytes: too long
        {0x80},                                                              // a literal
        Concat({ones, {0xD5}, ones}),
        Concat({EncodeRuns({kMax - 7}), {0x80}}),
        Concat({EncodeRuns({kMax - 6}), {0x80}}),
    };
    for (const auto& bytes : cases)
        ExpectSameAnswer(bytes);
}

TEST(RunScan, AnswersAsTheCheckOnRandomBytes)
{
    std::mt19937_64 random(11);
    for (int i = 0; i < 20000; ++i)
    {
        std::vector<std::uint8_t> bytes(random() % 40);
        // Mostly one-byte runs, some of every other kind of byte.
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : random() % 0x40);
        ExpectSameAnswer(bytes);
    }
}

TEST(RunScan, JoinedBlocksKeepTheSeekTablesOfTheirBytes)
{
    // Chunks of one-byte runs with a long run now and then, runs across chunk ends (a first
    // run of the pending run's level), empty chunks, and the longest run the block may hold.
    std::mt19937_64 random(5);
    Graph::DigitalDataCollection2 collection;
    collection.SetSamplingConfiguration(Graph::SamplingConfiguration{1e9, Graph::GraphTime()});
    collection.JoinChunksUpTo(65536);
    BitState level = L;
    std::int64_t total = 0;
    for (int c = 0; c < 400; ++c)
    {
        std::vector<std::int64_t> runs(random() % 300);
        for (auto& run : runs)
            run = random() % 16 == 0 ? 1 + static_cast<std::int64_t>(random() % 100000)
                                     : 1 + static_cast<std::int64_t>(random() % 64);
        if (c == 200)
            runs.push_back(kMax / 4);
        // Half of the chunks continue the last run's level, the others start at the other level.
        const BitState initial = random() % 2 ? level : Digital::Invert(level);
        auto writer = collection.GetWriter();
        writer.PushBack(Chunk(initial, runs));
        for (const auto run : runs)
            total += run;
        if (!runs.empty())
            level = runs.size() % 2 ? initial : Digital::Invert(initial);
    }
    collection.GetWriter().FlushPendingData();

    auto reader = collection.GetReader();
    ASSERT_EQ(reader.GetSampleInterval().Length(), total);
    const auto& blocks = reader.GetHeaderReader();
    int joined = 0;
    for (auto it = blocks.Begin(); it != blocks.End(); ++it)
    {
        const Graph::PackedDigitalData& block = **it;
        std::vector<Digital::PackedMetadataEntry> expected(
            Digital::CalculateRequiredMetadataEntriesForRleDataSize(block.mRleData.size()));
        Digital::WriteRleMetadata(block.mRleData, block.mInitialBitState,
                                  gsl::span<Digital::PackedMetadataEntry>(expected.data(), expected.size()));
        // The stored last run may have grown past the table's last boundary: the table holds
        // a prefix of the entries the bytes call for.
        ASSERT_LE(block.mRleMetadata.size(), expected.size());
        joined += block.mRleMetadata.size() > 4 ? 1 : 0;
        for (std::size_t e = 0; e < block.mRleMetadata.size(); ++e)
        {
            ASSERT_EQ(block.mRleMetadata[e].mOffsetAndLevel, expected[e].mOffsetAndLevel) << e;
            ASSERT_EQ(block.mRleMetadata[e].mSamplesBefore, expected[e].mSamplesBefore) << e;
        }
    }
    EXPECT_GT(joined, 0);
}

}  // namespace Zelkor::Testing
