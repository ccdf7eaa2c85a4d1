/*
 * Recycles heap blocks under one mutex, calling new and delete outside it. Take reuses an idle
 * block or counts a new one; Give keeps the block, or frees it and lowers the count. Close sets
 * the idle limit to zero, so blocks still out are freed on return.
 */
#include "usb_device/PoolChunks.h"

#include <algorithm>

namespace Zelkor::PoolDetail {

PoolChunks::~PoolChunks() = default;

HeapChunks::HeapChunks(ChunkLimits limits) : mLimits(std::move(limits)), mMaxIdle(mLimits.mMaxIdleChunks)
{
    // As many entries as can ever be idle, so that a return never allocates under the lock.
    mIdle.reserve(std::min(mLimits.mMaxChunks, mLimits.mMaxIdleChunks));
}

HeapChunks::~HeapChunks()
{
    for (uint8_t* block : mIdle)
        delete[] block;
}

std::optional<PoolChunks::Taken> HeapChunks::Take()
{
    {
        std::lock_guard lock(mMutex);
        if (!mIdle.empty())
        {
            uint8_t* block = mIdle.back();
            mIdle.pop_back();
            return Taken{0, block};
        }
        if (mChunks >= mLimits.mMaxChunks)
            return std::nullopt;
        // Counted before unlocking, so that concurrent callers cannot exceed the maximum while
        // this block is being allocated.
        ++mChunks;
    }
    try
    {
        return Taken{0, new uint8_t[mLimits.mChunkBytes]};
    }
    catch (...)
    {
        std::lock_guard lock(mMutex);
        --mChunks;
        throw;
    }
}

void HeapChunks::Give(Taken chunk) noexcept
{
    bool wasFull = false;
    {
        std::lock_guard lock(mMutex);
        // Read before the counts change: with a maximum of 4, all out, this is true; a second
        // return finds one idle or a count of 3.
        wasFull = mIdle.empty() && mChunks >= mLimits.mMaxChunks && !mClosed;
        if (mIdle.size() < mMaxIdle)
        {
            mIdle.push_back(chunk.mData);
            chunk.mData = nullptr;
        }
        else
            --mChunks;
    }
    // Null, and so a no-op, when the block was kept.
    delete[] chunk.mData;
    if (wasFull && mLimits.mOnAvailable)
        mLimits.mOnAvailable();
}

void HeapChunks::Close() noexcept
{
    std::vector<uint8_t*> idle;
    {
        std::lock_guard lock(mMutex);
        mClosed = true;
        mMaxIdle = 0;
        // Must come before the swap, which leaves mIdle empty.
        mChunks -= mIdle.size();
        idle.swap(mIdle);
    }
    for (uint8_t* block : idle)
        delete[] block;
}

bool HeapChunks::HasRoom() const
{
    std::lock_guard lock(mMutex);
    return !mIdle.empty() || mChunks < mLimits.mMaxChunks;
}

uint64_t HeapChunks::HandedOut() const
{
    std::lock_guard lock(mMutex);
    return mChunks - mIdle.size();
}

uint64_t HeapChunks::ResidentIdle() const
{
    std::lock_guard lock(mMutex);
    return mIdle.size();
}

}  // namespace Zelkor::PoolDetail
