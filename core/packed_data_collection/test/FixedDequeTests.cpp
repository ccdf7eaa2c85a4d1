/*
 * Tests a ring of fixed capacity in reserved address space at two levels: FixedByteDeque works in
 * byte offsets and commits or decommits granules, and FixedDeque stores elements over such a byte
 * ring. Indices and offsets keep growing, and only the slot address is taken modulo the capacity.
 * On the byte level a caller first makes room with EnsureCommitted and then moves the end with
 * Advance, while erasures move either end inward. The tests run on a counting memory layer, which
 * tallies calls and bytes per operation and can be told to refuse the next ones.
 */
#include "packed_data_collection/CountingVirtualMemory.h"
#include "packed_data_collection/FixedDeque.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

using Op = CountingVirtualMemory::Operation;
constexpr std::uint64_t kGranule = FixedByteDeque::kGranule;

// Bytes from p to the next granule boundary strictly above it, so an address already on a boundary
// gives a whole kGranule and never 0. With a granule of 100, address 250 gives 50 and address 300
// gives 100.
std::uint64_t ToGranuleAbove(const std::byte* p)
{
    const auto value = reinterpret_cast<std::uintptr_t>(p);
    return ((value / kGranule) + 1) * kGranule - value;
}

struct DequeFixture : ::testing::Test
{
    std::shared_ptr<CountingVirtualMemory> memory = std::make_shared<CountingVirtualMemory>();
};

TEST_F(DequeFixture, HoldsItsCapacityAndReusesSlotsAfterErasingAtTheFront)
{
    constexpr std::uint64_t capacity = 1000;
    FixedDeque<std::int64_t> deque(capacity, memory);
    for (std::int64_t i = 0; i < 1000; ++i)
        deque.PushBack(i * 3);
    EXPECT_THROW(deque.PushBack(1), std::runtime_error);
    EXPECT_EQ(deque.Size(), capacity);

    EXPECT_EQ(deque.EraseBegin(250), 250u);
    for (std::int64_t i = 1000; i < 1250; ++i)
        deque.PushBack(i * 3);
    // Indices are not handed out again: 1000 appends and 250 more end at 1250, with the begin at
    // 250.
    EXPECT_EQ(deque.EndIndex(), 1250u);
    for (std::uint64_t i = deque.BeginIndex(); i < deque.EndIndex(); ++i)
    {
        ASSERT_EQ(*deque.SlotAt(i), static_cast<std::int64_t>(i * 3));
        // Index 1000 lands in slot 0 and index 1249 in slot 249, the slots the erasure freed.
        ASSERT_EQ(deque.SlotAt(i), deque.FirstSlot() + i % capacity);
    }
    try
    {
        deque.PushBack(0);
        ADD_FAILURE() << "a full ring took one more element";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Deque ran out of virtual address space");
    }
}

TEST_F(DequeFixture, IteratorWrapsItsSlotWhileItsIndexGrows)
{
    FixedDeque<std::int32_t> deque(4, memory);
    for (int i = 0; i < 4; ++i)
        deque.PushBack(i);
    deque.EraseBegin(2);
    deque.PushBack(4);
    deque.PushBack(5);
    // Indices 2 to 5 now sit in slots 2, 3, 0 and 1, so the step from index 3 to 4 crosses the end
    // of the ring.
    auto it = deque.IteratorAt(3);
    EXPECT_EQ(*it, 3);
    ++it;
    EXPECT_EQ(it.Index(), 4);
    EXPECT_EQ(it.Slot(), deque.FirstSlot());
    EXPECT_EQ(*it, 4);
    --it;
    EXPECT_EQ(it.Slot(), deque.FirstSlot() + 3);
    std::vector<int> seen;
    for (auto i = deque.begin(); i != deque.end(); ++i)
        seen.push_back(*i);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(DequeFixture, DecrementingAtIndexZeroIsFatal)
{
    FixedDeque<std::int64_t> deque(4, memory);
    deque.PushBack(1);
    // Nothing was erased at the front, so begin() stands at index 0; the expected text is the
    // condition that fails.
    ZELKOR_EXPECT_DEATH(--deque.begin(), "mIndex > 0");
}

TEST_F(DequeFixture, ErasingMoreThanHeldIsRefusedAndZeroChangesNothing)
{
    FixedDeque<std::int64_t> deque(16, memory);
    for (int i = 0; i < 5; ++i)
        deque.PushBack(i);
    // The unary plus turns each captureless lambda into a plain function pointer, which gives both
    // the same type so that the braced list can be deduced.
    for (auto erase :
         {+[](FixedDeque<std::int64_t>& d) { d.EraseBegin(6); }, +[](FixedDeque<std::int64_t>& d) { d.EraseEnd(6); }})
    {
        try
        {
            erase(deque);
            ADD_FAILURE();
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "attempted to erase more data from collection than exists");
        }
    }
    deque.EraseBegin(0);
    deque.EraseEnd(0);
    EXPECT_EQ(deque.BeginIndex(), 0u);
    EXPECT_EQ(deque.EndIndex(), 5u);
}

