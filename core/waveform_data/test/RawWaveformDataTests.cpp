/*
 * Checks the raw chunk type, its batch type and the min/max pyramid against values worked out by
 * hand or by brute force. Chunks come from MakeChunk or are filled in field by field, then their
 * derived times, sample bytes and statistics are read back through the getters. Ownership is
 * checked from outside, through a weak pointer to the packet bytes and through the address of a
 * batch's chunk array. The statistics tests need no chunk and call the pyramid functions directly.
 */
#include "waveform_data/RawWaveformData.h"
#include "waveform_data/WaveformStatistics.h"
#include "waveform_data/testing/WaveformTestData.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// Size and copy length are in bytes, so the list must hold an even number of them. The copy joins
// the spans into one vector, which lets tests compare values however the bytes are split.
std::vector<int16_t> ReadSamples(const SpanList& list)
{
    std::vector<int16_t> out(list.Size() / 2);
    list.Copy(out.data(), 0, list.Size());
    return out;
}

TEST(RawWaveformDataTest, Defaults)
{
    const RawWaveformData chunk;
    EXPECT_EQ(chunk.GetSampleCount(), 0u);
    EXPECT_EQ(chunk.GetGraphInterval(), (GraphInterval{GraphTime(), GraphTime()}));
    EXPECT_EQ(chunk.GetMemorySize(), 0u);
    EXPECT_FALSE(chunk.GetPrecomputedStats().has_value());
    EXPECT_FALSE(chunk.mRequestId.has_value());
    EXPECT_EQ(chunk.mTransform, LinearTransform(1.0, 0.0));
    EXPECT_EQ(chunk.GetTypeName(), "Zelkor::Graph::RawWaveformData");
    const VectorRawWaveformData batch;
    EXPECT_TRUE(batch.mChunks.empty());
    EXPECT_EQ(batch.GetTypeName(), "Zelkor::Graph::VectorRawWaveformData");
    EXPECT_EQ(batch.GetMemorySize(), 0u);
}

TEST(RawWaveformDataTest, Timing)
{
    RawWaveformData chunk;
    chunk.mSampleInterval = {1000, 2000};
    chunk.mSampleRate = 1e6;
    chunk.mStartTime = GraphTime(5000, 0.0);
    EXPECT_EQ(chunk.GetSampleCount(), 1000u);
    // Sample indices count from the waveform's start time, not from the chunk: at 1 MHz, samples
    // 1000 and 2000 lie 1 ms and 2 ms after 5000 ms.
    EXPECT_EQ(chunk.GetGraphInterval(), (GraphInterval{GraphTime(5001, 0.0), GraphTime(5002, 0.0)}));

    chunk.mTriggerSample = 0;
    chunk.mTriggerFraction = -0.25f;
    // The fraction is in sample periods and may be negative: -0.25 at 1 MHz moves the trigger 0.25
    // µs earlier. Sample 500 below adds 0.5 ms to that.
    EXPECT_EQ(chunk.GetTriggerTime(), GraphTime(5000, 0.0) + (-0.25 / 1e6));
    chunk.mTriggerSample = 500;
    EXPECT_EQ(chunk.GetTriggerTime(), GraphTime(5000, 0.5) + (-0.25 / 1e6));
}

TEST(RawWaveformDataTest, SamplesStatsAndTriggerSamplesComeFromTheBytes)
{
    std::vector<int16_t> samples(300);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 3 - 400);
    RawWaveformData chunk = MakeChunk({.samples = samples, .stats = ChunkRecipe::Stats::Correct});
    // Pins down that the bytes come in two spans, so the reads below work on a list in pieces.
    ASSERT_EQ(chunk.mData.Spans().size(), 2u);
    EXPECT_EQ(ReadSamples(chunk.GetSamples()), samples);
    ASSERT_TRUE(chunk.GetPrecomputedStats().has_value());
    // 300 samples hold one whole block, hence 124 bytes; the other 44 samples have no statistics.
    EXPECT_EQ(chunk.GetPrecomputedStats()->Size(), 124u);

    // Chunk 0 carries 8 samples at byte 20 (here the builder's header bytes A0+i).
    const auto trigger = chunk.GetTriggerSamples();
    ASSERT_TRUE(trigger.has_value());
    // Bytes 20 and 21 are B4 and B5, read as little-endian B5B4. Sample 7 takes bytes 34 and 35,
    // so the trigger samples end at byte 36.
    EXPECT_EQ((*trigger)[0], static_cast<int16_t>(0xB5B4));
    EXPECT_EQ((*trigger)[7], static_cast<int16_t>(0xC3C2));
    chunk.mWaveformChunkIndex = 1;
    EXPECT_FALSE(chunk.GetTriggerSamples().has_value());

    // A chunk built from samples alone, shorter than the trigger bytes, has none.
    RawWaveformData shortChunk;
    shortChunk.mData = MakeSharedSpanList(std::vector<uint8_t>(10, 0));
    EXPECT_FALSE(shortChunk.GetTriggerSamples().has_value());
}

