// CopyDigitalSpan: the copy shows, run by run, what the original shows over the span, at the
// same sample numbers and times, whatever the original's blocks, trims and gaps.
#include "kez/recorder/DigitalSpanCopy.h"

#include "digital_data/testing/CollectionTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing::DigitalSpanCopyTests {
namespace {

using Graph::DigitalDataCollection2;
using Graph::SampleInterval;

const Graph::SamplingConfiguration kSampling{2e6, Graph::GraphTime(1'700'000'000'000, 0.25)};

struct ChunkSpec
{
    BitState mInitial;
    std::vector<int64_t> mRuns;
    uint8_t mKind = 0;
};

// The original: chunks written from sample `mFirst` on, each a block of its own unless joined;
// optionally released at the front.
struct Source
{
    std::vector<ChunkSpec> mChunks;
    int64_t mFirst = 0;
    uint64_t mJoinLimit = 0;
    std::optional<int64_t> mReleaseBefore = std::nullopt;
};

void Fill(DigitalDataCollection2& collection, const Source& source)
{
    collection.SetSamplingConfiguration(kSampling);
    collection.JoinChunksUpTo(source.mJoinLimit);
    {
        auto writer = collection.GetWriter();
        writer.SetNextSampleNumber(source.mFirst);
        for (const ChunkSpec& chunk : source.mChunks)
            writer.PushBack(Chunk(chunk.mInitial, chunk.mRuns, chunk.mKind));
    }
    if (source.mReleaseBefore)
        collection.ReleaseBeforeThisSampleNumber(*source.mReleaseBefore);
}

// What a copy of `span` must show: the original's runs cut to the span, gaps as low runs,
// runs of one level in a row as one.
std::vector<WalkedRun> Expected(const std::vector<WalkedRun>& original, const SampleInterval& span)
{
    std::vector<WalkedRun> cut;
    for (const WalkedRun& run : original)
    {
        const int64_t begin = std::max(run.start, span.mBegin);
        const int64_t end = std::min(run.start + run.length, span.mEnd);
        if (begin < end)
            cut.push_back({begin, end - begin, run.gap ? L : run.level, false});
    }
    return Joined(cut);
}

int64_t Samples(const std::vector<int64_t>& runs)
{
    int64_t samples = 0;
    for (int64_t run : runs)
        samples += run;
    return samples;
}

// Many runs of one to a hundred samples, with a long one now and then (several run bytes).
std::vector<int64_t> ManyRuns(int64_t count)
{
    std::vector<int64_t> runs;
    for (int64_t i = 0; i < count; ++i)
        runs.push_back(i % 997 == 0 ? 1'000'000 + i : (i * 7919) % 100 + 1);
    return runs;
}

struct Case
{
    std::string mName;
    Source mSource;
    SampleInterval mSpan;
    // What the copy holds; none for no copy.
    std::optional<SampleInterval> mCopied;
};

std::vector<Case> Cases()
{
    constexpr int64_t kFar = std::numeric_limits<int64_t>::max() / 2;
    const Source oneBlock{{{H, {10, 20, 30, 40, 50}}}, 1000};
    // A block a chunk: [1000, 1035), [1035, 1060), [1060, 1091), [1091, 1120), as a chunk that
    // starts on the level the one before ends on lends its first run to it.
    const Source smallBlocks{{{H, {10, 10, 10}}, {H, {5, 25}}, {H, {30}}, {H, {1, 1, 28}}}, 1000};
    // A gap block between two chunks: its high run and the low runs around it become one low run.
    const Source gapHigh{{{H, {10, 20}}, {H, {30}, 1}, {L, {40, 50}}}, 0};
    const Source gapLow{{{H, {10, 20}}, {L, {30}, 2}, {L, {40, 50}}}, 0};
    const Source released{{{H, {10, 20, 30, 40, 50}}, {L, {60, 70}}}, 0, 0, 25};
    const Source many{{{L, ManyRuns(30'000)}, {H, ManyRuns(50'000)}, {H, ManyRuns(5)}}, -7, 65536};
    const int64_t manyEnd = -7 + Samples(ManyRuns(30'000)) + Samples(ManyRuns(50'000)) + Samples(ManyRuns(5));
    return {
        {"inside one block, mid-run at both ends", oneBlock, {1015, 1095}, SampleInterval{1015, 1095}},
        {"one sample", oneBlock, {1059, 1060}, SampleInterval{1059, 1060}},
        {"whole block, exactly", oneBlock, {1000, 1150}, SampleInterval{1000, 1150}},
        {"across small blocks", smallBlocks, {1003, 1117}, SampleInterval{1003, 1117}},
        {"from a block boundary to one", smallBlocks, {1035, 1091}, SampleInterval{1035, 1091}},
        {"past the stored end: cut", smallBlocks, {1050, kFar}, SampleInterval{1050, 1120}},
        {"before the stored data: cut", smallBlocks, {-kFar, 1004}, SampleInterval{1000, 1004}},
        {"wholly before the stored data", smallBlocks, {0, 1000}, std::nullopt},
        {"wholly after the stored data", smallBlocks, {1120, 2000}, std::nullopt},
        {"empty span", smallBlocks, {1050, 1050}, std::nullopt},
        {"a high gap block inside", gapHigh, {5, 140}, SampleInterval{5, 140}},
        {"a low gap block inside", gapLow, {5, 140}, SampleInterval{5, 140}},
        {"beginning in a gap block", gapHigh, {40, 100}, SampleInterval{40, 100}},
        {"released at the front, mid-run", released, {0, 200}, SampleInterval{25, 200}},
        {"released at the front, span after it", released, {100, 170}, SampleInterval{100, 170}},
        {"released part only", released, {0, 25}, std::nullopt},
        {"many runs, several chunks and blocks", many, {-3, kFar}, SampleInterval{-3, manyEnd}},
        {"many runs, mid-way", many, {123'456, 9'876'543}, SampleInterval{123'456, 9'876'543}},
    };
}

TEST(DigitalSpanCopy, ShowsTheOriginalsRunsOverTheSpan)
{
    for (const Case& c : Cases())
    {
        SCOPED_TRACE(c.mName);
        DigitalDataCollection2 original;
        Fill(original, c.mSource);
        const DigitalDataCollection2::Reader originalReader = original.GetReader();

        const auto copy = CopyDigitalSpan(original, c.mSpan);
        if (!c.mCopied)
        {
            EXPECT_TRUE(copy == nullptr);
            continue;
        }
        ASSERT_TRUE(copy != nullptr);
        const DigitalDataCollection2::Reader copied = copy->GetReader();
        EXPECT_EQ(copied.GetSampleInterval(), *c.mCopied);
        EXPECT_EQ(copied.GetGraphInterval(), Graph::ToGraphInterval(*c.mCopied, kSampling));
        EXPECT_EQ(copy->GetSamplingConfiguration(), kSampling);
        // Unjoined: the copy itself holds alternating runs.
        EXPECT_EQ(Walk(copied), Expected(Walk(originalReader), *c.mCopied));
    }
}

TEST(DigitalSpanCopy, ManyRunsFillSeveralBlocksOfTheCopy)
{
    DigitalDataCollection2 original;
    Fill(original, Source{{{L, ManyRuns(100'000)}}, 0, 65536});
    const auto copy = CopyDigitalSpan(original, {0, std::numeric_limits<int64_t>::max()});
    ASSERT_TRUE(copy != nullptr);
    // Bounded chunks, joined up to the recorder's block size: more than one block, not one a chunk.
    EXPECT_GT(copy->GetStoredBlockCount(), 1u);
    EXPECT_LT(copy->GetStoredBlockCount(), 100'000u / 4096);
    EXPECT_EQ(Walk(copy->GetReader()), Walk(original.GetReader()));
}

TEST(DigitalSpanCopy, NoCopyOfACollectionThatIsNotReady)
{
    DigitalDataCollection2 original;
    EXPECT_TRUE(CopyDigitalSpan(original, {0, 100}) == nullptr);
}

TEST(DigitalSpanCopy, CopiesWhileAnotherThreadWritesTheOriginal)
{
    DigitalDataCollection2 original;
    Fill(original, Source{{{H, ManyRuns(2000)}}, 0, 65536});
    const std::vector<WalkedRun> before = Walk(original.GetReader());
    const SampleInterval settled{500, original.GetReader().GetSampleInterval().mEnd - 500};

    std::atomic<bool> done{false};
    std::jthread writer([&] {
        for (int i = 0; i < 400; ++i)
            original.GetWriter().PushBack(Chunk(i % 2 == 0 ? H : L, ManyRuns(50)));
        done = true;
    });
    int copies = 0;
    while (!done || copies < 3)
    {
        ++copies;
        const auto head = CopyDigitalSpan(original, settled);
        // A span reaching into what is being written: whatever part the snapshot held.
        const auto tail = CopyDigitalSpan(original, {settled.mEnd, std::numeric_limits<int64_t>::max()});
        if (head == nullptr || tail == nullptr)
        {
            ADD_FAILURE() << "no copy";
            break;
        }
        EXPECT_EQ(Walk(head->GetReader()), Expected(before, settled));
        const auto tailReader = tail->GetReader();
        EXPECT_EQ(Walk(tailReader), Expected(Walk(original.GetReader()), tailReader.GetSampleInterval()));
    }
}

}  // namespace
}  // namespace Zelkor::Testing::DigitalSpanCopyTests
