#include "packed_data_collection/Slab.h"

#include "packed_data_collection/Poison.h"

#include "zelkor_base/Assert.h"

#include <stdexcept>
#include <utility>

namespace Zelkor::Graph {

Slab::Slab(std::uint64_t size, std::shared_ptr<VirtualMemory> memory) : mMemory(std::move(memory))
{
    std::byte* address = nullptr;
    if (const int error = mMemory->AllocateCommitted(size, address))
        throw std::runtime_error(VirtualAllocFailedText(error));
    mAllocation = address;
    mSize = size;
}

Slab::Slab(Slab&& other) noexcept
    : mAllocation(std::exchange(other.mAllocation, nullptr)), mSize(std::exchange(other.mSize, 0)),
      mSuspended(std::exchange(other.mSuspended, false)), mMemory(std::move(other.mMemory))
{
}

Slab& Slab::operator=(Slab&& other) noexcept
{
    if (this != &other)
    {
        ReleaseNow();
        mAllocation = std::exchange(other.mAllocation, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mSuspended = std::exchange(other.mSuspended, false);
        mMemory = std::move(other.mMemory);
    }
    return *this;
}

Slab::~Slab() { ReleaseNow(); }

void Slab::ReleaseNow() noexcept
{
    if (mAllocation == nullptr)
        return;
    ZELKOR_UNPOISON(mAllocation, mSize);
    if (const int error = mMemory->Release(mAllocation, mSize))
        ::Zelkor::AssertionFailed("VirtualFree( mAllocation, 0, MEM_RELEASE )", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                                  "VirtualFree failed: " + SystemErrorText(error));
    mAllocation = nullptr;
    mSize = 0;
    mSuspended = false;
}

void Slab::Suspend()
{
    if (mSuspended)
        throw std::runtime_error("slab allocation already suspended");
    if (const int error = mMemory->Reset(mAllocation, mSize))
        throw std::runtime_error(VirtualAllocFailedText(error));
    ZELKOR_POISON(mAllocation, mSize);
    mSuspended = true;
}

void Slab::Resume()
{
    if (!mSuspended)
        throw std::runtime_error("slab allocation is not suspended");
    ZELKOR_UNPOISON(mAllocation, mSize);
    mSuspended = false;
}

Slab::Manager::Manager(std::uint64_t slabSize, std::shared_ptr<VirtualMemory> memory)
    : mSlabSize(slabSize), mMemory(std::move(memory))
{
    ZELKOR_ASSERT(mMemory != nullptr);
}

Slab::Manager::~Manager() = default;

Slab Slab::Manager::Allocate()
{
    Slab pooled;
    {
        std::lock_guard lock(mMutex);
        if (!mFreeSlabs.empty())
        {
            pooled = std::move(mFreeSlabs.back());
            mFreeSlabs.pop_back();
            mAllocatedBytes += mSlabSize;
        }
    }
    if (pooled.Data() != nullptr)
    {
        try
        {
            pooled.Resume();
            // A slab used again belongs to a collection that releases what it passed and fills
            // again, at hundreds of megabytes a second for waveforms: faulting it in by 4 KiB
            // pages every time cost more than the copy into it (far more under a hypervisor), and
            // storing fell behind the stream. Huge pages cut the faults by 512. A slab used once
            // keeps small pages, so a small collection stays small, and so does a small slab:
            // it holds a whole huge page or two, which save little, while the one being filled
            // stays resident whole. Only a hint: a refusal is ignored.
            if (mSlabSize >= kHugePagesFromBytes)
                mMemory->AdviseHugePages(pooled.Data(), pooled.Size());
        }
        catch (...)
        {
            // The slab is released on the way out; it was never handed out.
            std::lock_guard lock(mMutex);
            mAllocatedBytes -= mSlabSize;
            throw;
        }
        return pooled;
    }

    Slab fresh(mSlabSize, mMemory);
    std::lock_guard lock(mMutex);
    mAllocatedBytes += mSlabSize;
    return fresh;
}

void Slab::Manager::Return(Slab slab)
{
    ZELKOR_ASSERT(slab.Size() == mSlabSize);
    if (slab.IsSuspended())
        throw std::runtime_error("slab allocation already suspended");  // a slab given back twice
    try
    {
        slab.Suspend();
    }
    catch (...)
    {
        // The slab is released instead of pooled; it is no longer handed out either.
        std::lock_guard lock(mMutex);
        mAllocatedBytes -= mSlabSize;
        throw;
    }
    std::lock_guard lock(mMutex);
    mAllocatedBytes -= mSlabSize;
    mFreeSlabs.push_back(std::move(slab));
}

std::uint64_t Slab::Manager::AllocatedBytes() const
{
    std::lock_guard lock(mMutex);
    return mAllocatedBytes;
}

std::size_t Slab::Manager::PooledSlabCount() const
{
    std::lock_guard lock(mMutex);
    return mFreeSlabs.size();
}

}  // namespace Zelkor::Graph