TEST(RawWaveformDataTest, CopiesShareThePacketBytes)
{
    std::optional<RawWaveformData> source = MakeChunk({.samples = {1, 2, 3, 4}});
    // A weak pointer watches the packet's owner without keeping it alive, so it expires only when
    // the last chunk sharing the bytes lets go.
    std::weak_ptr<const void> bytes = source->mData.Spans()[0].mOwner;
    RawWaveformData copy = *source;
    source.reset();
    EXPECT_FALSE(bytes.expired());
    EXPECT_EQ(ReadSamples(copy.GetSamples()), (std::vector<int16_t>{1, 2, 3, 4}));
    EXPECT_EQ(copy.GetTypeName(), "Zelkor::Graph::RawWaveformData");
    copy = RawWaveformData();
    EXPECT_TRUE(bytes.expired());
}

// A batch moves its chunks over: the publish path must not copy every chunk.
TEST(RawWaveformDataTest, BatchesMoveTheirChunks)
{
    static_assert(std::is_nothrow_move_constructible_v<VectorRawWaveformData>);
    static_assert(std::is_nothrow_move_assignable_v<VectorRawWaveformData>);
    VectorRawWaveformData batch;
    batch.mChunks.push_back(MakeChunk({.samples = {1, 2}}));
    batch.mChunks.push_back(MakeChunk({.samples = {3}}));
    // An unchanged array address after both moves proves that the chunk storage was handed over
    // and no chunk was copied.
    const RawWaveformData* chunks = batch.mChunks.data();
    VectorRawWaveformData moved(std::move(batch));
    EXPECT_EQ(moved.mChunks.data(), chunks);
    EXPECT_TRUE(batch.mChunks.empty());
    VectorRawWaveformData assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.mChunks.data(), chunks);
    EXPECT_EQ(assigned.GetTypeName(), "Zelkor::Graph::VectorRawWaveformData");
}

TEST(WaveformStatisticsTest, SizesFollowWholeBlocks)
{
    // The cases sit on both sides of a block boundary. 600 samples are 2 whole blocks, 248 bytes,
    // with 88 samples left over.
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {255, 0}, {256, 124}, {511, 124}, {600, 248}, {7680, 3720}};
    for (const auto& [samples, bytes] : cases)
        EXPECT_EQ(WaveformStatsBytes(samples), bytes) << samples;
}

TEST(WaveformStatisticsTest, EveryEntryIsTheMinMaxOfItsSamples)
{
    std::mt19937 rng(3);
    for (size_t n : {256, 600, 7680})
    {
        // The codes span the full int16 range, so a comparison that mishandles sign or the
        // extremes would show up.
        const auto samples = Testing::RandomCodes(n, rng, -32768, 32767);
        const uint32_t blocks = static_cast<uint32_t>(n / 256);
        std::vector<int16_t> pyramid(blocks * 62);
        ComputeWaveformStats(samples, pyramid);
        for (int level = 0; level < 5; ++level)
        {
            const uint64_t width = 16u << level;
            for (uint64_t a = 0; a < blocks * 256 / width; ++a)
            {
                // The expected value merges the covered samples one by one, independent of how the
                // pyramid builds higher levels from lower ones.
                AnalogStats expected;
                for (uint64_t i = a * width; i < (a + 1) * width; ++i)
                    expected.Merge(samples[i]);
                ASSERT_EQ(WaveformStatsEntry(pyramid, blocks, level, a), expected) << n << " L" << level << " e" << a;
            }
        }
    }
    // Two blocks: level-1 entry 2 sits at bytes 136 to 139 and covers samples 64 to 95.
    std::vector<int16_t> samples(512, 0);
    // Sample 70 falls in level-0 entry 4 and sample 95 in entry 5, so level-1 entry 2 has to merge
    // both. 95 is also the last sample it covers. The byte offset is 2 * 64 + 4 * 2 = 136, with
    // the minimum first.
    samples[70] = 99;
    samples[95] = -99;
    std::vector<int16_t> pyramid(124);
    ComputeWaveformStats(samples, pyramid);
    EXPECT_EQ(pyramid[136 / 2], -99);
    EXPECT_EQ(pyramid[138 / 2], 99);
}

}  // namespace
}  // namespace Zelkor::Testing
