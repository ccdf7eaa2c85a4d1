/*
 * Tests a map of time blocks whose index is a ring and whose headers lie in slabs, shared between
 * writers and readers that each hold a snapshot. A writer's appends become visible when it
 * publishes or ends, and its releases at either end take effect in storage once no registered
 * reader covers the released part. Whichever goes last, reader or writer, applies what has waited.
 * That is why many tests put writers in a scope of their own or in an optional: the moment they
 * end is part of the test.
 */
#include "packed_data_collection/CountingVirtualMemory.h"
#include "packed_data_collection/PackedTimeMap.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// A block whose end is exclusive for the searches: key 10 belongs to the block from 10 to 20, not
// to the one from 0 to 10.
struct Header
{
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t payload = 0;
    std::int64_t EndKey() const { return end; }
};
using Map = PackedTimeMap<std::int64_t, Header>;

// Ten headers of 24 bytes per slab, so releases return slabs early.
constexpr std::uint64_t kHeaderSlab = 240;

struct MapFixture : ::testing::Test
{
    std::shared_ptr<CountingVirtualMemory> memory = std::make_shared<CountingVirtualMemory>();
    std::shared_ptr<Slab::Manager> manager = std::make_shared<Slab::Manager>(kHeaderSlab, memory);
    // Optional so that Make can replace the map from SetUp by one of another capacity; emplace
    // destroys the old one first.
    std::optional<Map> map;
    std::vector<Header*> released;  // what the hooks were given, null included
    std::vector<bool> releasedAtFront;

    void Make(std::uint64_t capacity = 1 << 20)
    {
        map.emplace(capacity, manager);
        map->SetReleaseHooks(
            [this](Header* h) {
                released.push_back(h);
                releasedAtFront.push_back(true);
            },
            [this](Header* h) {
                released.push_back(h);
                releasedAtFront.push_back(false);
            });
    }
    void SetUp() override { Make(); }

    // Appends blocks [start, start + length) back to back, `count` of them.
    static void Append(Map::Writer& writer, std::int64_t& start, int count, std::int64_t length = 10)
    {
        // The start is advanced in the caller's variable, so the next call continues where this
        // one stopped and the keys keep rising.
        for (int i = 0; i < count; ++i, start += length)
            writer.PushBack(start, Header{start, start + length, start});
    }
    Map::Reader Reader()
    {
        // GetReader needs a function it can call, as an empty std::function makes it throw, so one
        // that does nothing is passed.
        return map->GetReader([](const Map::Reader&) {});
    }
    static std::vector<std::int64_t> Keys(const Map::Reader& reader)
    {
        std::vector<std::int64_t> keys;
        for (auto it = reader.Begin(); it != reader.End(); ++it)
        {
            // Checks on the way that the key the map holds for an entry agrees with the begin in
            // its header.
            EXPECT_EQ(reader.KeyAt(it), it->begin);
            keys.push_back(it->begin);
        }
        return keys;
    }
};

TEST_F(MapFixture, ReadersSeeOnlyWhatWasPublishedBeforeThem)
{
    std::int64_t start = 0;
    auto writer = std::make_optional(map->GetWriter());
    Append(*writer, start, 3);
    // Three entries are appended but not yet published, so this snapshot is empty.
    auto during = Reader();
    EXPECT_TRUE(Keys(during).empty());
    writer->Publish();
    auto published = Reader();
    EXPECT_EQ(Keys(published), (std::vector<std::int64_t>{0, 10, 20}));
    Append(*writer, start, 1);
    // The writer's end publishes the fourth entry without a call to Publish.
    writer.reset();
    EXPECT_EQ(Keys(published).size(), 3u) << "a snapshot never grows";
    EXPECT_EQ(Keys(Reader()).size(), 4u);
}

