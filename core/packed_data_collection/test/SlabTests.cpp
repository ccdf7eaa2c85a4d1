/*
 * Tests how slabs of committed memory pass between a manager, which pools returned slabs, and the
 * arenas that cut blocks out of them. A slab counts as allocated from Allocate until Return;
 * returning suspends it, which resets its pages, and a later Allocate resumes the slab pooled
 * last. Arenas append at the back and free whole slabs at either end through the manager they
 * share. Apart from the test of LinuxVirtualMemory itself, the tests use a counting memory layer,
 * whose tallies and planned refusals show what reaches the system.
 */
#include "packed_data_collection/CountingVirtualMemory.h"
#include "packed_data_collection/DequeArena.h"
#include "packed_data_collection/LinuxVirtualMemory.h"
#include "packed_data_collection/Slab.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

using Op = CountingVirtualMemory::Operation;
// One slab is exactly the amount an arena gathers before it gives pages back, so a release inside
// a slab reaches that amount only at the slab's very end.
constexpr std::uint64_t kSlabSize = DequeArena::kMinGiveBackBytes;

struct SlabFixture : ::testing::Test
{
    std::shared_ptr<CountingVirtualMemory> memory = std::make_shared<CountingVirtualMemory>();
    std::shared_ptr<Slab::Manager> manager = std::make_shared<Slab::Manager>(kSlabSize, memory);
};

// Runs f and returns the text of the std::exception it throws, or an empty string if it throws
// nothing, so that a table of cases can list success as an empty text. Exceptions of other types
// pass through.
std::string ErrorText(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return "";
}

TEST_F(SlabFixture, SlabIsWritableAndMovesLeaveAnEmptySource)
{
    Slab slab(kSlabSize, memory);
    ASSERT_NE(slab.Data(), nullptr);
    std::memset(slab.Data(), 0x5A, kSlabSize);
    Slab moved(std::move(slab));
    EXPECT_EQ(slab.Data(), nullptr);
    EXPECT_EQ(slab.Size(), 0u);
    EXPECT_EQ(moved.Size(), kSlabSize);
    EXPECT_EQ(memory->LiveBlocks(), 1);
    // Assigning an empty slab must release the block held so far, or its mapping would be lost.
    moved = Slab();
    EXPECT_EQ(memory->LiveBlocks(), 0);
}

TEST_F(SlabFixture, SuspendAndResumeRefuseTheWrongState)
{
    // One row of the table: suspendFirst sets the state, and suspend picks the call under test,
    // Suspend if true and Resume if false.
    struct Case
    {
        const char* name;
        bool suspendFirst;
        bool suspend;
        const char* expected;
    };
    const Case cases[] = {
        {"resume a handed-out slab", false, false, "slab allocation is not suspended"},
        {"suspend twice", true, true, "slab allocation already suspended"},
        {"resume a suspended slab", true, false, ""},
        {"suspend a handed-out slab", false, true, ""},
    };
    for (const auto& c : cases)
    {
        Slab slab(kSlabSize, memory);
        if (c.suspendFirst)
            slab.Suspend();
        EXPECT_EQ(ErrorText([&] { c.suspend ? slab.Suspend() : slab.Resume(); }), c.expected) << c.name;
    }
}

TEST_F(SlabFixture, RefusedMemoryReportsTheSystemText)
{
    memory->FailNext(Op::AllocateCommitted, 1, ENOMEM);
    EXPECT_EQ(ErrorText([&] { Slab slab(kSlabSize, memory); }), "VirtualAlloc failed: " + SystemErrorText(ENOMEM));
    Slab slab(kSlabSize, memory);
    memory->FailNext(Op::Reset, 1, EINVAL);
    EXPECT_EQ(ErrorText([&] { slab.Suspend(); }), "VirtualAlloc failed: " + SystemErrorText(EINVAL));
    // The slab counts as suspended only once the reset has succeeded, so after a refusal it is
    // still in the handed-out state.
    EXPECT_FALSE(slab.IsSuspended());
}

