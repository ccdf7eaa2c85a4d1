#include "usb_device/PoolSlabs.h"

#include "packed_data_collection/VirtualMemory.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Zelkor::PoolDetail {

template <class T>
PoolSlabs::Zeroed<T> PoolSlabs::MakeZeroed(uint64_t count)
{
    static_assert(std::is_trivially_copyable_v<T>);
    // A large block of calloc is fresh zeroed pages, resident only once written.
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr)
        throw std::bad_alloc();
    return Zeroed<T>(static_cast<T*>(p));
}

PoolSlabs::PoolSlabs(ChunkLimits limits, uint64_t slabBytes, std::shared_ptr<Graph::VirtualMemory> memory)
    : mLimits(std::move(limits)), mChunkBytes(mLimits.mChunkBytes), mMaxChunks(mLimits.mMaxChunks),
      mPerSlab(static_cast<uint32_t>(std::clamp<uint64_t>(slabBytes / mChunkBytes, 1, mMaxChunks))),
      // One slab's worth may wait for their slabs; a slab of one chunk never keeps one waiting.
      mSurplusBound(mPerSlab > 1 ? mPerSlab : 0), mSlabCount((mMaxChunks + mPerSlab - 1) / mPerSlab),
      mMemory(std::move(memory)), mSlabs(MakeZeroed<Slab>(mSlabCount)), mNext(MakeZeroed<uint32_t>(mMaxChunks)),
      mState(MakeZeroed<State>(mMaxChunks)), mMaxIdle(mLimits.mMaxIdleChunks)
{
    ZELKOR_ASSERT(mMaxChunks > 0 && mMaxChunks < std::numeric_limits<uint32_t>::max());
    ZELKOR_ASSERT(mChunkBytes > 0 && mMemory != nullptr);
}

PoolSlabs::~PoolSlabs()
{
    // Nothing is handed out any more: every chunk's pointer held this object.
    for (std::size_t i = 0; i < mSlabsUsed; ++i)
    {
        if (mSlabs[i].mData != nullptr)
            ReleaseSlab(mSlabs[i].mData, BytesOf(i));
    }
}

uint32_t PoolSlabs::CountOf(std::size_t slab) const
{
    return static_cast<uint32_t>(std::min<uint64_t>(mPerSlab, mMaxChunks - FirstOf(slab)));
}

uint8_t* PoolSlabs::Address(uint32_t number) const
{
    return mSlabs[number / mPerSlab].mData + static_cast<uint64_t>(number % mPerSlab) * mChunkBytes;
}

bool PoolSlabs::PopLocked(uint32_t& head, uint32_t& number)
{
    if (head == 0)
        return false;
    number = head - 1;
    head = mNext[number];
    mNext[number] = 0;
    mState[number] = State::Out;
    return true;
}

void PoolSlabs::PushLocked(uint32_t& head, uint32_t number, State state)
{
    mState[number] = state;
    mNext[number] = head;
    head = number + 1;
}

uint8_t* PoolSlabs::UnmapLocked(std::size_t index)
{
    Slab& slab = mSlabs[index];
    // Its idle chunks leave their lists; the next mapping lists them afresh.
    for (uint32_t number = FirstOf(index); number < FirstOf(index) + CountOf(index); ++number)
    {
        mState[number] = State::Empty;
        mNext[number] = 0;
    }
    mIdle -= slab.mResident;
    uint8_t* data = std::exchange(slab.mData, nullptr);
    slab.mResident = 0;
    slab.mResidentHead = 0;
    slab.mEmptyHead = 0;
    return data;
}

void PoolSlabs::ReleaseSlab(uint8_t* data, uint64_t bytes) const noexcept
{
    if (const int error = mMemory->Release(reinterpret_cast<std::byte*>(data), bytes))
        ::Zelkor::AssertionFailed("munmap( slab )", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                                  "VirtualFree failed: " + Graph::SystemErrorText(error));
}

void PoolSlabs::UnmapAndReleaseLocked(std::unique_lock<std::mutex>& lock, std::size_t index) noexcept
{
    uint8_t* data = UnmapLocked(index);
    lock.unlock();
    ReleaseSlab(data, BytesOf(index));
    lock.lock();
}

