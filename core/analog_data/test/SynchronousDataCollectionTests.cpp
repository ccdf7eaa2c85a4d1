/*
 * Tests how a collection of chunks, each covering a half-open sample interval, finds chunks by
 * sample number and applies trims given in samples. A left trim names the first sample to keep and
 * a right trim the last one. Both act on two levels: a new reader's sample interval is cut at the
 * exact sample, while storage gives up whole chunks only. Trims are also remembered and decide
 * whether later pushes are stored. Readers keep the interval they were taken with, so the tests
 * take a new one after each change they want to see.
 */
#include "analog_data/SynchronousDataCollection.h"
#include "analog_data/testing/CountingPageMemory.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// A chunk payload that only knows its length.
struct Run
{
    int64_t length = 0;
};

using Collection = SynchronousDataCollection<Run>;

std::shared_ptr<Collection> Make() { return std::make_shared<Collection>(Collection::Configuration{}); }

// Returns false when the collection does not store the chunk, either because it is empty or
// because a trim excludes it.
bool Push(Collection& c, int64_t begin, int64_t end)
{
    return c.PushBack({std::make_shared<const Run>(Run{end - begin}), {begin, end}});
}

// Gives index 0 samples [0, 100), index 1 [100, 250) and index 2 [250, 300), without gaps. The
// lengths differ, so a lookup that assumed equal chunks would fail.
std::shared_ptr<Collection> ThreeChunks()
{
    auto c = Make();
    Push(*c, 0, 100);
    Push(*c, 100, 250);
    Push(*c, 250, 300);
    return c;
}

TEST(SynchronousDataCollectionTest, FindIndexFindsTheChunkOfASample)
{
    auto c = ThreeChunks();
    auto r = c->GetReader();
    EXPECT_EQ(r.GetSampleInterval(), (SampleInterval{0, 300}));
    // Takes the first and last sample of each chunk, where an error of one in the search would
    // show.
    const std::pair<int64_t, uint64_t> cases[] = {{0, 0}, {99, 0}, {100, 1}, {249, 1}, {250, 2}, {299, 2}};
    for (const auto& [sample, index] : cases)
        EXPECT_EQ(r.FindIndex(sample), index) << sample;
    for (int64_t outside : {-1, 300, 1000})
    {
        // Written out instead of EXPECT_THROW so that the message can be compared too; a call that
        // returns is reported as a failure.
        try
        {
            r.FindIndex(outside);
            ADD_FAILURE() << outside;
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_STREQ(e.what(), "Provided SampleNumber is out of range for this Reader");
        }
    }
}

TEST(SynchronousDataCollectionTest, TrimsCutReadersAndReleaseWholeChunks)
{
    auto c = ThreeChunks();
    // Chunk 0 ends at 100 and goes. Chunk 1 contains sample 120 and stays whole, although new
    // readers see it only from 120 on.
    c->ReleaseBeforeThisSampleNumber(120);
    {
        auto r = c->GetReader();
        EXPECT_EQ(r.GetSampleInterval(), (SampleInterval{120, 300}));
        EXPECT_EQ(r.GetIndexInterval(), (IndexInterval{1, 3}));
    }
    c->ReleaseAfterThisSampleNumber(260);
    auto r = c->GetReader();
    EXPECT_EQ(r.GetSampleInterval(), (SampleInterval{120, 261}));
    EXPECT_EQ(r.GetIndexInterval(), (IndexInterval{1, 3}));
    EXPECT_EQ(c->GetState().mFirstIndex, 1u);
}

// A trim made while the collection is empty, the chunk pushed after it, and whether that push
// should be stored.
struct TrimCase
{
    const char* name;
    std::function<void(Collection&)> trim;
    SampleInterval chunk;
    bool stored;
};

TEST(SynchronousDataCollectionTest, TrimsOnAnEmptyCollectionDecideWhatIsStored)
{
    const TrimCase cases[] = {
        {"left trim rejects a chunk that ends at it",
         [](Collection& c) { c.ReleaseBeforeThisSampleNumber(50); },
         {0, 50},
         false},
        {"left trim keeps a chunk that reaches past it",
         [](Collection& c) { c.ReleaseBeforeThisSampleNumber(50); },
         {40, 90},
         true},
        {"right trim keeps a chunk that starts before it",
         [](Collection& c) { c.ReleaseAfterThisSampleNumber(260); },
         {250, 300},
         true},
        {"right trim keeps a chunk that starts at it",
         [](Collection& c) { c.ReleaseAfterThisSampleNumber(260); },
         {260, 300},
         true},
        {"right trim rejects a chunk after it",
         [](Collection& c) { c.ReleaseAfterThisSampleNumber(260); },
         {300, 350},
         false},
        {"an empty chunk", [](Collection&) {}, {10, 10}, false},
    };
    for (const auto& t : cases)
    {
        auto c = Make();
        t.trim(*c);
        EXPECT_EQ(Push(*c, t.chunk.mBegin, t.chunk.mEnd), t.stored) << t.name;
        // A rejected chunk must not use up an index, so the end stays at 0.
        EXPECT_EQ(c->GetState().mEndIndex, t.stored ? 1u : 0u) << t.name;
    }
}

// Trimming both ends to one sample R: the right trim first, then the left one at R, must
// leave sample R visible, and a right trim at R - 1 must free a chunk that starts at R.
TEST(SynchronousDataCollectionTest, TrimsThatMeetKeepTheSharedSample)
{
    {
        auto c = ThreeChunks();
        // Chunk 1 starts exactly at 100, so it is kept for that one sample, while chunk 2 is
        // released.
        c->ReleaseAfterThisSampleNumber(100);
        c->ReleaseBeforeThisSampleNumber(100);
        auto r = c->GetReader();
        EXPECT_EQ(r.GetSampleInterval(), (SampleInterval{100, 101}));
        EXPECT_EQ(r.GetIndexInterval(), (IndexInterval{1, 2}));
    }
    {
        auto c = ThreeChunks();
        // Ends exactly on the last sample of chunk 1, so chunk 2, which starts at 250, has nothing
        // left to show and goes.
        c->ReleaseAfterThisSampleNumber(249);
        EXPECT_EQ(c->GetState().mEndIndex, 2u);
        EXPECT_EQ(c->GetReader().GetSampleInterval(), (SampleInterval{0, 250}));
    }
    {
        // The left trim asked after the right one never passes it.
        auto c = ThreeChunks();
        c->ReleaseAfterThisSampleNumber(120);
        // Sample 200 lies past the last sample kept, so the left trim is pulled back to 120 and
        // one sample remains visible.
        c->ReleaseBeforeThisSampleNumber(200);
        EXPECT_EQ(c->GetFirstSampleToKeep(), 120);
        EXPECT_EQ(c->GetReader().GetSampleInterval(), (SampleInterval{120, 121}));
    }
}

// A right trim before the first stored sample keeps no chunk at all, including index 0,
// which an inclusive "newest index to keep" cannot express.
TEST(SynchronousDataCollectionTest, RightTrimBeforeEverythingKeepsNone)
{
    auto c = Make();
    Push(*c, 0, 100);
    Push(*c, 100, 200);
    c->ReleaseBeforeThisSampleNumber(10);
    // Chunk 0 contains sample 5, but the left trim at 10 already hides it. No sample is both at or
    // after 10 and at or before 5, so both chunks go.
    c->ReleaseAfterThisSampleNumber(5);
    auto r = c->GetReader();
    EXPECT_EQ(r.GetSampleInterval().Length(), 0);
    EXPECT_EQ(c->GetState().mEndIndex, c->GetState().mFirstIndex);
    EXPECT_FALSE(Push(*c, 200, 300));  // refused by the trim, not by an exception
}

TEST(SynchronousDataCollectionTest, ReadersKeepTheirSnapshot)
{
    auto c = ThreeChunks();
    auto before = c->GetReader();
    // Chunks 0 and 1 are no longer wanted, but the reader taken before still covers them, so chunk
    // 0 must stay readable and searchable through it.
    c->ReleaseBeforeThisSampleNumber(260);
    Push(*c, 300, 400);
    EXPECT_EQ(before.GetSampleInterval(), (SampleInterval{0, 300}));
    EXPECT_EQ(before[0].mData->length, 100);
    EXPECT_EQ(before.FindIndex(10), 0u);
    // A new reader sees both changes at once: the front cut at 260 and the chunk appended up to
    // 400.
    auto after = c->GetReader();
    EXPECT_EQ(after.GetSampleInterval(), (SampleInterval{260, 400}));
}

}  // namespace
}  // namespace Zelkor::Testing