TEST_F(DequeFixture, FirstAppendCommitsUpToTheFirstGranuleBoundary)
{
    {
        FixedByteDeque bytes(8 * kGranule, memory);
        bytes.EnsureCommitted(8);
        // The start of the range need not lie on a granule boundary in memory, so the expected end
        // is worked out from the address and not from offset 0.
        EXPECT_EQ(bytes.CommittedEndOffset(), ToGranuleAbove(bytes.Data()));
        EXPECT_EQ(memory->Calls(Op::Commit), 1u);
    }
    FixedByteDeque small(100, memory);
    small.EnsureCommitted(8);
    EXPECT_EQ(small.CommittedEndOffset(), 100u) << "never beyond the end of the range";
}

TEST_F(DequeFixture, AppendThatReachesPastTheEndCommitsTheRestThenFromTheStart)
{
    const std::uint64_t capacity = 3 * kGranule;
    FixedByteDeque bytes(capacity, memory);
    // Fill close to the end, free the front, then cross the end of the range.
    std::uint64_t filled = 0;
    // Half-granule appends stop at 2.5 granules, because a further one would reach the full 3 and
    // pass the mark 64 bytes before the end. The append after the loop fills up to that mark
    // exactly.
    while (filled + kGranule / 2 <= capacity - 64)
    {
        bytes.EnsureCommitted(kGranule / 2);
        bytes.Advance(kGranule / 2);
        filled += kGranule / 2;
    }
    bytes.EnsureCommitted(capacity - 64 - filled);
    bytes.Advance(capacity - 64 - filled);
    // Leaves one granule less 64 bytes held, so the next 128 bytes fit the capacity although they
    // cross its end.
    bytes.EraseBegin(2 * kGranule);
    const std::uint64_t committedBefore = bytes.CommittedEndOffset();
    // The data ends at capacity - 64, so these 128 bytes need 64 at the end of the range and 64 at
    // its start.
    bytes.EnsureCommitted(128);
    EXPECT_GT(bytes.CommittedEndOffset(), capacity);
    const auto base = reinterpret_cast<std::uintptr_t>(bytes.Data());
    // How far past the wrap the commit must reach, counted from the start of the range. If the
    // whole range was committed before, this is 128, and base + 128 rounded up to a granule gives
    // the expected end.
    const std::uint64_t pivot = committedBefore + 128 - capacity;
    const std::uint64_t expected = (base + pivot + kGranule - 1) / kGranule * kGranule - base;
    EXPECT_EQ(bytes.CommittedEndOffset() - capacity, std::min(expected, capacity));
    EXPECT_GE(committedBefore, capacity - 64);
    std::memset(bytes.AddressOf(bytes.EndOffset()), 1, 64);
    std::memset(bytes.Data(), 1, 64);  // the start of the range is writable again
}

TEST_F(DequeFixture, ErasingDecommitsOnlyWholeGranulesOutsideTheData)
{
    const std::uint64_t capacity = 16 * kGranule;
    FixedByteDeque bytes(capacity, memory);
    const std::uint64_t firstGranule = ToGranuleAbove(bytes.Data());
    // The first part reaches up to a boundary and eight whole granules follow, so the data ends
    // exactly on a boundary.
    const std::uint64_t total = firstGranule + 8 * kGranule;
    bytes.EnsureCommitted(total);
    bytes.Advance(total);
    const auto decommitsBefore = memory->Calls(Op::Decommit);

    bytes.EraseBegin(firstGranule - 1);  // the first granule is still partly in use
    EXPECT_EQ(memory->Calls(Op::Decommit), decommitsBefore);
    EXPECT_EQ(bytes.CommittedBeginOffset(), 0u);

    bytes.EraseBegin(1 + kGranule + 10);  // first two granules wholly behind the front
    // The front is now 10 bytes into the third granule, which therefore stays committed.
    EXPECT_EQ(bytes.CommittedBeginOffset(), firstGranule + kGranule);

    const std::uint64_t committedEnd = bytes.CommittedEndOffset();
    bytes.EraseEnd(10);  // the last granule is still partly in use
    EXPECT_EQ(bytes.CommittedEndOffset(), committedEnd);
    // With the 10 bytes erased before, the end is 2 * kGranule + 10 lower: two whole granules go,
    // and the one it now cuts stays.
    bytes.EraseEnd(2 * kGranule);
    EXPECT_EQ(bytes.CommittedEndOffset(), committedEnd - 2 * kGranule);
    EXPECT_EQ(bytes.CommittedBytes(), bytes.CommittedEndOffset() - bytes.CommittedBeginOffset());
}