std::optional<PoolChunks::Taken> PoolSlabs::Take()
{
    std::unique_lock lock(mMutex);
    std::size_t index = 0;
    for (;;)
    {
        if (mOut >= mMaxChunks)
            return std::nullopt;
        uint32_t number = 0;
        // A resident idle chunk first (no page to fault in), from the earliest slab.
        for (; mFirstResident < mSlabsUsed; ++mFirstResident)
        {
            Slab& slab = mSlabs[mFirstResident];
            if (!PopLocked(slab.mResidentHead, number))
                continue;
            --slab.mResident;
            ++slab.mBusy;
            --mIdle;
            ++mOut;
            return Taken{number, Address(number)};
        }
        for (; mFirstEmpty < mSlabsUsed; ++mFirstEmpty)
        {
            Slab& slab = mSlabs[mFirstEmpty];
            if (slab.mData == nullptr || !PopLocked(slab.mEmptyHead, number))
                continue;
            ++slab.mBusy;
            ++mOut;
            return Taken{number, Address(number)};
        }
        // A slab to map: the earliest one that is not.
        for (index = 0; index < mSlabsUsed; ++index)
        {
            if (mSlabs[index].mData == nullptr && !mSlabs[index].mMapping)
                break;
        }
        if (index < mSlabCount)
            break;
        // Fewer than mMaxChunks are out, yet no chunk is idle and every slab is mapped: the
        // missing ones are giving their pages back, or their slab is being mapped.
        mSettled.wait(lock);
    }
    mSlabsUsed = std::max(mSlabsUsed, index + 1);
    mSlabs[index].mMapping = true;
    mSlabs[index].mBusy = 1;
    ++mOut;
    const uint64_t bytes = BytesOf(index);
    lock.unlock();
    std::byte* address = nullptr;
    const int error = mMemory->AllocateCommitted(bytes, address);
    lock.lock();
    Slab& slab = mSlabs[index];
    slab.mMapping = false;
    mSettled.notify_all();
    if (error != 0)
    {
        slab.mBusy = 0;
        --mOut;
        throw std::runtime_error(Graph::VirtualAllocFailedText(error));
    }
    slab.mData = reinterpret_cast<uint8_t*>(address);
    // The first chunk goes out now; the others are handed out in address order.
    const uint32_t first = FirstOf(index);
    for (uint32_t number = first + CountOf(index); number-- > first + 1;)
        PushLocked(slab.mEmptyHead, number, State::Empty);
    mState[first] = State::Out;
    mFirstEmpty = std::min(mFirstEmpty, index);
    return Taken{first, slab.mData};
}

void PoolSlabs::Give(Taken chunk) noexcept
{
    uint8_t* unmapped = nullptr;
    const uint32_t number = chunk.mNumber;
    const std::size_t index = number / mPerSlab;
    std::unique_lock lock(mMutex);
    ZELKOR_ASSERT(mState[number] == State::Out);
    Slab& slab = mSlabs[index];
    const bool wasFull = mOut == mMaxChunks && !mClosed;
    --mOut;
    --slab.mBusy;
    if (mIdle >= mMaxIdle && slab.mBusy == 0)
    {
        // Beyond the limit, and the last chunk of its slab out: the slab goes back whole,
        // idle chunks and all.
        unmapped = UnmapLocked(index);
    }
    else
    {
        PushLocked(slab.mResidentHead, number, State::Resident);
        ++slab.mResident;
        ++mIdle;
        mFirstResident = std::min(mFirstResident, index);
        if (PastSurplusLocked())
            TrimLocked(lock);
    }
    lock.unlock();
    if (unmapped != nullptr)
        ReleaseSlab(unmapped, BytesOf(index));
    if (wasFull && mLimits.mOnAvailable)
        mLimits.mOnAvailable();
}

void PoolSlabs::TrimLocked(std::unique_lock<std::mutex>& lock) noexcept
{
    while (mIdle > mMaxIdle)
    {
        const std::size_t index = MostResidentLocked();
        if (index == mSlabsUsed)
            return;
        if (mSlabs[index].mBusy == 0)
        {
            // Wholly idle: it goes back whole.
            UnmapAndReleaseLocked(lock, index);
            continue;
        }
        if (!GiveBackPagesLocked(lock, index))
            return;  // the next trim tries again
        const Slab& slab = mSlabs[index];
        // Nothing of it in use or resident any more: the address space goes too.
        if (slab.mBusy == 0 && slab.mResident == 0 && slab.mData != nullptr)
            UnmapAndReleaseLocked(lock, index);
    }
}

std::size_t PoolSlabs::MostResidentLocked() const
{
    // The later one of equals: Take reaches it last. The most per call goes back.
    std::size_t index = mSlabsUsed;
    for (std::size_t i = 0; i < mSlabsUsed; ++i)
    {
        if (mSlabs[i].mResident != 0 && (index == mSlabsUsed || mSlabs[i].mResident >= mSlabs[index].mResident))
            index = i;
    }
    return index;
}

bool PoolSlabs::GiveBackPagesLocked(std::unique_lock<std::mutex>& lock, std::size_t index) noexcept
{
    Runs runs = TakeRunsLocked(index);
    lock.unlock();
    ResetRuns(runs);
    lock.lock();
    const int failure = PutBackRunsLocked(index, runs);
    if (failure != 0)
        ZLOG_WARN(Loggers::usb, "Memory pool could not give idle pages back: {}", Graph::SystemErrorText(failure));
    return failure == 0;
}

