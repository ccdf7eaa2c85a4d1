/*
 * Drives a digital collection through small fixed cases and pins the exact intervals, runs, block
 * indices, error texts and memory reports that come out. Chunks go through a writer into a pending
 * block, which a later chunk or a flush stores, and a reader walks the stored blocks and then the
 * pending one. Releases move the trims for new readers at once, while blocks that an older reader
 * covers are freed only after it is gone. The end of a writer or reader therefore has effects of
 * its own, and the cases place those ends with scopes and resets before they check.
 */
#include "digital_data/testing/CollectionTestSupport.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include "packed_data_collection/CountingVirtualMemory.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// Gives each test a collection that has its sampling configuration, on slabs of 4096 bytes, and
// records the memory reports. The manager outlives a collection replaced by Make.
struct CollectionFixture : ::testing::Test
{
    std::shared_ptr<Slab::Manager> manager = std::make_shared<Slab::Manager>(4096);
    std::optional<DigitalDataCollection2> collection;
    std::vector<std::uint64_t> reports;
    // Declared last so that it is destroyed first, before the reports its callback writes to and
    // the collection it was registered with.
    RegistrationHandle handle;

    void SetUp() override { Make(); }
    // Also called in the middle of a test to start again with an empty collection, since trims and
    // a closed back end cannot be undone.
    void Make(std::uint64_t capacity = DigitalDataCollection2::kDefaultMapCapacity)
    {
        // The old registration goes before the collection it belongs to, the same order as in
        // destruction.
        handle = RegistrationHandle();
        collection.reset();
        collection.emplace(DigitalDataCollection2::Configuration(manager), capacity);
        collection->SetSamplingConfiguration(TestSampling());
        handle = collection->RegisterMemoryCallback([this](std::uint64_t bytes) { reports.push_back(bytes); });
    }
    // The writer lives for one chunk only, so what happens at a writer's end, such as the memory
    // report, is done when this returns.
    void Push(const DigitalData& data)
    {
        auto writer = collection->GetWriter();
        writer.PushBack(data);
    }
    // Three blocks [0, 30), [30, 60), [60, 90) of runs 10 H/L/H, the next chunk starting low each time.
    void ThreeBlocks()
    {
        auto writer = collection->GetWriter();
        // The chunks start high, low and high, opposite to the run before them, so no runs merge.
        // Nine runs of 10 result, at 0, 10 and so on to 80, high at the even tens (0, 20, 40, 60,
        // 80).
        for (int i = 0; i < 3; ++i)
            writer.PushBack(Chunk(i % 2 ? L : H, {10, 10, 10}));
        // Without the flush the third chunk would stay pending and only two blocks would be
        // stored.
        writer.FlushPendingData();
    }
    std::uint64_t StoredBlocks()
    {
        return collection->GetReader().GetHeaderReader().End().Index() -
               collection->GetReader().GetHeaderReader().Begin().Index();
    }
};

// Follows one pending block through the ways a chunk can meet it: only lengthening its last run,
// starting at the other level, and joining the last run with more runs behind.
TEST_F(CollectionFixture, PendingRunGrowsAcrossChunksAndBlocksFollowChunkBoundaries)
{
    Push(Chunk(H, {10, 5, 7}));
    {
        auto reader = collection->GetReader();
        EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 22}));
        EXPECT_TRUE(reader.GetHeaderReader().Empty());
        EXPECT_EQ(Walk(reader), (std::vector<WalkedRun>{{0, 10, H}, {10, 5, L}, {15, 7, H}}));
    }
    Push(Chunk(H, {3}));  // lengthens the pending run only
    {
        auto reader = collection->GetReader();
        EXPECT_TRUE(reader.GetHeaderReader().Empty());
        EXPECT_EQ(reader.GetPendingData()->mLastRleSampleCount, 10);
        EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 25}));
    }
    Push(Chunk(L, {4, 2}));  // starts low: the pending block is stored
    {
        auto reader = collection->GetReader();
        ASSERT_FALSE(reader.GetHeaderReader().Empty());
        const auto& block = **reader.GetHeaderReader().Begin();
        EXPECT_EQ(block.mSampleInterval, (SampleInterval{0, 25}));
        // The last run is encoded with its grown length, 7 + 3 = 10, not as the two pieces that
        // were pushed.
        EXPECT_EQ(std::vector<std::uint8_t>(block.mRleData.begin(), block.mRleData.end()), EncodeRuns({10, 5, 10}));
        EXPECT_EQ(reader.GetPendingData()->mHeader.mSampleInterval.mBegin, 25);
    }
    // The 6 joins the pending 2 into a run of 8, which ends that block at 25 + 4 + 8 = 37. The
    // remaining runs 1 and 3 open a new pending block there.
    Push(Chunk(H, {6, 1, 3}));  // first run joins the pending high run of 2
    {
        auto reader = collection->GetReader();
        const auto& second = **(reader.GetHeaderReader().Begin() + 1);
        EXPECT_EQ(second.mSampleInterval, (SampleInterval{25, 37}));
        EXPECT_EQ(second.mInitialBitState, L);
        const auto& pending = *reader.GetPendingData();
        EXPECT_EQ(pending.mHeader.mInitialBitState, L) << "the level of the chunk's second run";
        // The header's interval leaves out the last run, because that one may still grow: it
        // covers the low sample at 37, while the high run of 3 from 38 to 41 lies behind it.
        EXPECT_EQ(pending.mHeader.mSampleInterval, (SampleInterval{37, 38}));
        EXPECT_EQ(Walk(reader),
                  (std::vector<WalkedRun>{
                      {0, 10, H}, {10, 5, L}, {15, 10, H}, {25, 4, L}, {29, 8, H}, {37, 1, L}, {38, 3, H}}));
    }
}

// Every chunk starts high after a low run, so without the joining limit each would push the
// pending block into the index. With it, chunks of 3 bytes gather until the next would pass 100.
TEST_F(CollectionFixture, JoinedChunksGrowThePendingBlockUpToTheLimit)
{
    collection->JoinChunksUpTo(100);
    // 40 chunks of a 70-sample high run (2 bytes) and a 5-sample low one: 120 bytes in all.
    std::vector<WalkedRun> expected;
    for (int i = 0; i < 40; ++i)
    {
        Push(Chunk(H, {70, 5}));
        expected.push_back({75 * i, 70, H});
        expected.push_back({75 * i + 70, 5, L});
    }
    auto reader = collection->GetReader();
    EXPECT_EQ(Walk(reader), expected);
    EXPECT_EQ(reader.GetHeaderReader().End().Index() - reader.GetHeaderReader().Begin().Index(), 1)
        << "one block of at most 100 bytes stored, the rest joined into the pending one";
    const auto& block = **reader.GetHeaderReader().Begin();
    EXPECT_LE(block.mRleData.size(), 100u);
    // The metadata must grow with the joined bytes: 99 bytes, for example, need 99 / 64 + 1 = 2
    // entries.
    EXPECT_EQ(block.mRleMetadata.size(), block.mRleData.size() / 64 + 1);
    const auto& pending = *reader.GetPendingData();
    // The pending block goes on exactly where the stored one ends, and 40 chunks of 75 samples end
    // at 3000.
    EXPECT_EQ(pending.mHeader.mSampleInterval.mBegin, block.mSampleInterval.mEnd);
    EXPECT_EQ(pending.EndSample(), 3000);
    // Covers both blocks and the edges of runs: 1500 = 20 * 75 starts a high run, 1570 is the
    // first low sample after it, and 2999 is the last sample of all.
    for (const std::int64_t sample : {0, 64, 2999, 1500, 1570})
    {
        const auto it = reader.FindEdge(sample);
        EXPECT_LE(it.mRunStart, sample);
        EXPECT_GT(it.mRunStart + it.mRunLength, sample);
        EXPECT_EQ(it.mBitState, sample % 75 < 70 ? H : L) << sample;
    }
}