TEST_F(DequeFixture, ErasingAtTheBackWithTheCommittedEndAtTheWrapDecommitsNothingAtTheStart)
{
    const std::uint64_t capacity = 2 * kGranule;
    FixedByteDeque bytes(capacity, memory);
    bytes.EnsureCommitted(capacity);
    bytes.Advance(capacity);
    ASSERT_EQ(bytes.CommittedEndOffset(), capacity);
    const auto decommits = memory->Bytes(Op::Decommit);
    // The committed end equals the capacity, which modulo the ring is slot 0. Taking that for a
    // position at the start would decommit bytes that still hold data.
    bytes.EraseEnd(8);
    EXPECT_EQ(memory->Bytes(Op::Decommit), decommits);
}

TEST_F(DequeFixture, RefusedCommitIsReportedAndLeavesTheDataAlone)
{
    FixedDeque<std::int64_t> deque(1 << 20, memory);
    deque.PushBack(7);
    const std::uint64_t perGranule = kGranule / sizeof(std::int64_t);
    // Fills the committed part until not even one more element fits, so that the next append has
    // to commit and meets the refusal.
    while (deque.Bytes().CommittedEndOffset() - deque.Bytes().EndOffset() >= sizeof(std::int64_t))
        deque.PushBack(7);
    memory->FailNext(Op::Commit, 1, ENOMEM);
    try
    {
        deque.PushBack(8);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(std::string(error.what()), "VirtualAlloc failed: " + SystemErrorText(ENOMEM));
    }
    const auto size = deque.Size();
    deque.PushBack(9);
    EXPECT_EQ(deque.Size(), size + 1);
    EXPECT_EQ(*deque.SlotAt(deque.EndIndex() - 1), 9);
    // The first commit spans at most one granule, which bounds how many elements were held when
    // the refusal came.
    EXPECT_LE(size, perGranule + 1);
}

TEST_F(DequeFixture, ReservationRefusedIsReported)
{
    // The constructor makes the reservation, so the refusal surfaces there and no deque comes into
    // being.
    memory->FailNext(Op::Reserve, 1, ENOMEM);
    EXPECT_THROW(FixedDeque<std::int64_t>(16, memory), std::runtime_error);
}

// Random appends and erasures at both ends against a std::deque, with ring sizes that are
// and are not multiples of the page and of the granule, so the ring wraps many times.
TEST_F(DequeFixture, RandomUseMatchesAPlainDeque)
{
    // Elements take 8 bytes: 1536 of them are exactly three pages of 4096, 12293 end inside a
    // page, and the last two capacities are one and a half granules and two.
    for (const std::uint64_t capacity :
         {std::uint64_t{7}, std::uint64_t{1536}, std::uint64_t{3 * 4096 + 5}, kGranule / 8 * 3 / 2, kGranule / 8 * 2})
    {
        FixedDeque<std::uint64_t> deque(capacity, memory);
        std::deque<std::uint64_t> model;
        // Seeding with the capacity makes each run repeat the same steps, so a failure can be
        // reproduced.
        std::mt19937_64 random(capacity);
        std::uint64_t next = 0;
        const int steps = capacity > 10000 ? 300 : 4000;
        for (int step = 0; step < steps; ++step)
        {
            // Six steps in ten append, three erase at the front and one at the back, so the ring
            // tends to fill up and move forward.
            const auto action = random() % 10;
            if (action < 6)
            {
                const std::uint64_t count = 1 + random() % (capacity / 3 + 1);
                // Stops when the model is full, because PushBack throws on a full ring.
                for (std::uint64_t i = 0; i < count && model.size() < capacity; ++i)
                {
                    deque.PushBack(next);
                    model.push_back(next++);
                }
            }
            else if (action < 9)
            {
                const std::uint64_t count = random() % (model.size() + 1);
                deque.EraseBegin(count);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(count));
            }
            else
            {
                const std::uint64_t count = random() % (model.size() / 4 + 1);
                deque.EraseEnd(count);
                model.erase(model.end() - static_cast<std::ptrdiff_t>(count), model.end());
                // Takes back the numbers erased at the end, so the values held stay consecutive.
                next -= count;
            }
            ASSERT_EQ(deque.Size(), model.size());
            // Comparing all elements after each step would be slow for large rings. From 5000
            // elements on, the full comparison runs at every 50th step, and 64 random probes
            // replace it in between; the model cannot be empty there, so the modulo is defined.
            if (model.size() < 5000 || step % 50 == 0)
            {
                std::uint64_t index = deque.BeginIndex();
                for (const auto value : model)
                    ASSERT_EQ(*deque.SlotAt(index++), value) << "capacity " << capacity << " step " << step;
            }
            else
            {
                for (int probe = 0; probe < 64; ++probe)
                {
                    const std::uint64_t offset = random() % model.size();
                    ASSERT_EQ(*deque.SlotAt(deque.BeginIndex() + offset), model[offset]);
                }
            }
            // The committed span must cover the data at both ends, or an access to a held element
            // would hit memory without access.
            const auto& bytes = deque.Bytes();
            ASSERT_LE(bytes.CommittedBeginOffset(), bytes.BeginOffset());
            ASSERT_LE(bytes.EndOffset(), bytes.CommittedEndOffset());
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing
