/*
 * Wraps each virtual-memory call in two locked steps: Enter counts it and decides whether to
 * refuse it, and after a successful real call Done records the bytes and any block gained or
 * released. The lock is dropped while the real layer works, so threads can be inside it at the
 * same time. A refused call returns before the real layer is reached, which leaves the output
 * address untouched and adds no bytes.
 */
#include "packed_data_collection/CountingVirtualMemory.h"

namespace Zelkor::Graph {

// Skips are used up before failures, and each call consumes at most one of either. After
// FailNext(Commit, 2, ENOMEM, 1) the first Commit passes, the second and third return ENOMEM, and
// the fourth passes again.
int CountingVirtualMemory::Enter(Operation operation)
{
    std::lock_guard lock(mMutex);
    const auto i = static_cast<std::size_t>(operation);
    ++mCalls[i];
    Plan& plan = mPlans[i];
    if (plan.skip > 0)
    {
        --plan.skip;
        return 0;
    }
    if (plan.failures > 0)
    {
        --plan.failures;
        return plan.error;
    }
    return 0;
}

// Runs only after the real call succeeded. Live blocks are keyed by start address and entered for
// AllocateCommitted alone; releasing a range that came from Reserve erases nothing from the set,
// so it does not disturb the live count.
void CountingVirtualMemory::Done(Operation operation, std::byte* address, std::size_t size)
{
    std::lock_guard lock(mMutex);
    mBytes[static_cast<std::size_t>(operation)] += size;
    if (operation == Operation::AllocateCommitted)
        mLiveBlocks.insert(address);
    else if (operation == Operation::Release)
        mLiveBlocks.erase(address);
}

int CountingVirtualMemory::Reserve(std::size_t size, std::byte*& address)
{
    if (int error = Enter(Operation::Reserve))
        return error;
    const int error = mReal.Reserve(size, address);
    if (error == 0)
        Done(Operation::Reserve, address, size);
    return error;
}

int CountingVirtualMemory::Commit(std::byte* address, std::size_t size)
{
    if (int error = Enter(Operation::Commit))
        return error;
    const int error = mReal.Commit(address, size);
    if (error == 0)
        Done(Operation::Commit, address, size);
    return error;
}

int CountingVirtualMemory::Decommit(std::byte* address, std::size_t size)
{
    if (int error = Enter(Operation::Decommit))
        return error;
    const int error = mReal.Decommit(address, size);
    if (error == 0)
        Done(Operation::Decommit, address, size);
    return error;
}

int CountingVirtualMemory::Reset(std::byte* address, std::size_t size)
{
    if (int error = Enter(Operation::Reset))
        return error;
    const int error = mReal.Reset(address, size);
    if (error == 0)
        Done(Operation::Reset, address, size);
    return error;
}

int CountingVirtualMemory::AllocateCommitted(std::size_t size, std::byte*& address)
{
    if (int error = Enter(Operation::AllocateCommitted))
        return error;
    const int error = mReal.AllocateCommitted(size, address);
    if (error == 0)
        Done(Operation::AllocateCommitted, address, size);
    return error;
}

int CountingVirtualMemory::Release(std::byte* address, std::size_t size)
{
    if (int error = Enter(Operation::Release))
        return error;
    const int error = mReal.Release(address, size);
    if (error == 0)
        Done(Operation::Release, address, size);
    return error;
}

int CountingVirtualMemory::AdviseHugePages(std::byte* address, std::size_t size)
{
    if (int error = Enter(Operation::AdviseHugePages))
        return error;
    const int error = mReal.AdviseHugePages(address, size);
    if (error == 0)
        Done(Operation::AdviseHugePages, address, size);
    return error;
}

std::uint64_t CountingVirtualMemory::Calls(Operation operation) const
{
    std::lock_guard lock(mMutex);
    return mCalls[static_cast<std::size_t>(operation)];
}

std::uint64_t CountingVirtualMemory::Bytes(Operation operation) const
{
    std::lock_guard lock(mMutex);
    return mBytes[static_cast<std::size_t>(operation)];
}

// Replaces the operation's whole plan, so skips and failures left from an earlier call are
// dropped, not added to. A count of 0 cancels pending refusals.
void CountingVirtualMemory::FailNext(Operation operation, std::uint32_t count, int error, std::uint32_t skip)
{
    std::lock_guard lock(mMutex);
    mPlans[static_cast<std::size_t>(operation)] = Plan{skip, count, error};
}

std::int64_t CountingVirtualMemory::LiveBlocks() const
{
    std::lock_guard lock(mMutex);
    return static_cast<std::int64_t>(mLiveBlocks.size());
}

}  // namespace Zelkor::Graph