TEST_F(SlabFixture, ManagerReusesTheLastReturnedSlabFirst)
{
    Slab a = manager->Allocate();
    Slab b = manager->Allocate();
    EXPECT_EQ(manager->AllocatedBytes(), 2 * kSlabSize);
    std::byte* addressA = a.Data();
    std::byte* addressB = b.Data();
    // The pool works as a stack: a goes in first and b on top of it, so b comes out first.
    manager->Return(std::move(a));
    manager->Return(std::move(b));
    // Pooled slabs no longer count as allocated although their mappings live on.
    EXPECT_EQ(manager->AllocatedBytes(), 0u);
    EXPECT_EQ(manager->PooledSlabCount(), 2u);

    Slab again = manager->Allocate();
    EXPECT_EQ(again.Data(), addressB);
    EXPECT_FALSE(again.IsSuspended());
    Slab next = manager->Allocate();
    EXPECT_EQ(next.Data(), addressA);
    EXPECT_EQ(memory->Calls(Op::AllocateCommitted), 2u) << "pooled slabs need no new mapping";
    std::memset(again.Data(), 1, kSlabSize);  // usable after resuming
}

// Huge pages round what a slab in use holds up to 2 MiB: only a slab used again, and large
// enough to hold many of them, asks for them. A small capture's slabs keep small pages.
TEST(SlabManagerTest, AsksForHugePagesOnlyForLargeSlabsUsedAgain)
{
    const struct
    {
        std::uint64_t slabSize;
        bool usedAgain;
        std::uint64_t advised;  // calls
    } cases[] = {
        {4 << 20, false, 0},  // the digital collections' slabs
        {4 << 20, true, 0},
        {Slab::Manager::kHugePagesFromBytes - 4096, true, 0},
        {Slab::Manager::kHugePagesFromBytes, false, 0},
        {Slab::Manager::kHugePagesFromBytes, true, 1},
        {32 << 20, true, 1},  // the waveform collections' slabs
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.slabSize << (c.usedAgain ? " used again" : " used once"));
        const auto memory = std::make_shared<CountingVirtualMemory>();
        Slab::Manager manager(c.slabSize, memory);
        Slab slab = manager.Allocate();
        // The second Allocate takes the same slab out of the pool, and that is the step that may
        // ask. The cases at the threshold and 4096 bytes below it show that the threshold itself
        // already counts as large.
        if (c.usedAgain)
        {
            manager.Return(std::move(slab));
            slab = manager.Allocate();
        }
        EXPECT_EQ(memory->Calls(Op::AdviseHugePages), c.advised);
        manager.Return(std::move(slab));
    }
}

TEST_F(SlabFixture, FailedAllocationLeavesTheCountUnchanged)
{
    memory->FailNext(Op::AllocateCommitted);
    EXPECT_THROW(manager->Allocate(), std::runtime_error);
    // A slab may be counted only after its memory was obtained; otherwise the refusal would leave
    // bytes counted that nobody can return.
    EXPECT_EQ(manager->AllocatedBytes(), 0u);
    Slab slab = manager->Allocate();
    EXPECT_EQ(manager->AllocatedBytes(), kSlabSize);
}

TEST_F(SlabFixture, SlabThatCannotBePooledIsReleasedAndUncounted)
{
    Slab kept = manager->Allocate();
    Slab slab = manager->Allocate();
    memory->FailNext(Op::Reset);
    // Pooling needs the reset. When it is refused, the caller gets the exception, while the slab
    // is released and taken off the count, so just the kept one remains in both tallies.
    EXPECT_THROW(manager->Return(std::move(slab)), std::runtime_error);
    EXPECT_EQ(manager->PooledSlabCount(), 0u);
    EXPECT_EQ(manager->AllocatedBytes(), kSlabSize);
    EXPECT_EQ(memory->LiveBlocks(), 1);
}

TEST_F(SlabFixture, SlabGivenBackTwiceIsRefusedAndReleased)
{
    // Built directly and suspended by hand, this slab is in the state of one that was already
    // given back.
    Slab slab(kSlabSize, memory);
    slab.Suspend();
    EXPECT_EQ(ErrorText([&] { manager->Return(std::move(slab)); }), "slab allocation already suspended");
    EXPECT_EQ(manager->PooledSlabCount(), 0u);
    // The slab was moved into the call, so it is released even though the manager refuses to pool
    // it.
    EXPECT_EQ(memory->LiveBlocks(), 0);
}

TEST_F(SlabFixture, DestroyingTheManagerReleasesThePool)
{
    manager->Return(manager->Allocate());
    manager->Return(manager->Allocate());
    // The first slab was back in the pool before the second Allocate, which took it again, so two
    // rounds needed one block.
    EXPECT_EQ(memory->LiveBlocks(), 1);
    manager.reset();
    EXPECT_EQ(memory->LiveBlocks(), 0);
}