TEST_F(CollectionFixture, GapChunksAreStoredAtOnceAndCounted)
{
    Push(Chunk(H, {5, 5}));
    // The pending run and both gaps are low, yet they do not join: the runs at 5, 10 and 30 stay
    // apart.
    Push(Chunk(L, {20}, 2));
    Push(Chunk(L, {7}, 1));
    Push(Chunk(H, {3, 3}));
    auto reader = collection->GetReader();
    // The middle value packs two counts, ten times the gap blocks before the run plus those of
    // kind 1. The run at 37 has one gap of each kind before it, which gives 2 * 10 + 1 = 21.
    std::vector<std::tuple<std::int64_t, std::int64_t, bool>> seen;  // start, kinds before, gap
    auto it = reader.EdgeBegin();
    do
        seen.emplace_back(it.mRunStart, it.GetKindBlocksBefore() * 10 + it.GetKind1BlocksBefore(), it.IsInGap());
    while (it.Advance());
    EXPECT_EQ(seen,
              (std::vector<std::tuple<std::int64_t, std::int64_t, bool>>{
                  {0, 0, false}, {5, 0, false}, {10, 0, true}, {30, 10, true}, {37, 21, false}, {40, 21, false}}));
    const auto& blocks = reader.GetHeaderReader();
    EXPECT_EQ((*(blocks.Begin() + 1))->mKind, 2);
    EXPECT_EQ((*(blocks.Begin() + 2))->mKind2BlocksBefore, 1);
}

// A flush with nothing pending does nothing, so the start number can still be set after the first
// one, and the second flush in a row adds no block.
TEST_F(CollectionFixture, FlushWithoutPendingAndStartNumber)
{
    {
        auto writer = collection->GetWriter();
        writer.FlushPendingData();
        writer.SetNextSampleNumber(1000);
        writer.PushBack(Chunk(L, {4, 4}));
        writer.FlushPendingData();
        writer.FlushPendingData();
    }
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{1000, 1008}));
    EXPECT_FALSE(reader.GetPendingData().has_value());
    // Nothing is pending now, but the stored block counts as data, so the start number can no
    // longer move.
    auto writer = collection->GetWriter();
    ZELKOR_EXPECT_DEATH(writer.SetNextSampleNumber(5), "Can only set start sample number when collection is empty");
}

TEST_F(CollectionFixture, ReleaseAfterInsideTheSecondBlockFreesTheThirdOnceNoReaderCoversIt)
{
    ThreeBlocks();
    // Taken before the release, so this snapshot covers the third block, [60, 90), and must keep
    // it walkable.
    auto old = std::make_optional(collection->GetReader());
    collection->ReleaseAfterThisSampleNumber(45);
    EXPECT_EQ(old->GetHeaderReader().End().Index(), 3);
    EXPECT_EQ(Walk(*old).back().start, 80) << "the old snapshot still walks the third block";
    auto reader = collection->GetReader();
    // Sample 45 itself is kept, so the interval ends at 46 and the high run [40, 50) shows 6
    // samples.
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 46}));
    EXPECT_EQ(Walk(reader).back(), (WalkedRun{40, 6, H}));
    old.reset();
    EXPECT_EQ(reader.GetHeaderReader().End().Index(), 2);
    auto writer = collection->GetWriter();
    try
    {
        writer.PushBack(Chunk(H, {1}));
        ADD_FAILURE() << "a collection released at the back took more data";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "cannot write to a collection once deletion has occurred from the end");
    }
}

// Sample 89 is the last of the 90, so the trim falls on the existing end and all three blocks
// stay.
TEST_F(CollectionFixture, ReleaseAfterTheLastSampleOnlyTrims)
{
    ThreeBlocks();
    collection->ReleaseAfterThisSampleNumber(89);
    // Nothing was freed, yet the collection is closed: samples behind the trim could never show.
    EXPECT_THROW(Push(Chunk(H, {5})), std::runtime_error);
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 90}));
    EXPECT_EQ(reader.GetHeaderReader().End().Index(), 3);
}

TEST_F(CollectionFixture, ReleaseAfterBelowTheDataKeepsTheFirstSample)
{
    ThreeBlocks();
    collection->ReleaseBeforeThisSampleNumber(5);
    // The sample lies below the left trim. The right trim stops one sample behind the left one, so
    // the result is [5, 6) rather than an empty or inverted interval, and the second and third
    // blocks are freed.
    collection->ReleaseAfterThisSampleNumber(-10);
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{5, 6}));
    EXPECT_EQ(reader.GetHeaderReader().End().Index(), 1);
    EXPECT_EQ(Walk(reader), (std::vector<WalkedRun>{{5, 1, H}}));
}

