#include "packed_data_collection/CollectionMemory.h"
#include "packed_data_collection/CountingVirtualMemory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// A block with data in two arenas; either start may be null (no data there, appended
// while that arena held no slab).
struct Block
{
    std::int64_t begin = 0;
    std::int64_t end = 0;
    const std::byte* first = nullptr;
    const std::byte* second = nullptr;
    std::int64_t EndKey() const { return end; }
};
using BlockMap = PackedTimeMap<std::int64_t, Block>;
using Memory = CollectionMemory<std::int64_t, Block, 2>;

constexpr std::uint64_t kBlockSlab = 4096;

struct CollectionMemoryFixture : ::testing::Test
{
    std::shared_ptr<CountingVirtualMemory> memory = std::make_shared<CountingVirtualMemory>();
    std::shared_ptr<Slab::Manager> manager = std::make_shared<Slab::Manager>(kBlockSlab, memory);
    BlockMap map{1024, manager};
    DequeArena first{manager};
    DequeArena second{manager};
    std::shared_ptr<MemoryCallbacks> listeners = std::make_shared<MemoryCallbacks>();
    std::vector<std::uint64_t> reports;
    RegistrationHandle handle = listeners->RegisterCallback([this](std::uint64_t bytes) { reports.push_back(bytes); });

    static Memory::Starts Starts(const Block& block) { return {block.first, block.second}; }
    Memory View() { return Memory(map, {&first, &second}, &Starts, *listeners); }

    // One whole slab of data in each arena per block, so every block has slabs of its own.
    Block Fill(bool withSecond = true)
    {
        Block block;
        block.first = first.Allocate(kBlockSlab);
        if (withSecond)
            block.second = second.Allocate(kBlockSlab);
        return block;
    }
};

TEST_F(CollectionMemoryFixture, UseCountsTheMapsRingsAndHeadersAndEveryArena)
{
    BlockMap::Writer writer = map.GetWriter();
    writer.PushBack(0, Block{0, 10});
    Fill();
    const std::uint64_t expected = map.CommittedIndexBytes() + map.HeaderArenaBytes() + 2 * kBlockSlab;
    EXPECT_EQ(View().Use(), expected);
    EXPECT_EQ(CollectionMemoryUse(map, std::array<const DequeArena*, 2>{&first, &second}), expected);
}

TEST_F(CollectionMemoryFixture, FrontReleaseFreesTheSlabsBeforeTheFirstKeptBlockAndReports)
{
    Fill();
    Fill();
    const Block kept = Fill();
    View().ReleaseBefore(&kept);
    EXPECT_EQ(first.SlabCount(), 1u);
    EXPECT_EQ(second.SlabCount(), 1u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), View().Use());
}

TEST_F(CollectionMemoryFixture, BackReleaseKeepsTheSlabOfTheFirstReleasedBlockAndFreesTheNewer)
{
    Fill();
    const Block released = Fill();
    Fill();
    View().ReleaseAfter(&released);
    EXPECT_EQ(first.SlabCount(), 2u);
    EXPECT_EQ(second.SlabCount(), 2u);
    EXPECT_EQ(reports.size(), 1u);
}

// A block without data in an arena that held no slab at its append: every slab there is
// newer than the block, so a front release keeps them all and a back release frees them all.
TEST_F(CollectionMemoryFixture, BlockWithoutDataInAnArenaFreesNothingBeforeItAndEverythingAfterIt)
{
    Fill(false);
    const Block withoutSecond = Fill(false);
    Fill();
    Fill();
    View().ReleaseBefore(&withoutSecond);
    EXPECT_EQ(first.SlabCount(), 3u);
    EXPECT_EQ(second.SlabCount(), 2u);
    View().ReleaseAfter(&withoutSecond);
    EXPECT_EQ(first.SlabCount(), 1u);
    EXPECT_EQ(second.SlabCount(), 0u);
}

TEST_F(CollectionMemoryFixture, NoBlockLeftFreesEverySlabOnEitherSide)
{
    for (const bool front : {true, false})
    {
        Fill();
        Fill();
        if (front)
            View().ReleaseBefore(nullptr);
        else
            View().ReleaseAfter(nullptr);
        EXPECT_EQ(first.SlabCount(), 0u) << front;
        EXPECT_EQ(second.SlabCount(), 0u) << front;
        EXPECT_EQ(reports.back(), View().Use()) << front;
    }
}

// Writers report from their destructors: a listener that throws must not end the process,
// and later reports still reach the listeners.
TEST_F(CollectionMemoryFixture, ReportFromADestructorSwallowsAFailingListener)
{
    listeners = std::make_shared<MemoryCallbacks>();
    reports.clear();
    auto failing = listeners->RegisterCallback([](std::uint64_t) { throw std::runtime_error("listener failed"); });
    EXPECT_THROW(View().Report(), std::runtime_error);
    EXPECT_NO_THROW(View().ReportNoThrow());
    failing = {};
    handle = listeners->RegisterCallback([this](std::uint64_t bytes) { reports.push_back(bytes); });
    View().ReportNoThrow();
    EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace Zelkor::Testing