PoolSlabs::Runs PoolSlabs::FindRunsLocked(std::size_t index) const
{
    // Idle chunks without pages join a run rather than split it: one call gives back more.
    Runs runs;
    uint32_t runStart = 0;
    bool open = false;
    uint32_t lastResident = 0;
    const uint32_t first = FirstOf(index);
    const uint32_t end = first + CountOf(index);
    for (uint32_t number = first; number < end && runs.mCount < kRunsPerPass; ++number)
    {
        const State state = mState[number];
        if (state == State::Out || state == State::GivingBack)
        {
            if (open)
                runs.mRuns[runs.mCount++] = Run{runStart, lastResident - runStart + 1};
            open = false;
        }
        else if (state == State::Resident)
        {
            if (!open)
                runStart = number;
            open = true;
            lastResident = number;
        }
    }
    if (open && runs.mCount < kRunsPerPass)
        runs.mRuns[runs.mCount++] = Run{runStart, lastResident - runStart + 1};
    return runs;
}

PoolSlabs::Runs PoolSlabs::TakeRunsLocked(std::size_t index)
{
    Runs runs = FindRunsLocked(index);
    for (std::size_t r = 0; r < runs.mCount; ++r)
    {
        const Run& run = runs.mRuns[r];
        for (uint32_t number = run.mFirst; number < run.mFirst + run.mCount; ++number)
        {
            runs.mResident += mState[number] == State::Resident ? 1 : 0;
            mState[number] = State::GivingBack;
        }
        runs.mChunks += run.mCount;
    }
    Slab& slab = mSlabs[index];
    UnlistGivingBackLocked(slab);
    // Counted busy until they are back in the lists: the slab stays mapped meanwhile.
    slab.mResident -= runs.mResident;
    slab.mBusy += runs.mChunks;
    mIdle -= runs.mResident;
    return runs;
}

void PoolSlabs::UnlistGivingBackLocked(Slab& slab)
{
    // The lists keep the chunks not taken, in their order.
    for (uint32_t* head : {&slab.mResidentHead, &slab.mEmptyHead})
    {
        for (uint32_t* link = head; *link != 0;)
        {
            if (mState[*link - 1] == State::GivingBack)
                *link = std::exchange(mNext[*link - 1], 0);
            else
                link = &mNext[*link - 1];
        }
    }
}

void PoolSlabs::ResetRuns(Runs& runs) const noexcept
{
    for (std::size_t r = 0; r < runs.mCount; ++r)
    {
        const Run& run = runs.mRuns[r];
        runs.mErrors[r] = mMemory->Reset(reinterpret_cast<std::byte*>(Address(run.mFirst)), run.mCount * mChunkBytes);
    }
}

int PoolSlabs::PutBackRunsLocked(std::size_t index, const Runs& runs)
{
    Slab& slab = mSlabs[index];
    int failure = 0;
    // Pushed from the last, so that Take hands them out again in address order.
    for (std::size_t r = runs.mCount; r-- > 0;)
    {
        const Run& run = runs.mRuns[r];
        const int error = runs.mErrors[r];
        for (uint32_t number = run.mFirst + run.mCount; number-- > run.mFirst;)
        {
            if (error == 0)
                PushLocked(slab.mEmptyHead, number, State::Empty);
            else
            {
                // Kept idle (a chunk that had no pages counts as resident until the next trim).
                PushLocked(slab.mResidentHead, number, State::Resident);
                ++slab.mResident;
                ++mIdle;
            }
        }
        failure = error != 0 ? error : failure;
    }
    slab.mBusy -= runs.mChunks;
    mSettled.notify_all();
    mFirstEmpty = std::min(mFirstEmpty, index);
    mFirstResident = std::min(mFirstResident, index);
    return failure;
}

void PoolSlabs::Close() noexcept
{
    std::unique_lock lock(mMutex);
    mClosed = true;
    mMaxIdle = 0;
    // The wholly idle slabs go in one pass; the trim then reaches the idle chunks of the others.
    for (std::size_t index = 0; index < mSlabsUsed; ++index)
    {
        if (mSlabs[index].mData != nullptr && mSlabs[index].mBusy == 0)
            UnmapAndReleaseLocked(lock, index);
    }
    TrimLocked(lock);
}

bool PoolSlabs::HasRoom() const
{
    std::lock_guard lock(mMutex);
    return mOut < mMaxChunks;
}

uint64_t PoolSlabs::HandedOut() const
{
    std::lock_guard lock(mMutex);
    return mOut;
}

uint64_t PoolSlabs::ResidentIdle() const
{
    std::lock_guard lock(mMutex);
    return mIdle;
}

}  // namespace Zelkor::PoolDetail