TEST_F(SlabFixture, SlabOfAnotherSizeIsFatal)
{
    // The pool hands its slabs out again as slabs of its one size, so another size must not get
    // in. The parentheses are escaped because the expected text is a regular expression.
    ZELKOR_EXPECT_DEATH(manager->Return(Slab(2 * kSlabSize, memory)), "slab.Size\\(\\) == mSlabSize");
}

#if defined(ZELKOR_ASAN)
TEST_F(SlabFixture, ReadingAPooledSlabIsReportedUnderAddressSanitizer)
{
    Slab slab = manager->Allocate();
    // Volatile keeps the compiler from dropping the read whose result is not used.
    volatile std::byte* stale = slab.Data();
    manager->Return(std::move(slab));
    EXPECT_DEATH((void)stale[10], "use-after-poison");
}
#endif

// ---- DequeArena ---------------------------------------------------------------------

struct ArenaFixture : SlabFixture
{
    DequeArena arena{manager};
};

TEST_F(ArenaFixture, RequestOfExactlyTheSlabSizeFillsAFreshSlabAndOneMoreIsRefused)
{
    std::byte* whole = arena.Allocate(kSlabSize);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(arena.SlabCount(), 1u);
    std::string text;
    try
    {
        arena.Allocate(kSlabSize + 1);
    }
    catch (const std::invalid_argument& error)
    {
        text = error.what();
    }
    EXPECT_EQ(text, fmt::format("DequeArena: Cannot provide contiguous block of this size with given allocator, "
                                "requested_size={}, slab_size={}",
                                kSlabSize + 1, kSlabSize));
    // The refusal comes before any slab is opened, so the arena still holds the one it had.
    EXPECT_EQ(arena.SlabCount(), 1u);
}

TEST_F(ArenaFixture, BlocksArePackedAndARequestThatDoesNotFitOpensANewSlab)
{
    std::byte* a = arena.Allocate(100);
    std::byte* b = arena.Allocate(28);
    EXPECT_EQ(b, a + 100);
    // With 128 bytes taken, this leaves 200 - 128 = 72 in the slab, too few for the next 100.
    std::byte* c = arena.Allocate(kSlabSize - 200);
    EXPECT_EQ(c, b + 28);
    std::byte* d = arena.Allocate(100);  // 72 bytes were left: never handed out
    EXPECT_EQ(arena.SlabCount(), 2u);
    EXPECT_TRUE(d < a || d >= a + kSlabSize);
    EXPECT_EQ(arena.AllocatedBytes(), 2 * kSlabSize);
    EXPECT_EQ(manager->AllocatedBytes(), 2 * kSlabSize);
}

TEST_F(ArenaFixture, OnlyTheNewestBlockGrowsAndOnlyIntoTheRoomLeftInItsSlab)
{
    std::byte* a = arena.Allocate(100);
    EXPECT_FALSE(arena.CanExtend(a + 50, 1)) << "not a block's end";
    // After 100 bytes exactly kSlabSize - 100 are left; the next check asks for one byte more.
    EXPECT_TRUE(arena.CanExtend(a + 100, kSlabSize - 100));
    EXPECT_FALSE(arena.CanExtend(a + 100, kSlabSize - 99));
    arena.Extend(a + 100, 28);
    std::byte* b = arena.Allocate(10);
    EXPECT_EQ(b, a + 128) << "the next block starts behind the grown one";
    EXPECT_FALSE(arena.CanExtend(a + 128, 1)) << "a block with a newer one behind it stays put";
    EXPECT_TRUE(arena.CanExtend(a + 128, 0)) << "growing by nothing always works";
    // No slab is newer than the one holding b, so none is returned, but the slab is closed: b can
    // no longer grow although room is left behind it.
    arena.FreeAfter(b);
    EXPECT_FALSE(arena.CanExtend(b + 10, 1)) << "a closed slab gives no room";
    EXPECT_EQ(arena.SlabCount(), 1u);
}