TEST_F(MapFixture, FrontReleaseWaitsForTheReaderThatCoversTheFront)
{
    std::int64_t start = 0;
    {
        auto writer = map->GetWriter();
        Append(writer, start, 25);  // three header slabs
    }
    auto reader = std::make_optional(Reader());
    {
        auto writer = map->GetWriter();
        writer.ReleaseBeforeWithoutLock(reader->FindContaining(215));  // entry 21, in the third slab
    }
    // The release is recorded, but the reader's snapshot starts at entry 0, so nothing is freed
    // and no hook runs.
    EXPECT_EQ(map->StoredBeginIndex(), 0u);
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(map->HeaderArenaBytes(), 3 * kHeaderSlab);

    // The reader's end applies the release. The front hook gets the first kept header, entry 21
    // with begin 210, and the two slabs with entries 0 to 19 go back.
    reader.reset();
    EXPECT_EQ(map->StoredBeginIndex(), 21u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(releasedAtFront[0]);
    EXPECT_EQ(released[0]->begin, 210);
    EXPECT_EQ(map->HeaderArenaBytes(), kHeaderSlab);
    EXPECT_EQ(Keys(Reader()).front(), 210);
}

TEST_F(MapFixture, ReleasesGoOnlyAsFarAsTheOldestBeginAndTheFarthestEnd)
{
    std::int64_t start = 0;
    {
        auto writer = map->GetWriter();
        Append(writer, start, 10);
    }
    auto old = std::make_optional(Reader());  // [0, 10)
    {
        auto writer = map->GetWriter();
        writer.ReleaseBeforeWithoutLock(old->FindContaining(40));
    }
    auto newer = std::make_optional(Reader());  // [4, 10)
    EXPECT_EQ(Keys(*newer).front(), 40);
    {
        auto writer = map->GetWriter();
        writer.ReleaseBeforeWithoutLock(newer->FindContaining(80));
        // The two releases ask for [8, 9). The stored begin may move up only to the smallest begin
        // of a live reader, first 0 and then 4, and the stored end stays at 10 until both readers
        // are gone.
        writer.ReleaseAtAndAfterWithoutLock(newer->FindContaining(90));
    }
    EXPECT_EQ(map->StoredBeginIndex(), 0u);
    EXPECT_EQ(map->StoredEndIndex(), 10u);
    old.reset();
    EXPECT_EQ(map->StoredBeginIndex(), 4u) << "the newer reader still starts at entry 4";
    EXPECT_EQ(map->StoredEndIndex(), 10u);
    newer.reset();
    EXPECT_EQ(map->StoredBeginIndex(), 8u);
    EXPECT_EQ(map->StoredEndIndex(), 9u);
    EXPECT_EQ(Keys(Reader()), (std::vector<std::int64_t>{80}));
}

TEST_F(MapFixture, ReleasingEverythingAtTheFrontReturnsAllHeaderSlabs)
{
    std::int64_t start = 0;
    auto writer = std::make_optional(map->GetWriter());
    Append(*writer, start, 15);
    // Published first so that the reader's End lies behind all 15 entries.
    writer->Publish();
    {
        // Scoped so that the reader is gone before the writer ends; otherwise it would hold the
        // release up.
        auto reader = Reader();
        writer->ReleaseBeforeWithoutLock(reader.End());
    }
    writer.reset();
    EXPECT_EQ(map->StoredBeginIndex(), 15u);
    ASSERT_EQ(released.size(), 1u);
    // No block is kept, so the hook gets null, and both header slabs go back to the manager.
    EXPECT_EQ(released[0], nullptr);
    EXPECT_EQ(map->HeaderArenaBytes(), 0u);
    EXPECT_EQ(manager->AllocatedBytes(), 0u);
    // The map stays writable after a front release.
    auto again = map->GetWriter();
    Append(again, start, 1);
}

TEST_F(MapFixture, ReleasingAtTheBackFromTheFirstEntryEmptiesTheMapAndRefusesLaterAppends)
{
    std::int64_t start = 0;
    {
        auto writer = map->GetWriter();
        Append(writer, start, 25);
    }
    {
        auto writer = map->GetWriter();
        // The writer's Begin is entry 0, so the stored end falls to 0, whereas a front release of
        // everything moves the begin up to the end.
        writer.ReleaseAtAndAfterWithoutLock(writer.Begin());
    }
    EXPECT_EQ(map->StoredEndIndex(), 0u);
    EXPECT_TRUE(Keys(Reader()).empty());
    ASSERT_EQ(released.size(), 1u);
    EXPECT_FALSE(releasedAtFront[0]);
    EXPECT_EQ(map->HeaderArenaBytes(), kHeaderSlab) << "the slab of the first header stays, closed";
    auto writer = map->GetWriter();
    try
    {
        // In the empty map key 0 would be in order again, yet the append is refused because of the
        // earlier release at the back.
        writer.PushBack(0, Header{0, 1, 0});
        ADD_FAILURE();
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "cannot write to a collection once deletion has occurred from the end");
    }
}

