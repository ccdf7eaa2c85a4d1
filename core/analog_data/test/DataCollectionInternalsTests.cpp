/*
 * Tests the paged store that keeps elements by index, using a store type that combines
 * TrackedElement with CountingPageMemory. The tests push elements whose id equals their index, ask
 * for releases at the front or back, and compare up to three views: GetState for the index bounds,
 * the destruction log for which elements died and how often, and the page counters for when memory
 * came and went. A reader fixes its index interval when it is taken, and a release of elements it
 * covers waits until it is gone, so the inner blocks that end a reader or store before the next
 * check are part of the tests.
 */
#include "analog_data/DataCollectionInternals.h"
#include "analog_data/testing/CountingPageMemory.h"
#include "analog_data/testing/TrackedElement.h"
#include "zelkor_base/testing/ErrorText.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

using Store = Graph::Detail::DataCollectionInternals<TrackedElement, CountingPageMemory>;

class PagedStoreTest : public ::testing::Test
{
protected:
    void SetUp() override { CountingPageMemory::Reset(); }

    std::shared_ptr<Store> Make(Store::Configuration configuration = {})
    {
        return std::make_shared<Store>(std::move(configuration));
    }
    void Push(Store& store, uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i)
            PushOne(store);
    }
    // Reads mEndIndex just before the push, so the element stored at index n carries id n and the
    // log can be queried by store index.
    void PushOne(Store& store)
    {
        const uint64_t id = store.GetState().mEndIndex;
        store.PushBackInternal(TrackedElement(id, &mLog));
    }

    // Must have room for every id pushed through PushOne, the highest being 69,999: Record uses
    // at(), and an exception leaving an element's destructor would end the process. As a fixture
    // member it outlives the stores owned by the test bodies.
    DestructionLog mLog{200000};
};

TEST_F(PagedStoreTest, ConstructionMakesThreeTablesAndOnePage)
{
    {
        auto store = Make();
        EXPECT_EQ(CountingPageMemory::Counts(), (PageCounts{3, 0, 1, 0}));
    }
    // The block above dropped the only shared_ptr, so all three tables and the page, which never
    // held an element, must have been given back.
    EXPECT_EQ(CountingPageMemory::Counts(), (PageCounts{3, 3, 1, 1}));
}

TEST_F(PagedStoreTest, ReaderIdsCountUpAndEmptyReadersAreRegistered)
{
    int frees = 0;
    auto store = Make({.mFreeMemoryCallback = [&](const Store&) { ++frees; }});
    {
        auto r0 = store->GetReader();
        auto r1 = store->GetReader();
        EXPECT_EQ(r0.GetId(), 0u);
        EXPECT_EQ(r1.GetId(), 1u);
        EXPECT_EQ(r0.GetIndexInterval(), (IndexInterval{0, 0}));
        EXPECT_EQ(store->GetState().mReaderCount, 2u);
    }
    EXPECT_EQ(store->GetState().mReaderCount, 0u);
    // Both readers covered [0, 0), so they held nothing back and their end gives no cause to call
    // the free callback.
    EXPECT_EQ(frees, 0);
}

// The push that fills a page makes the next page then; the page tables follow the index
// bits, so index 65,535 is the last of page 0 and 65,536 the first of page 1.
TEST_F(PagedStoreTest, PageBoundaryPushes)
{
    auto store = Make();
    // Fills indices 0 to 65,534 and leaves one slot of page 0 open, so the next push is the one
    // that completes the page.
    Push(*store, 65535);
    EXPECT_EQ(CountingPageMemory::Counts().pagesMade, 1);
    PushOne(*store);  // index 65,535 fills page 0
    EXPECT_EQ(CountingPageMemory::Counts().pagesMade, 2);
    PushOne(*store);  // index 65,536 goes to the page made in advance
    EXPECT_EQ(CountingPageMemory::Counts().pagesMade, 2);

    auto reader = store->GetReader();
    EXPECT_EQ(reader[65535].mId, 65535u);
    EXPECT_EQ(reader[65536].mId, 65536u);
}