TEST_F(ArenaFixture, FreeBeforeAndAfterKeepTheSlabThatHoldsThePointer)
{
    std::byte* first = arena.Allocate(kSlabSize);
    std::byte* second = arena.Allocate(kSlabSize);
    std::byte* third = arena.Allocate(10);

    arena.FreeBefore(first + 5);  // pointer in the oldest slab: nothing goes
    EXPECT_EQ(arena.SlabCount(), 3u);

    arena.FreeBefore(first + kSlabSize);  // one past the end counts as inside the first slab
    EXPECT_EQ(arena.SlabCount(), 3u);

    // This pointer lies in the second slab, so the first is now wholly before it and goes to the
    // pool.
    arena.FreeBefore(second);
    EXPECT_EQ(arena.SlabCount(), 2u);
    EXPECT_EQ(manager->PooledSlabCount(), 1u);

    arena.FreeAfter(third);  // in the open slab: none returned, but the slab is closed
    EXPECT_EQ(arena.SlabCount(), 2u);
    std::byte* fourth = arena.Allocate(1);
    EXPECT_NE(fourth, third + 10);
    EXPECT_EQ(fourth, first) << "the most recently returned slab comes back first";
    EXPECT_EQ(arena.SlabCount(), 3u);

    // The arena now holds the slabs of second, third and fourth, in order of age and not of
    // address: fourth reuses the address of first and is still the newest. Both slabs newer than
    // second go.
    arena.FreeAfter(second);
    EXPECT_EQ(arena.SlabCount(), 1u);
    EXPECT_EQ(manager->AllocatedBytes(), kSlabSize);
    arena.FreeAll();
    EXPECT_EQ(arena.SlabCount(), 0u);
    EXPECT_EQ(manager->AllocatedBytes(), 0u);
}

TEST(DequeArenaTest, FrontReleasesGiveBackThePagesOfTheSlabTheyCutThroughInPiecesOfTheMinimum)
{
    // A slab of four pieces of the minimum, so that releases inside it can reach it.
    constexpr std::uint64_t kPiece = DequeArena::kMinGiveBackBytes;
    auto memory = std::make_shared<CountingVirtualMemory>();
    auto manager = std::make_shared<Slab::Manager>(4 * kPiece, memory);
    DequeArena arena{manager};
    std::byte* a = arena.Allocate(kPiece);
    std::byte* b = arena.Allocate(kPiece);
    std::byte* c = arena.Allocate(kPiece);
    std::memset(a, 0x5A, 3 * kPiece);
    // A running total over the whole test, so each later expectation adds to the one before.
    const auto givenBack = [&] { return memory->Bytes(Op::Reset); };

    arena.FreeBefore(a + 100);
    EXPECT_EQ(givenBack(), 0u) << "less than the minimum stays resident";
    EXPECT_EQ(memory->Calls(Op::Reset), 0u);
    arena.FreeBefore(b + 100);
    EXPECT_EQ(givenBack(), kPiece + 100) << "everything before the first kept byte, gathered";
    EXPECT_EQ(memory->Calls(Op::Reset), 1u);
    arena.FreeBefore(b + 100);
    // c lies kPiece - 100 bytes past the part already given back, 100 short of the minimum.
    arena.FreeBefore(c);
    EXPECT_EQ(memory->Calls(Op::Reset), 1u) << "a page is given back once, and the rest waits for the minimum";
    // These 100 bytes bring the gathered part to exactly kPiece, and reaching the minimum is
    // enough.
    arena.FreeBefore(c + 100);
    EXPECT_EQ(givenBack(), 2 * kPiece + 100) << "only the part not given back yet";
    EXPECT_EQ(memory->Calls(Op::Reset), 2u);
    EXPECT_EQ(arena.SlabCount(), 1u);
    EXPECT_EQ(manager->AllocatedBytes(), 4 * kPiece) << "the slab itself stays";
    EXPECT_EQ(static_cast<int>(c[100]), 0x5A);

    arena.FreeAfter(c + 110);
    EXPECT_EQ(givenBack(), 2 * kPiece + 100) << "a back release keeps the pages of the slab it cuts";
    EXPECT_EQ(static_cast<int>(c[kPiece - 1]), 0x5A);

    // A fourth piece would still fit the old slab, but the back release closed it, so this block
    // opens a new one.
    std::byte* d = arena.Allocate(kPiece);  // a new slab: the front moves on with it
    arena.FreeBefore(d + 8);
    EXPECT_EQ(manager->PooledSlabCount(), 1u);
    // Pooling resets the whole slab, 4 * kPiece, and so counts again the bytes given back earlier.
    EXPECT_EQ(givenBack(), 2 * kPiece + 100 + 4 * kPiece) << "the pooled slab whole; the new slab's first bytes wait";
}

