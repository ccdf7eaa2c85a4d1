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
    : mLimits(std::move(limits)), mChunkBytes(mLimits.chunkBytes), mMaxChunks(mLimits.maxChunks),
      mPerSlab(static_cast<uint32_t>(std::clamp<uint64_t>(slabBytes / mChunkBytes, 1, mMaxChunks))),
      // One slab's worth may wait for their slabs; a slab of one chunk never keeps one waiting.
      mSurplusBound(mPerSlab > 1 ? mPerSlab : 0), mSlabCount((mMaxChunks + mPerSlab - 1) / mPerSlab),
      mMemory(std::move(memory)), mSlabs(MakeZeroed<Slab>(mSlabCount)), mNext(MakeZeroed<uint32_t>(mMaxChunks)),
      mState(MakeZeroed<State>(mMaxChunks)), mMaxIdle(mLimits.maxIdleChunks)
{
    ZELKOR_ASSERT(mMaxChunks > 0 && mMaxChunks < std::numeric_limits<uint32_t>::max());
    ZELKOR_ASSERT(mChunkBytes > 0 && mMemory != nullptr);
}

PoolSlabs::~PoolSlabs()
{
    // Nothing is handed out any more: every chunk's pointer held this object.
    for (std::size_t i = 0; i < mSlabsUsed; ++i)
    {
        if (mSlabs[i].data != nullptr)
            ReleaseSlab(mSlabs[i].data, BytesOf(i));
    }
}

uint32_t PoolSlabs::CountOf(std::size_t slab) const
{
    return static_cast<uint32_t>(std::min<uint64_t>(mPerSlab, mMaxChunks - FirstOf(slab)));
}

uint8_t* PoolSlabs::Address(uint32_t number) const
{
    return mSlabs[number / mPerSlab].data + static_cast<uint64_t>(number % mPerSlab) * mChunkBytes;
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
    mIdle -= slab.resident;
    uint8_t* data = std::exchange(slab.data, nullptr);
    slab.resident = 0;
    slab.residentHead = 0;
    slab.emptyHead = 0;
    return data;
}

void PoolSlabs::ReleaseSlab(uint8_t* data, uint64_t bytes) const noexcept
{
    if (const int error = mMemory->Release(reinterpret_cast<std::byte*>(data), bytes))
        ::Zelkor::AssertionFailed("munmap( slab )", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                                  "VirtualFree failed: " + Graph::SystemErrorText(error));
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
            if (!PopLocked(slab.residentHead, number))
                continue;
            --slab.resident;
            ++slab.busy;
            --mIdle;
            ++mOut;
            return Taken{number, Address(number)};
        }
        for (; mFirstEmpty < mSlabsUsed; ++mFirstEmpty)
        {
            Slab& slab = mSlabs[mFirstEmpty];
            if (slab.data == nullptr || !PopLocked(slab.emptyHead, number))
                continue;
            ++slab.busy;
            ++mOut;
            return Taken{number, Address(number)};
        }
        // A slab to map: the earliest one that is not.
        for (index = 0; index < mSlabsUsed; ++index)
        {
            if (mSlabs[index].data == nullptr && !mSlabs[index].mapping)
                break;
        }
        if (index < mSlabCount)
            break;
        // Fewer than mMaxChunks are out, yet no chunk is idle and every slab is mapped: the
        // missing ones are giving their pages back, or their slab is being mapped.
        mSettled.wait(lock);
    }
    mSlabsUsed = std::max(mSlabsUsed, index + 1);
    mSlabs[index].mapping = true;
    mSlabs[index].busy = 1;
    ++mOut;
    const uint64_t bytes = BytesOf(index);
    lock.unlock();
    std::byte* address = nullptr;
    const int error = mMemory->AllocateCommitted(bytes, address);
    lock.lock();
    Slab& slab = mSlabs[index];
    slab.mapping = false;
    mSettled.notify_all();
    if (error != 0)
    {
        slab.busy = 0;
        --mOut;
        throw std::runtime_error(Graph::VirtualAllocFailedText(error));
    }
    slab.data = reinterpret_cast<uint8_t*>(address);
    // The first chunk goes out now; the others are handed out in address order.
    const uint32_t first = FirstOf(index);
    for (uint32_t number = first + CountOf(index); number-- > first + 1;)
        PushLocked(slab.emptyHead, number, State::Empty);
    mState[first] = State::Out;
    mFirstEmpty = std::min(mFirstEmpty, index);
    return Taken{first, slab.data};
}

void PoolSlabs::Give(Taken chunk) noexcept
{
    uint8_t* unmapped = nullptr;
    const uint32_t number = chunk.number;
    const std::size_t index = number / mPerSlab;
    std::unique_lock lock(mMutex);
    ZELKOR_ASSERT(mState[number] == State::Out);
    Slab& slab = mSlabs[index];
    const bool wasFull = mOut == mMaxChunks && !mClosed;
    --mOut;
    --slab.busy;
    if (mIdle >= mMaxIdle && slab.busy == 0)
    {
        // Beyond the limit, and the last chunk of its slab out: the slab goes back whole,
        // idle chunks and all.
        unmapped = UnmapLocked(index);
    }
    else
    {
        PushLocked(slab.residentHead, number, State::Resident);
        ++slab.resident;
        ++mIdle;
        mFirstResident = std::min(mFirstResident, index);
        if (mIdle > mMaxIdle + mSurplusBound)
            TrimLocked(lock);
    }
    lock.unlock();
    if (unmapped != nullptr)
        ReleaseSlab(unmapped, BytesOf(index));
    if (wasFull && mLimits.onAvailable)
        mLimits.onAvailable();
}