TEST_F(PagedStoreTest, FrontReleaseFreesWholePagesOnly)
{
    auto store = Make();
    Push(*store, 65536 + 10);
    // Destroys 65,535 elements, but index 65,535 still lives in the last slot of page 0, so the
    // page has to stay.
    store->ReleaseBeforeThisIndex(65535);
    EXPECT_EQ(CountingPageMemory::Counts().pagesFreed, 0);
    EXPECT_TRUE(mLog.AllEqual(0, 65535, 1));
    EXPECT_EQ(mLog.Count(65535), 0);
    // Moves the front by one more element, which empties page 0 and frees it, while the ten
    // elements on page 1 stay.
    store->ReleaseBeforeThisIndex(65536);
    EXPECT_EQ(CountingPageMemory::Counts().pagesFreed, 1);
    EXPECT_EQ(CountingPageMemory::Counts().tablesFreed, 0);
    EXPECT_EQ(store->GetState().mFirstIndex, 65536u);
    store.reset();
    EXPECT_TRUE(mLog.AllEqual(0, 65536 + 10, 1));
    const auto counts = CountingPageMemory::Counts();
    EXPECT_EQ(counts.pagesMade, counts.pagesFreed);
    EXPECT_EQ(counts.tablesMade, counts.tablesFreed);
}

// Releasing everything from the back right after a page was filled frees the page made
// in advance too, although none of its slots held an element.
TEST_F(PagedStoreTest, BackReleaseOfAFullPageFreesThePageMadeInAdvance)
{
    auto store = Make();
    Push(*store, 65536);
    EXPECT_EQ(CountingPageMemory::Counts().pagesMade, 2);
    store->ReleaseFromThisIndex(0);
    EXPECT_TRUE(mLog.AllEqual(0, 65536, 1));
    // Two of the three tables go together with the pages; the last one stays until the store
    // itself is destroyed, as the next check shows.
    EXPECT_EQ(CountingPageMemory::Counts(), (PageCounts{3, 2, 2, 2}));
    store.reset();
    EXPECT_EQ(CountingPageMemory::Counts(), (PageCounts{3, 3, 2, 2}));
}

TEST_F(PagedStoreTest, ReleaseWaitsForReadersThatCoverTheFront)
{
    auto store = Make();
    Push(*store, 200);
    {
        auto reader = store->GetReader();
        EXPECT_EQ(reader.GetIndexInterval(), (IndexInterval{0, 200}));
        // The request is only noted while the reader covers [0, 200): mFirstIndex stays 0 and
        // index 0 can still be read.
        store->ReleaseBeforeThisIndex(100);
        EXPECT_EQ(store->GetState().mFirstIndex, 0u);
        EXPECT_EQ(mLog.Count(0), 0);
        EXPECT_EQ(reader[0].mId, 0u);
        // A reader taken now starts at the request.
        EXPECT_EQ(store->GetReader().GetIndexInterval(), (IndexInterval{100, 200}));
    }
    // Nobody repeats the request here. The end of the last reader that covered the front carries
    // out the waiting release.
    EXPECT_EQ(store->GetState().mFirstIndex, 100u);
    EXPECT_TRUE(mLog.AllEqual(0, 100, 1));
    EXPECT_TRUE(mLog.AllEqual(100, 200, 0));
}