TEST_F(ArenaFixture, PagesThatCannotBeGivenBackStayWithoutThrowing)
{
    // Freeing up to the end of one slab must reach the minimum; with a smaller slab no reset would
    // be tried and the refusal below would never be met.
    static_assert(kSlabSize >= DequeArena::kMinGiveBackBytes);
    std::byte* a = arena.Allocate(kSlabSize);
    memory->FailNext(Op::Reset);
    EXPECT_NO_THROW(arena.FreeBefore(a + kSlabSize));  // one past the end: still the first slab
    EXPECT_EQ(arena.SlabCount(), 1u);
    // The single call is the refused one, as the tally includes calls that fail.
    EXPECT_EQ(memory->Calls(Op::Reset), 1u);
}

TEST(LinuxVirtualMemoryTest, ResetGivesBackAtOnceOnlyThePagesWhollyInsideTheRange)
{
    LinuxVirtualMemory memory;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::byte* block = nullptr;
    ASSERT_EQ(memory.AllocateCommitted(4 * page, block), 0);
    std::memset(block, 0x5A, 4 * page);
    EXPECT_EQ(memory.Reset(block + 100, 4 * page - 200), 0) << "pages 1 and 2; 0 and 3 hold bytes outside";
    EXPECT_EQ(memory.Reset(block + 100, 100), 0) << "no whole page: nothing to do";
    // The pages inside are no longer resident: a recording's released memory shows as gone.
    std::vector<unsigned char> resident(4);
    // mincore writes one byte per page, of which only the lowest bit, the page's residency, is
    // defined; the loop clears the others before the comparison.
    ASSERT_EQ(::mincore(block, 4 * page, resident.data()), 0);
    for (unsigned char& flags : resident)
        flags &= 1;
    EXPECT_EQ(resident, (std::vector<unsigned char>{1, 0, 0, 1}));
    // Bytes 199, page - 1 and 3 * page lie inside the range passed to Reset, but on pages it only
    // partly covers, so they keep their contents like the bytes outside.
    for (const std::size_t i : {std::size_t{0}, std::size_t{199}, page - 1, 3 * page, 4 * page - 1})
        EXPECT_EQ(static_cast<int>(block[i]), 0x5A) << i;
    EXPECT_EQ(static_cast<int>(block[page]), 0) << "a page given back reads back as zeros";
    EXPECT_EQ(static_cast<int>(block[3 * page - 1]), 0);
    EXPECT_EQ(memory.Release(block, 4 * page), 0);
}

TEST_F(ArenaFixture, ManagerCountsTheSlabsOfAllArenasAndDestructionPoolsThem)
{
    {
        DequeArena other(manager);
        other.Allocate(kSlabSize);
        // The first slab is full, so one byte opens another: other holds two slabs and arena one.
        other.Allocate(1);
        arena.Allocate(1);
        EXPECT_EQ(manager->AllocatedBytes(), arena.AllocatedBytes() + other.AllocatedBytes());
    }
    // Destroying other pooled its two slabs, so just the one of arena still counts.
    EXPECT_EQ(manager->AllocatedBytes(), kSlabSize);
    EXPECT_EQ(manager->PooledSlabCount(), 2u);
}

TEST_F(ArenaFixture, PointerOutsideTheArenaIsFatal)
{
    arena.Allocate(1);
    int outside = 0;
    // A pointer in none of the arena's slabs gives no place to cut, so the call ends the process
    // instead of freeing by guesswork.
    ZELKOR_EXPECT_DEATH(arena.FreeBefore(&outside), "containing_slab != mSlabs.end\\(\\)");
}

TEST_F(ArenaFixture, SlabThatCannotBePooledIsDroppedWithoutThrowing)
{
    arena.Allocate(kSlabSize);
    arena.Allocate(kSlabSize);
    // FreeAll returns two slabs and pooling each takes a reset, so both refusals are used up.
    memory->FailNext(Op::Reset, 2);
    // The manager's Return throws for each slab after releasing and uncounting it; the arena lets
    // neither exception out and goes on with the next slab.
    EXPECT_NO_THROW(arena.FreeAll());
    EXPECT_EQ(manager->AllocatedBytes(), 0u);
    EXPECT_EQ(memory->LiveBlocks(), 0);
}

}  // namespace
}  // namespace Zelkor::Testing