TEST_F(CollectionFixture, ReleaseBeforeCases)
{
    struct Case
    {
        const char* name;
        std::int64_t sample;
        bool pending;  // keep the last chunk pending
        SampleInterval expected;
        // An index, not a count: freeing blocks moves the first index up without renumbering the
        // rest. It is 3 when all three blocks are gone, and 2 in the pending case, where two were
        // stored and both freed.
        std::int64_t firstStoredIndex;
    };
    // A sample past the end is cut back to it, so 500 gives [90, 90) and later samples would still
    // show. One before the data leaves everything in place.
    const Case cases[] = {
        {"inside the second block", 45, false, {45, 90}, 1}, {"at the end", 90, false, {90, 90}, 3},
        {"past the end", 500, false, {90, 90}, 3},           {"inside the pending block", 70, true, {70, 90}, 2},
        {"before the data", -4, false, {0, 90}, 0},
    };
    for (const auto& c : cases)
    {
        Make();
        {
            auto writer = collection->GetWriter();
            for (int i = 0; i < 3; ++i)
                writer.PushBack(Chunk(i % 2 ? L : H, {10, 10, 10}));
            if (!c.pending)
                writer.FlushPendingData();
        }
        collection->ReleaseBeforeThisSampleNumber(c.sample);
        auto reader = collection->GetReader();
        EXPECT_EQ(reader.GetSampleInterval(), c.expected) << c.name;
        EXPECT_EQ(reader.GetHeaderReader().Begin().Index(), c.firstStoredIndex) << c.name;
        // An empty interval has no first or last run to look at, so there the two end iterators
        // are compared instead.
        if (c.expected.Length() > 0)
        {
            const auto runs = Walk(reader);
            EXPECT_EQ(runs.front().start, c.expected.mBegin) << c.name;
            EXPECT_EQ(runs.back().start + runs.back().length, c.expected.mEnd) << c.name;
        }
        else
        {
            EXPECT_EQ(reader.EdgeBegin(), reader.EdgeEnd()) << c.name;
        }
    }
}

// The recorder trims both ends to one span; when the two ends meet, the one sample stays.
TEST_F(CollectionFixture, TrimmingBothEndsToOneSampleKeepsIt)
{
    // Both releases keep the sample they name: the first leaves [0, 48), the second [47, 48).
    ThreeBlocks();
    collection->ReleaseAfterThisSampleNumber(47);
    collection->ReleaseBeforeThisSampleNumber(47);
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{47, 48}));
    EXPECT_EQ(Walk(reader), (std::vector<WalkedRun>{{47, 1, H}}));
}

TEST_F(CollectionFixture, ReleaseAfterJustBeforeABlockFreesThatBlock)
{
    // The third block is kept as long as its first sample, 60, is. The second call also shows that
    // the right trim may move further inwards after a first release.
    ThreeBlocks();
    collection->ReleaseAfterThisSampleNumber(60);  // trims inside the third block, frees nothing
    EXPECT_EQ(collection->GetReader().GetHeaderReader().End().Index(), 3);
    collection->ReleaseAfterThisSampleNumber(59);  // the third block starts at 60: it goes
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetHeaderReader().End().Index(), 2);
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 60}));
}

TEST_F(CollectionFixture, FrontReleaseWaitsForTheReaderThatCoversIt)
{
    ThreeBlocks();
    auto reader = std::make_optional(collection->GetReader());
    // Drops the reports from set-up and from the writer in ThreeBlocks, so that what follows comes
    // from the release alone.
    reports.clear();
    collection->ReleaseBeforeThisSampleNumber(65);
    EXPECT_TRUE(reports.empty()) << "nothing freed, nothing reported";
    EXPECT_EQ(Walk(*reader).front().start, 0);
    // The waiting release runs as the reader goes. It frees two blocks but reports once.
    reader.reset();
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(collection->GetReader().GetHeaderReader().Begin().Index(), 2);
}