void PoolSlabs::TrimLocked(std::unique_lock<std::mutex>& lock) noexcept
{
    while (mIdle > mMaxIdle)
    {
        // The slab with the most resident idle chunks (the later one of equals: Take reaches
        // it last), which gives the most back per call.
        std::size_t index = mSlabsUsed;
        for (std::size_t i = 0; i < mSlabsUsed; ++i)
        {
            if (mSlabs[i].resident != 0 && (index == mSlabsUsed || mSlabs[i].resident >= mSlabs[index].resident))
                index = i;
        }
        if (index == mSlabsUsed)
            return;
        Slab& slab = mSlabs[index];
        if (slab.busy == 0)
        {
            // Wholly idle: it goes back whole.
            uint8_t* data = UnmapLocked(index);
            lock.unlock();
            ReleaseSlab(data, BytesOf(index));
            lock.lock();
            continue;
        }
        // Its resident chunks in runs between the chunks in use; idle chunks without pages
        // join a run rather than split it. All are taken out of the lists meanwhile.
        std::array<Run, kRunsPerPass> runs;
        std::size_t runCount = 0;
        uint32_t runStart = 0;
        bool open = false;
        uint32_t lastResident = 0;
        const uint32_t first = FirstOf(index);
        const uint32_t end = first + CountOf(index);
        for (uint32_t number = first; number < end && runCount < runs.size(); ++number)
        {
            const State state = mState[number];
            if (state == State::Out || state == State::GivingBack)
            {
                if (open)
                    runs[runCount++] = Run{runStart, lastResident - runStart + 1};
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
        if (open && runCount < runs.size())
            runs[runCount++] = Run{runStart, lastResident - runStart + 1};
        uint32_t taken = 0;
        uint32_t residentTaken = 0;
        for (std::size_t r = 0; r < runCount; ++r)
        {
            for (uint32_t number = runs[r].first; number < runs[r].first + runs[r].count; ++number)
            {
                residentTaken += mState[number] == State::Resident ? 1 : 0;
                mState[number] = State::GivingBack;
                ++taken;
            }
        }
        // The lists keep the chunks not taken, in their order.
        for (uint32_t* head : {&slab.residentHead, &slab.emptyHead})
        {
            for (uint32_t* link = head; *link != 0;)
            {
                if (mState[*link - 1] == State::GivingBack)
                    *link = std::exchange(mNext[*link - 1], 0);
                else
                    link = &mNext[*link - 1];
            }
        }
        slab.resident -= residentTaken;
        slab.busy += taken;
        mIdle -= residentTaken;
        lock.unlock();
        // The slab stays mapped meanwhile: its chunks giving back count as busy.
        std::array<int, kRunsPerPass> errors{};
        for (std::size_t r = 0; r < runCount; ++r)
            errors[r] =
                mMemory->Reset(reinterpret_cast<std::byte*>(Address(runs[r].first)), runs[r].count * mChunkBytes);
        lock.lock();
        int failure = 0;
        // Pushed from the last, so that Take hands them out again in address order.
        for (std::size_t r = runCount; r-- > 0;)
        {
            for (uint32_t number = runs[r].first + runs[r].count; number-- > runs[r].first;)
            {
                if (errors[r] == 0)
                    PushLocked(slab.emptyHead, number, State::Empty);
                else
                {
                    // Kept idle (a chunk that had no pages counts as resident until the next trim).
                    PushLocked(slab.residentHead, number, State::Resident);
                    ++slab.resident;
                    ++mIdle;
                }
            }
            failure = errors[r] != 0 ? errors[r] : failure;
        }
        slab.busy -= taken;
        mSettled.notify_all();
        mFirstEmpty = std::min(mFirstEmpty, index);
        mFirstResident = std::min(mFirstResident, index);
        if (failure != 0)
        {
            // The next trim tries again.
            ZLOG_WARN(Loggers::usb, "Memory pool could not give idle pages back: {}", Graph::SystemErrorText(failure));
            return;
        }
        if (slab.busy == 0 && slab.resident == 0 && slab.data != nullptr)
        {
            // Nothing of it is in use or resident: the address space goes too.
            uint8_t* data = UnmapLocked(index);
            lock.unlock();
            ReleaseSlab(data, BytesOf(index));
            lock.lock();
        }
    }
}

void PoolSlabs::Close() noexcept
{
    std::unique_lock lock(mMutex);
    mClosed = true;
    mMaxIdle = 0;
    // The wholly idle slabs go in one pass; the trim then reaches the idle chunks of the others.
    for (std::size_t index = 0; index < mSlabsUsed; ++index)
    {
        if (mSlabs[index].data == nullptr || mSlabs[index].busy != 0)
            continue;
        uint8_t* data = UnmapLocked(index);
        lock.unlock();
        ReleaseSlab(data, BytesOf(index));
        lock.lock();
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
