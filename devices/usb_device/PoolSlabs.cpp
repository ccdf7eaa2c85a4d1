#include "usb_device/PoolSlabs.h"

#include "packed_data_collection/Slab.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace Zelkor::PoolDetail {

namespace {

uint64_t PageBytes()
{
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

// A slab's memory: one mapping, or a heap block for a chunk smaller than a page (which a
// mapping of its own would round up to a page).
struct PoolSlabs::Memory
{
    Graph::Slab pages;
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* Data() const { return heap ? heap.get() : reinterpret_cast<uint8_t*>(pages.Data()); }
};

struct PoolSlabs::Slab
{
    Memory memory;
    uint8_t* data = nullptr;  // nullptr: not mapped
    uint32_t first = 0;       // its first chunk's number
    uint32_t count = 0;       // its chunks
    uint32_t busy = 0;        // handed out, or giving their pages back
    uint32_t resident = 0;    // idle with their pages
    uint32_t residentHead = kNone;
    uint32_t emptyHead = kNone;
    bool mapping = false;  // being mapped outside the lock
};

PoolSlabs::PoolSlabs(Limits limits, std::shared_ptr<Graph::VirtualMemory> memory, std::function<void()> onAvailable)
    : mChunkBytes(limits.chunkBytes), mMaxChunks(limits.maxChunks),
      mPerSlab(limits.chunkBytes < PageBytes() ? 1u
                                               : static_cast<uint32_t>(std::clamp<uint64_t>(
                                                     limits.slabBytes / limits.chunkBytes, 1, limits.maxChunks))),
      // One slab's worth may wait for their slabs; a slab of one chunk never keeps one waiting.
      mSurplusBound(mPerSlab > 1 ? mPerSlab : 0), mHeap(limits.chunkBytes < PageBytes()), mMemory(std::move(memory)),
      mOnAvailable(std::move(onAvailable)), mMaxIdle(limits.maxIdleChunks)
{
    ZELKOR_ASSERT(mMaxChunks > 0 && mMaxChunks < std::numeric_limits<uint32_t>::max());
    ZELKOR_ASSERT(mChunkBytes > 0);
    const uint64_t slabs = (mMaxChunks + mPerSlab - 1) / mPerSlab;
    mSlabs.resize(slabs);
    for (uint64_t i = 0; i < slabs; ++i)
    {
        mSlabs[i].first = static_cast<uint32_t>(i * mPerSlab);
        mSlabs[i].count = static_cast<uint32_t>(std::min<uint64_t>(mPerSlab, mMaxChunks - i * mPerSlab));
    }
    // Every list entry the pool can need, so that a warmed-up pool allocates nothing.
    mNext.assign(mMaxChunks, kNone);
    mState.assign(mMaxChunks, State::Empty);
}

PoolSlabs::~PoolSlabs() = default;

uint8_t* PoolSlabs::Address(uint32_t number) const
{
    const Slab& slab = mSlabs[number / mPerSlab];
    return slab.data + static_cast<uint64_t>(number - slab.first) * mChunkBytes;
}

uint32_t PoolSlabs::PopLocked(uint32_t& head)
{
    const uint32_t number = head;
    if (number != kNone)
    {
        head = mNext[number];
        mNext[number] = kNone;
        mState[number] = State::Out;
    }
    return number;
}

void PoolSlabs::PushLocked(uint32_t& head, uint32_t number, State state)
{
    mState[number] = state;
    mNext[number] = head;
    head = number;
}

PoolSlabs::Memory PoolSlabs::UnmapLocked(Slab& slab)
{
    Memory memory = std::move(slab.memory);
    mIdle -= slab.resident;
    slab.data = nullptr;
    slab.resident = 0;
    slab.residentHead = kNone;
    slab.emptyHead = kNone;
    return memory;
}

std::optional<PoolSlabs::Taken> PoolSlabs::Take()
{
    std::unique_lock lock(mMutex);
    std::vector<Slab>::iterator slot;
    for (;;)
    {
        if (mOut >= mMaxChunks)
            return std::nullopt;
        // A resident idle chunk first (no page to fault in), from the earliest slab.
        for (; mFirstResident < mSlabs.size(); ++mFirstResident)
        {
            Slab& slab = mSlabs[mFirstResident];
            if (slab.resident == 0)
                continue;
            const uint32_t number = PopLocked(slab.residentHead);
            --slab.resident;
            ++slab.busy;
            --mIdle;
            ++mOut;
            return Taken{number, Address(number)};
        }
        for (; mFirstEmpty < mSlabs.size(); ++mFirstEmpty)
        {
            Slab& slab = mSlabs[mFirstEmpty];
            if (slab.data == nullptr || slab.emptyHead == kNone)
                continue;
            const uint32_t number = PopLocked(slab.emptyHead);
            ++slab.busy;
            ++mOut;
            return Taken{number, Address(number)};
        }
        slot = std::find_if(mSlabs.begin(), mSlabs.end(), [](const Slab& s) { return !s.data && !s.mapping; });
        if (slot != mSlabs.end())
            break;
        // Fewer than mMaxChunks are out, yet no chunk is idle and every slab is mapped: the
        // missing ones are giving their pages back, or their slab is being mapped.
        mSettled.wait(lock);
    }
    Slab& slab = *slot;
    slab.mapping = true;
    slab.busy = 1;
    ++mOut;
    lock.unlock();
    Memory memory;
    try
    {
        const uint64_t bytes = mChunkBytes * slab.count;
        if (mHeap)
            memory.heap = std::make_unique_for_overwrite<uint8_t[]>(bytes);
        else
            memory.pages = Graph::Slab(bytes, mMemory);
    }
    catch (...)
    {
        lock.lock();
        slab.mapping = false;
        slab.busy = 0;
        --mOut;
        mSettled.notify_all();
        throw;
    }
    lock.lock();
    slab.memory = std::move(memory);
    slab.data = slab.memory.Data();
    slab.mapping = false;
    // The first chunk goes out now; the others are handed out in address order.
    for (uint32_t i = slab.count; i-- > 1;)
        PushLocked(slab.emptyHead, slab.first + i, State::Empty);
    mState[slab.first] = State::Out;
    if (slab.count > 1)
        mFirstEmpty = std::min<std::size_t>(mFirstEmpty, static_cast<std::size_t>(&slab - mSlabs.data()));
    mSettled.notify_all();
    return Taken{slab.first, slab.data};
}

void PoolSlabs::Give(uint32_t number) noexcept
{
    Memory unmapped;
    std::unique_lock lock(mMutex);
    ZELKOR_ASSERT(mState[number] == State::Out);
    const std::size_t index = number / mPerSlab;
    Slab& slab = mSlabs[index];
    const bool wasFull = mOut == mMaxChunks && !mClosed;
    --mOut;
    --slab.busy;
    if (mIdle >= mMaxIdle && slab.busy == 0)
    {
        // Beyond the limit, and the last chunk of its slab out: the slab goes back whole,
        // idle chunks and all.
        unmapped = UnmapLocked(slab);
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
    unmapped = Memory{};
    if (wasFull && mOnAvailable)
        mOnAvailable();
}

void PoolSlabs::TrimLocked(std::unique_lock<std::mutex>& lock) noexcept
{
    while (mIdle > mMaxIdle)
    {
        // The slab with the most resident idle chunks (the later one of equals: Take reaches
        // it last), which gives the most back per call.
        auto slab = mSlabs.end();
        for (auto s = mSlabs.begin(); s != mSlabs.end(); ++s)
        {
            if (s->resident != 0 && (slab == mSlabs.end() || s->resident >= slab->resident))
                slab = s;
        }
        if (slab == mSlabs.end())
            return;
        if (slab->busy == 0)
        {
            // Wholly idle: it goes back whole.
            Memory memory = UnmapLocked(*slab);
            lock.unlock();
            memory = Memory{};
            lock.lock();
            continue;
        }
        if (mHeap)
            return;  // unreachable: a heap slab holds one chunk
        // Its resident chunks in runs between the chunks in use; idle chunks without pages
        // join a run rather than split it. All are taken out of the lists meanwhile.
        std::array<Run, kRunsPerPass> runs;
        std::size_t runCount = 0;
        uint32_t runStart = kNone;
        uint32_t lastResident = kNone;
        const auto closeRun = [&] {
            if (lastResident != kNone)
                runs[runCount++] = Run{runStart, lastResident - runStart + 1};
            runStart = kNone;
            lastResident = kNone;
        };
        for (uint32_t number = slab->first; number < slab->first + slab->count && runCount < runs.size(); ++number)
        {
            const State state = mState[number];
            if (state == State::Out || state == State::GivingBack)
                closeRun();
            else if (state == State::Resident)
            {
                if (lastResident == kNone)
                    runStart = number;
                lastResident = number;
            }
        }
        if (runCount < runs.size())
            closeRun();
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
        for (uint32_t* head : {&slab->residentHead, &slab->emptyHead})
        {
            for (uint32_t* link = head; *link != kNone;)
            {
                if (mState[*link] == State::GivingBack)
                    *link = std::exchange(mNext[*link], kNone);
                else
                    link = &mNext[*link];
            }
        }
        slab->resident -= residentTaken;
        slab->busy += taken;
        mIdle -= residentTaken;
        const std::size_t index = static_cast<std::size_t>(&*slab - mSlabs.data());
        lock.unlock();
        // The slab stays mapped meanwhile: its chunks giving back count as busy.
        std::array<int, kRunsPerPass> errors{};
        for (std::size_t r = 0; r < runCount; ++r)
            errors[r] =
                mMemory->Reset(reinterpret_cast<std::byte*>(Address(runs[r].first)), runs[r].count * mChunkBytes);
        lock.lock();
        Slab& done = mSlabs[index];
        bool failed = false;
        // Pushed from the last, so that Take hands them out again in address order.
        for (std::size_t r = runCount; r-- > 0;)
        {
            for (uint32_t number = runs[r].first + runs[r].count; number-- > runs[r].first;)
            {
                if (errors[r] == 0)
                    PushLocked(done.emptyHead, number, State::Empty);
                else
                {
                    // Kept idle (a chunk that had no pages counts as resident until the next trim).
                    PushLocked(done.residentHead, number, State::Resident);
                    ++done.resident;
                    ++mIdle;
                }
            }
            failed = failed || errors[r] != 0;
        }
        done.busy -= taken;
        mSettled.notify_all();
        mFirstEmpty = std::min(mFirstEmpty, index);
        mFirstResident = std::min(mFirstResident, index);
        if (failed)
        {
            // The next trim tries again.
            ZLOG_WARN(Loggers::usb, "Memory pool could not give idle pages back: {}",
                      Graph::SystemErrorText(*std::find_if(errors.begin(), errors.end(), [](int e) { return e; })));
            return;
        }
        if (done.busy == 0 && done.resident == 0 && done.data)
        {
            // Nothing of it is in use or resident: the address space goes too.
            Memory memory = UnmapLocked(done);
            lock.unlock();
            memory = Memory{};
            lock.lock();
        }
    }
}

void PoolSlabs::Close() noexcept
{
    std::unique_lock lock(mMutex);
    mClosed = true;
    mMaxIdle = 0;
    // Every mapped slab has a chunk out or a resident idle one: the trim reaches them all.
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