TEST_F(CollectionFixture, WriterReportsMemoryUseWhenItEnds)
{
    // A writer that pushes nothing still reports once when it ends, which the first check needs an
    // empty list to show.
    reports.clear();
    {
        auto writer = collection->GetWriter();
    }
    ASSERT_EQ(reports.size(), 1u);
    ThreeBlocks();
    EXPECT_EQ(reports.back(), collection->GetMemoryUse());
    EXPECT_GT(reports.back(), 0u);
}

// Chunks from outside are checked before anything changes.
TEST_F(CollectionFixture, MalformedOrOversizedChunksAreRefusedWithoutChange)
{
    // The pending run is high, so a refused chunk that starts high could already have lengthened
    // it, and one that starts low could have stored the block. The comparison with this walk would
    // show either.
    Push(Chunk(H, {10, 5, 7}));
    const auto before = Walk(collection->GetReader());
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        BitState initial;
        const char* text;
    };
    std::vector<std::uint8_t> large(5000, 0x01);
    const Case cases[] = {
        {"run cut off",
         {0x03, 0x45},
         L,
         "Digital chunk refused: run data of 2 bytes ends inside the run that starts at offset 1"},
        {"cut off after a merged run",
         {0x03, 0x45},
         H,
         "Digital chunk refused: run data of 2 bytes ends inside the run that starts at offset 1"},
        {"literal byte",
         {0x03, 0x91},
         L,
         "Digital chunk refused: literal byte 0x91 at offset 1 where a run was expected"},
        {"larger than a slab", large, L, "Digital chunk refused: 5000 run bytes do not fit a slab of 4096 bytes"},
    };
    for (const auto& c : cases)
    {
        auto writer = collection->GetWriter();
        try
        {
            writer.PushBack(ChunkOfBytes(c.bytes, c.initial));
            ADD_FAILURE() << c.name;
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
    }
    EXPECT_EQ(Walk(collection->GetReader()), before);
    // The refused chunks used up no sample numbers: 10 + 5 + 7 = 22 samples were there, and these
    // 2 bring the end to 24.
    Push(Chunk(L, {2}));  // and the collection goes on
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{0, 24}));
}

// Neither a default chunk nor one without bytes may add a run of length zero. The last one starts
// low after a high run and still leaves no trace.
TEST_F(CollectionFixture, EmptyChunksAreIgnored)
{
    Push(Chunk(H, {4}));
    Push(DigitalData());
    Push(ChunkOfBytes({}, L));
    EXPECT_EQ(Walk(collection->GetReader()), (std::vector<WalkedRun>{{0, 4, H}}));
}

TEST_F(CollectionFixture, AppendAfterABackReleaseFailsAtOnce)
{
    ThreeBlocks();
    collection->ReleaseAfterThisSampleNumber(15);
    // Still open when the reader is taken below, so taking a reader does not wait for the writer
    // to end.
    auto writer = collection->GetWriter();
    EXPECT_THROW(writer.PushBack(Chunk(L, {3, 3})), std::runtime_error);
    EXPECT_FALSE(collection->GetReader().GetPendingData().has_value());
}

// A back release that only moves the right trim closes the collection as one that frees
// blocks does: otherwise later samples lie past the trim and a front release passes it.
TEST_F(CollectionFixture, BackReleaseThatOnlyTrimsClosesTheCollection)
{
    Push(Chunk(H, {10, 41}));
    collection->ReleaseAfterThisSampleNumber(50);
    {
        auto writer = collection->GetWriter();
        EXPECT_THROW(writer.PushBack(Chunk(L, {20, 29})), std::runtime_error);
    }
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{0, 51}));
    // The sample lies past both the data and the right trim; the interval must come out empty, not
    // with its begin behind its end.
    collection->ReleaseBeforeThisSampleNumber(70);
    EXPECT_EQ(collection->GetReader().GetSampleInterval().Length(), 0);
}

// Trims only move inwards: a front release on an emptied collection keeps the left trim.
TEST_F(CollectionFixture, FrontReleaseOnAnEmptiedCollectionKeepsTheLeftTrim)
{
    Push(Chunk(H, {10, 41}));
    Push(Chunk(L, {5}, 1));  // a gap block of 5
    // The data ends at 10 + 41 + 5 = 56, so the trim stops there and not at 100.
    collection->ReleaseBeforeThisSampleNumber(100);
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{56, 56}));
    collection->ReleaseBeforeThisSampleNumber(60);
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{56, 56}));
    // Had the trim followed the release to 60, the first four of these samples would be hidden.
    Push(Chunk(L, {20}));
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{56, 76}));
    EXPECT_EQ(Walk(reader), (std::vector<WalkedRun>{{56, 20, L}}));
}

TEST_F(CollectionFixture, ReaderIntervalsFollowTheTrims)
{
    Push(Chunk(H, {10, 5, 7}));
    collection->ReleaseBeforeThisSampleNumber(5);
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{5, 22}));
    // The trim cuts the run [0, 10), so the iterator starts at 5 and its length shrinks to the 5
    // samples left.
    auto begin = reader.EdgeBegin();
    EXPECT_EQ(begin.mRunStart, 5);
    EXPECT_EQ(begin.mRunLength, 5);

    Make();
    Push(Chunk(L, {40, 60}));
    collection->ReleaseAfterThisSampleNumber(9);
    auto trimmed = collection->GetReader();
    EXPECT_EQ(trimmed.GetSampleInterval(), (SampleInterval{0, 10}));
    // The first run is 40 long but only 10 samples are visible, so it is the last run. The failed
    // step leaves the iterator at the end, sample 10.
    auto it = trimmed.EdgeBegin();
    EXPECT_FALSE(it.Advance());
    EXPECT_EQ(it.mRunStart, 10);

    Make();
    auto empty = collection->GetReader();
    EXPECT_EQ(empty.GetSampleInterval(), (SampleInterval{0, 0}));
    auto first = empty.EdgeBegin();
    EXPECT_EQ(first, empty.EdgeEnd());
    EXPECT_FALSE(first.Advance());
}

TEST_F(CollectionFixture, FindEdgePlacesIteratorsAndLimitsStopWalks)
{
    ThreeBlocks();
    // The flush closed the high run at 80, so this high chunk starts a run of its own at 90, in
    // the pending block.
    Push(Chunk(H, {4, 6}));
    auto reader = collection->GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 100}));
    struct Case
    {
        std::int64_t sample;
        std::int64_t runStart;
        std::int64_t runLength;
        BitState level;
    };
    // The cases cover stored blocks, the pending one and both sides of the data. Samples 100 and
    // -1 are outside and give the end position, start 100 with length 0, whose level is not
    // compared.
    const Case cases[] = {
        {0, 0, 10, H},  {9, 0, 10, H},  {10, 10, 10, L},  {35, 30, 10, L},
        {90, 90, 4, H}, {95, 94, 6, L}, {100, 100, 0, L}, {-1, 100, 0, L},
    };
    for (const auto& c : cases)
    {
        const auto it = reader.FindEdge(c.sample);
        EXPECT_EQ(it.mRunStart, c.runStart) << c.sample;
        EXPECT_EQ(it.mRunLength, c.runLength) << c.sample;
        if (c.runLength > 0)
        {
            EXPECT_EQ(it.mBitState, c.level) << c.sample;
        }
    }
    auto last = reader.FindEdge(97);
    EXPECT_FALSE(last.Advance()) << "the pending run is the last one";

    auto walk = reader.FindEdge(12);
    // The limit stands on the run at 40, which holds sample 47. The walk still reaches that run,
    // and the next step fails without moving the iterator on.
    const auto limit = reader.FindEdge(47);
    std::vector<std::int64_t> starts{walk.mRunStart};
    while (walk.Advance(&limit))
        starts.push_back(walk.mRunStart);
    EXPECT_EQ(starts, (std::vector<std::int64_t>{10, 20, 30, 40}));
    EXPECT_EQ(walk.mRunStart, 40);
}

TEST_F(CollectionFixture, MovedReaderKeepsOneRegistration)
{
    ThreeBlocks();
    auto source = std::make_optional(collection->GetReader());
    auto target = std::make_optional(std::move(*source));
    // Destroying the moved-from reader must not give up the registration, or the release below
    // would free blocks that the target still walks.
    source.reset();
    collection->ReleaseBeforeThisSampleNumber(65);
    EXPECT_EQ(target->GetSampleInterval(), (SampleInterval{0, 90}));
    EXPECT_EQ(Walk(*target).size(), 9u);
    target.reset();
    EXPECT_EQ(collection->GetReader().GetHeaderReader().Begin().Index(), 2);
}

TEST_F(CollectionFixture, ReaderDestroyedOnTheWritersThreadDoesNotWait)
{
    ThreeBlocks();
    auto reader = std::make_optional(collection->GetReader());
    collection->ReleaseBeforeThisSampleNumber(65);
    {
        auto writer = collection->GetWriter();
        writer.PushBack(Chunk(H, {3}));
        reader.reset();  // would wait forever for the writer's own lock
    }
    // Checked after the writer's scope, when the release that waited for the reader has been
    // applied. The block with sample 65 is the first one left.
    EXPECT_EQ(collection->GetReader().GetHeaderReader().Begin().Index(), 2);
}

TEST_F(CollectionFixture, RawChunksAreStoredAsBlocksOfTheirOwn)
{
    Make();
    // Has no sampling configuration of its own, so it is not ready until the first raw chunk
    // brings one.
    DigitalDataCollection2 raw{DigitalDataCollection2::Configuration(manager)};
    EXPECT_FALSE(raw.IsReady());
    const auto bytes = EncodeRuns({3, 4, 5});
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(bytes);
    // Two bytes in front of the runs make the byte offset of 2 necessary. They go in before the
    // span is taken, because inserting may move the vector's storage.
    buffer->insert(buffer->begin(), {0xEE, 0xEE});
    RawDigitalData chunk;
    chunk.mRleBytes.PushBack(ByteSpan(buffer->data(), buffer->size()), buffer);
    chunk.mInitialBitState = H;
    chunk.mSamplingConfiguration = TestSampling();
    chunk.mSampleInterval = {100, 112};
    chunk.mRleByteOffset = 2;
    chunk.mRleByteCount = static_cast<std::uint16_t>(bytes.size());
    {
        auto writer = raw.GetWriter();
        writer.PushBack(chunk);
        // The same 12 samples of runs no longer match the interval, which now has 125 - 112 = 13.
        chunk.mSampleInterval = {112, 125};
        EXPECT_THROW(writer.PushBack(chunk), std::invalid_argument) << "12 samples of runs in an interval of 13";
    }
    EXPECT_TRUE(raw.IsReady());
    auto reader = raw.GetReader();
    EXPECT_EQ(Walk(reader), (std::vector<WalkedRun>{{100, 3, H}, {103, 4, L}, {107, 5, H}}));
    EXPECT_EQ(reader.FindEdge(105).mRunStart, 103);
}

// Each of the first five chunks after the first joins the pending run, which puts the block ends
// at 6, 10, 14 and 18 and leaves [18, 20) pending.
TEST_F(CollectionFixture, FullIndexRefusesTheBlockAndKeepsThePendingOne)
{
    Make(4);
    {
        auto writer = collection->GetWriter();
        for (int i = 0; i < 5; ++i)
            writer.PushBack(Chunk(i % 2 ? L : H, {2, 2}));  // four stored, one pending
        // This chunk starts high after a low run, so the pending block would need a fifth place in
        // an index of four. The refusal must lose neither that block nor its 4 stored neighbours.
        EXPECT_THROW(writer.PushBack(Chunk(H, {1, 1})), std::runtime_error);
    }
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{0, 20}));
    // Frees the blocks that end at 6 and 10, so the same chunk now finds room and extends the data
    // to 22.
    collection->ReleaseBeforeThisSampleNumber(12);
    Push(Chunk(H, {1, 1}));
    EXPECT_EQ(collection->GetReader().GetSampleInterval(), (SampleInterval{12, 22}));
}

}  // namespace
}  // namespace Zelkor::Testing