TEST_F(MapFixture, BackReleaseHeldUpByAReaderStaysReleasedAcrossLaterWriters)
{
    std::int64_t start = 0;
    {
        auto writer = map->GetWriter();
        Append(writer, start, 6);
    }
    auto pinning = std::make_optional(Reader());
    {
        auto writer = map->GetWriter();
        // Key 20 lies in entry 2. New readers end there at once, while the stored entries stay for
        // the pinning reader.
        writer.ReleaseAtAndAfterWithoutLock(pinning->FindContaining(20));
    }
    EXPECT_EQ(Keys(Reader()), (std::vector<std::int64_t>{0, 10}));
    {
        auto writer = map->GetWriter();  // a later writer, e.g. of a front release
        // The new writer must start from the shortened end 2, not from the stored end 6; releasing
        // before entry 1 then leaves just the block at 10.
        writer.ReleaseBeforeWithoutLock(writer.Begin() + 1);
    }
    EXPECT_EQ(Keys(Reader()), (std::vector<std::int64_t>{10})) << "the released back must not come back";
    pinning.reset();
    EXPECT_EQ(map->StoredBeginIndex(), 1u);
    EXPECT_EQ(map->StoredEndIndex(), 2u);
}

TEST_F(MapFixture, SearchesFindTheEntriesAroundAKey)
{
    {
        auto writer = map->GetWriter();
        for (auto [b, e] : {std::pair{0, 10}, {10, 20}, {30, 40}, {40, 45}})
            writer.PushBack(b, Header{b, e, 0});
    }
    auto reader = Reader();
    auto index = [&](Map::Iterator it) { return it == reader.End() ? -1 : it.Index(); };
    struct Case
    {
        std::int64_t key;
        std::int64_t containing, lowerBound, upperBound;
    };
    // The lower bound is the first entry that ends after the key, the upper bound the first that
    // begins at or after it. Key 19 gives 1 and 2, and key 25, in the gap between 20 and 30, lies
    // in no block and gives 2 for both.
    const Case cases[] = {
        {-5, -1, 0, 0}, {0, 0, 0, 0},  {9, 0, 0, 1},   {10, 1, 1, 1},    {19, 1, 1, 2},
        {25, -1, 2, 2}, {30, 2, 2, 2}, {44, 3, 3, -1}, {45, -1, -1, -1}, {100, -1, -1, -1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(index(reader.FindContaining(c.key)), c.containing) << c.key;
        EXPECT_EQ(index(reader.FindIntersectingLowerBound(c.key)), c.lowerBound) << c.key;
        EXPECT_EQ(index(reader.FindIntersectingUpperBound(c.key)), c.upperBound) << c.key;
    }
}

TEST_F(MapFixture, SearchesWorkAcrossTheWrapOfASmallRing)
{
    Make(8);
    std::int64_t start = 0;
    for (int round = 0; round < 5; ++round)
    {
        {
            auto writer = map->GetWriter();
            Append(writer, start, 5);
        }
        auto reader = Reader();
        for (std::int64_t key = reader.Begin()->begin; key < start; ++key)
        {
            const auto it = reader.FindContaining(key);
            ASSERT_NE(it, reader.End());
            // Integer division finds the block's begin: key 37 gives 30.
            ASSERT_EQ(it->begin, key / 10 * 10);
        }
        // Declared after the reader, so it ends first; its release then waits and is applied when
        // the reader goes.
        auto writer = map->GetWriter();
        // Keeps the last two blocks, so a later round holds 2 + 5 = 7 entries in the 8 slots. Five
        // rounds append 25 entries and pass the end of the ring several times.
        writer.ReleaseBeforeWithoutLock(reader.FindContaining(start - 20));
    }
    EXPECT_EQ(map->StoredEndIndex() - map->StoredBeginIndex(), 2u);
    EXPECT_GT(map->StoredEndIndex(), 8u);
}

TEST_F(MapFixture, FullIndexRefusesTheEntryAndStaysUnchanged)
{
    Make(4);
    std::int64_t start = 0;
    auto writer = map->GetWriter();
    Append(writer, start, 4);
    const auto arenaBytes = map->HeaderArenaBytes();
    // The writer's own end must stay at 4 as well, or its next publish would show readers an entry
    // that was never stored.
    EXPECT_THROW(writer.PushBack(40, Header{40, 50, 0}), std::runtime_error);
    EXPECT_EQ(map->StoredEndIndex(), 4u);
    EXPECT_EQ(writer.EndIndex(), 4u);
    EXPECT_EQ(map->HeaderArenaBytes(), arenaBytes);
}

TEST_F(MapFixture, MovedReaderKeepsOneRegistration)
{
    std::int64_t start = 0;
    {
        auto writer = map->GetWriter();
        Append(writer, start, 3);
    }
    auto source = std::make_optional(Reader());
    // The move hands the registration over, so destroying the emptied source must not remove it.
    auto target = std::make_optional(std::move(*source));
    source.reset();
    EXPECT_EQ(map->RegisteredReaderCount(), 1u);
    {
        auto writer = map->GetWriter();
        writer.ReleaseBeforeWithoutLock(target->End());
    }
    EXPECT_EQ(map->StoredBeginIndex(), 0u);

    auto other = Reader();
    *target = std::move(other);  // the old registration goes; its release waits for a pass
    EXPECT_EQ(map->RegisteredReaderCount(), 1u);
    // The end of the last reader runs the pass that applies the waiting release of all three
    // entries.
    target.reset();
    EXPECT_EQ(map->StoredBeginIndex(), 3u);
}

TEST_F(MapFixture, ReaderFunctionThatThrowsLeavesNoRegistration)
{
    // A registration left behind by the throw would belong to no reader and hold up later
    // releases.
    EXPECT_THROW(map->GetReader([](const Map::Reader&) { throw std::logic_error("no"); }), std::logic_error);
    EXPECT_EQ(map->RegisteredReaderCount(), 0u);
    EXPECT_THROW(map->GetReader(std::function<void(const Map::Reader&)>{}), std::bad_function_call);
    EXPECT_EQ(map->RegisteredReaderCount(), 0u);
}

TEST_F(MapFixture, ReaderDestroyedWhileAWriterLivesDoesNotWaitForIt)
{
    std::int64_t start = 0;
    {
        auto writer = map->GetWriter();
        Append(writer, start, 5);
    }
    auto reader = std::make_optional(Reader());
    auto writer = std::make_optional(map->GetWriter());
    writer->ReleaseBeforeWithoutLock(reader->FindContaining(30));
    // On the writer's own thread, and on another one: neither may block.
    reader.reset();
    auto other = Reader();
    // The writer ends only after this join, so the test would hang here if the reader's end waited
    // for it.
    std::thread([&other] { auto gone = std::move(other); }).join();
    // No reader is left, but the release belongs to a writer that has not ended yet.
    EXPECT_EQ(map->StoredBeginIndex(), 0u);
    writer.reset();
    EXPECT_EQ(map->StoredBeginIndex(), 3u) << "the writer's end applies what waited";
}

}  // namespace
}  // namespace Zelkor::Testing