TEST_F(PagedStoreTest, ReleaseRequests)
{
    // One release scenario on a fresh store. The loop compares the first four values of expected;
    // mKeepEnd is exclusive, so ReleaseAfterThisIndex(9) gives 10, and cases without a back
    // request expect {}.
    struct Case
    {
        const char* name;
        uint64_t pushed;
        std::function<void(Store&)> release;
        Store::State expected;
    };
    const Case cases[] = {
        {"front without readers", 200, [](Store& s) { s.ReleaseBeforeThisIndex(100); }, {100, 200, 100, {}, 0}},
        {"front equal to the end frees all", 20, [](Store& s) { s.ReleaseBeforeThisIndex(20); }, {20, 20, 20, {}, 0}},
        {"front never moves back",
         20,
         [](Store& s) {
             s.ReleaseBeforeThisIndex(10);
             s.ReleaseBeforeThisIndex(5);
         },
         {10, 20, 10, {}, 0}},
        {"front stops at the newest kept",
         20,
         [](Store& s) {
             // Without the pin the first request would cut the end to 6, and index 10 would then
             // lie past the stored data, which is an error instead of a clamp. With it, the front
             // request is pulled back to 5, so exactly index 5 survives once the pin is gone.
             auto pin = s.GetReader();  // keeps index 10 stored while both requests are made
             s.ReleaseAfterThisIndex(5);
             s.ReleaseBeforeThisIndex(10);
         },
         {5, 6, 5, 6, 0}},
        {"back", 20, [](Store& s) { s.ReleaseAfterThisIndex(9); }, {0, 10, 0, 10, 0}},
        {"back never moves out",
         20,
         [](Store& s) {
             s.ReleaseAfterThisIndex(9);
             s.ReleaseAfterThisIndex(15);
         },
         {0, 10, 0, 10, 0}},
        {"back beyond the end keeps all", 20, [](Store& s) { s.ReleaseAfterThisIndex(30); }, {0, 20, 0, 31, 0}},
        {"back keeping none", 20, [](Store& s) { s.ReleaseFromThisIndex(0); }, {0, 0, 0, 0, 0}},
        {"back below the front",
         200,
         [](Store& s) {
             s.ReleaseBeforeThisIndex(150);
             // Asks to keep only indices below 50 when the front is already at 150. The end stops
             // at the front instead of passing it, which leaves an empty store at 150 with
             // mKeepEnd 50.
             s.ReleaseAfterThisIndex(49);
         },
         {150, 150, 150, 50, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A log per case starts the counts at zero, since ids repeat from case to case. It is
        // declared before the store so that it outlives the elements that write to it.
        DestructionLog log(1000);
        auto store = Make();
        for (uint64_t i = 0; i < c.pushed; ++i)
            store->PushBackInternal(TrackedElement(i, &log));
        c.release(*store);
        const auto state = store->GetState();
        EXPECT_EQ(state.mFirstIndex, c.expected.mFirstIndex);
        EXPECT_EQ(state.mEndIndex, c.expected.mEndIndex);
        EXPECT_EQ(state.mOldestIndexToKeep, c.expected.mOldestIndexToKeep);
        EXPECT_EQ(state.mKeepEnd, c.expected.mKeepEnd);
        // The three ranges together cover every pushed id: released at the front, still stored,
        // released at the back. For the "back" case these are [0, 0), [0, 10) and [10, 20).
        EXPECT_TRUE(log.AllEqual(0, state.mFirstIndex, 1));
        EXPECT_TRUE(log.AllEqual(state.mFirstIndex, state.mEndIndex, 0));
        EXPECT_TRUE(log.AllEqual(state.mEndIndex, c.pushed, 1));
        store.reset();
        EXPECT_TRUE(log.AllEqual(0, c.pushed, 1));
    }
}

// Front and back requests that overlap, with a reader holding everything until both are
// in: each element is still destroyed exactly once.
TEST_F(PagedStoreTest, OverlappingFreesDestroyEachElementOnce)
{
    auto store = Make();
    Push(*store, 70000);
    {
        auto reader = store->GetReader();
        store->ReleaseBeforeThisIndex(66000);
        // The front request covers [0, 66000) and this one everything from index 11, so 11 to
        // 65,999 are claimed twice and no element is left to keep.
        store->ReleaseAfterThisIndex(10);
        EXPECT_TRUE(mLog.AllEqual(0, 70000, 0));
    }
    EXPECT_TRUE(mLog.AllEqual(0, 70000, 1));
    store.reset();
    EXPECT_TRUE(mLog.AllEqual(0, 70000, 1));
    const auto counts = CountingPageMemory::Counts();
    EXPECT_EQ(counts.pagesMade, counts.pagesFreed);
    EXPECT_EQ(counts.tablesMade, counts.tablesFreed);
}

TEST_F(PagedStoreTest, PushAfterABackRelease)
{
    auto store = Make();
    Push(*store, 20);
    store->ReleaseAfterThisIndex(9);
    // The refused element still dies as a live temporary and records id 10 a second time, so this
    // test makes no claims about mLog.
    EXPECT_EQ(ErrorText([&] { PushOne(*store); }), "Cannot push beyond the newest index to keep");
    EXPECT_EQ(store->GetState().mEndIndex, 10u);
    EXPECT_EQ(store->GetReader().GetIndexInterval(), (IndexInterval{0, 10}));

    // A back request beyond the end lets pushes continue up to it.
    auto other = Make();
    Push(*other, 5);
    // Sets the exclusive limit to 7 while the end is 5, so indices 5 and 6 still fit and the third
    // push throws.
    other->ReleaseAfterThisIndex(6);
    Push(*other, 2);
    EXPECT_THROW(PushOne(*other), std::runtime_error);
}

TEST_F(PagedStoreTest, Errors)
{
    auto store = Make();
    Push(*store, 20);
    EXPECT_EQ(ErrorText([&] { store->ReleaseBeforeThisIndex(21); }), "attempted to release data we do not have");
    EXPECT_EQ(ErrorText([&] { store->UnregisterReader(99); }), "UnregisterReader was called with an unknown id");

    auto reader = store->GetReader();
    // The new element gets index 20, which exists in the store but lies outside the reader's [0,
    // 20), so reading it must fail.
    Push(*store, 1);
    EXPECT_EQ(ErrorText([&] { (void)reader[20]; }),
              "Attempt to call DataCollection::Reader::operator[] with out of bounds index");
    EXPECT_EQ(reader[19].mId, 19u);
    store->ReleaseBeforeThisIndex(5);
    auto later = store->GetReader();
    // Index 4 is still stored, because the first reader covers it, yet a reader taken after the
    // request starts at 5 and refuses it.
    EXPECT_THROW((void)later[4], std::out_of_range);

    // Readers do not keep the store alive. Both are still in scope here, so they also have to cope
    // with being destroyed after it.
    store.reset();
    EXPECT_EQ(ErrorText([&] { (void)reader[0]; }),
              "Attempted to use Reader when its data collection has been destroyed.");
}

TEST_F(PagedStoreTest, MovedReaderUnregistersOnce)
{
    auto store = Make();
    Push(*store, 3);
    auto a = store->GetReader();
    auto b = std::move(a);
    EXPECT_EQ(store->GetState().mReaderCount, 1u);
    Store::Reader c;
    c = std::move(b);
    EXPECT_EQ(store->GetState().mReaderCount, 1u);
    // The new reader registers as id 1 before the assignment gives up id 0, so the count must come
    // back to 1.
    c = store->GetReader();
    EXPECT_EQ(store->GetState().mReaderCount, 1u);
    EXPECT_EQ(c.GetId(), 1u);
}

TEST_F(PagedStoreTest, MemoryCallbacksBalance)
{
    int64_t total = 0;
    // The size function has to give the same answer when an element is freed as when it was
    // pushed, or the total would not return to 0. Ids 0 to 29 add up to 10 * (1 + 2 + 3) = 60.
    auto store = Make({.mMemoryChangedCallback = [&](int64_t delta) { total += delta; },
                       .mElementMemorySize = [](const TrackedElement& e) { return int64_t(e.mId % 3 + 1); }});
    Push(*store, 30);
    int64_t expected = 0;
    for (int i = 0; i < 30; ++i)
        expected += i % 3 + 1;
    EXPECT_EQ(total, expected);
    store->ReleaseBeforeThisIndex(3);  // sizes 1 + 2 + 3
    EXPECT_EQ(total, expected - 6);
    store->ReleaseAfterThisIndex(26);  // ids 27, 28, 29: 1 + 2 + 3
    EXPECT_EQ(total, expected - 12);
    store.reset();
    EXPECT_EQ(total, 0);
}

TEST_F(PagedStoreTest, DeferredFreeingWaitsForTheOwner)
{
    int calls = 0;
    auto store = Make({.mFreeMemoryCallback = [&](const Store&) { ++calls; }});
    Push(*store, 10);
    // With a free callback set, a release only notifies the owner; the elements stay until
    // FreeUnusedMemory is called.
    store->ReleaseBeforeThisIndex(4);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store->GetState().mFirstIndex, 0u);
    store->FreeUnusedMemory();
    EXPECT_EQ(store->GetState().mFirstIndex, 4u);
    EXPECT_TRUE(mLog.AllEqual(0, 4, 1));
    {
        auto reader = store->GetReader();
        store->ReleaseAfterThisIndex(5);
    }
    EXPECT_EQ(calls, 3);  // the release, then the reader that covered released elements
}

}  // namespace
}  // namespace Zelkor::Testing
