#pragma once
// Chunks of a page or more carved from slabs, mappings of ChunksPerSlab() neighbouring chunks
// each (see MemoryPool.h for the promises). A chunk is handed out, idle with its pages
// resident, or idle without them (never used, or given back); the memory goes back to the
// system a slab at a time, or a run of neighbouring idle chunks at a time.
//
// The bookkeeping (a record per slab, two small entries per chunk) comes from zeroed pages
// that are touched only as slabs come into use, so a pool of a million chunks that uses a
// few costs no more.
//
// Locking: one mutex guards the bookkeeping, and it is always the last lock taken: no call
// leaves this class while it is held (the memory layer, the availability callback), so no
// system call that maps or gives memory back is made under it. A caller may hold a lock of
// its own around Take and HasRoom (the read stream holds its queue's lock), but not one that
// the availability callback takes around a return: the callback runs on the returning
// thread. Chunks being mapped or giving their pages back count as busy meanwhile, so that
// their slab stays mapped while the lock is released.

#include "usb_device/PoolChunks.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace Zelkor::Graph {
class VirtualMemory;
}  // namespace Zelkor::Graph

namespace Zelkor::PoolDetail {

class PoolSlabs final : public PoolChunks
{
public:
    PoolSlabs(ChunkLimits limits, uint64_t slabBytes, std::shared_ptr<Graph::VirtualMemory> memory);
    ~PoolSlabs() override;

    std::optional<Taken> Take() override;
    void Give(Taken chunk) noexcept override;
    void Close() noexcept override;
    bool HasRoom() const override;
    uint64_t HandedOut() const override;
    uint64_t ResidentIdle() const override;
    uint64_t ChunksPerSlab() const override { return mPerSlab; }
    uint64_t SurplusBound() const override { return mSurplusBound; }

private:
    // Zero is every field's starting value: the records live in zeroed pages.
    enum class State : uint8_t
    {
        Empty,      // idle, pages not resident
        Out,        // handed out
        Resident,   // idle, pages resident
        GivingBack  // its pages are being given back, outside the lock
    };
    struct Slab
    {
        uint8_t* mData;          // nullptr: not mapped
        uint32_t mBusy;          // handed out, or giving their pages back
        uint32_t mResident;      // idle with their pages
        uint32_t mResidentHead;  // lists of idle chunks: a chunk's number + 1, 0 for none
        uint32_t mEmptyHead;
        bool mMapping;  // being mapped outside the lock
    };
    // Neighbouring chunks of one slab whose pages go back in one call.
    struct Run
    {
        uint32_t mFirst = 0;
        uint32_t mCount = 0;
    };
    static constexpr std::size_t kRunsPerPass = 32;
    // One pass of the trim over a slab: the runs taken out of the lists, and how giving their
    // pages back went.
    struct Runs
    {
        std::array<Run, kRunsPerPass> mRuns{};
        std::size_t mCount = 0;
        uint32_t mChunks = 0;                     // in the runs, resident or not
        uint32_t mResident = 0;                   // of them, those that were resident
        std::array<int, kRunsPerPass> mErrors{};  // per run: 0, or the system's error
    };
    struct Free
    {
        void operator()(void* p) const { std::free(p); }
    };
    template <class T>
    using Zeroed = std::unique_ptr<T[], Free>;
    template <class T>
    static Zeroed<T> MakeZeroed(uint64_t count);

    uint32_t FirstOf(std::size_t slab) const { return static_cast<uint32_t>(slab * mPerSlab); }
    uint32_t CountOf(std::size_t slab) const;
    uint64_t BytesOf(std::size_t slab) const { return CountOf(slab) * mChunkBytes; }
    uint8_t* Address(uint32_t number) const;
    // Under the lock: pops an idle chunk from a list (it becomes Out), or returns false.
    bool PopLocked(uint32_t& head, uint32_t& number);
    void PushLocked(uint32_t& head, uint32_t number, State state);
    // Under the lock: more resident idle chunks than the limit and the chunks that may wait
    // for their slab together. Never wraps, also for a limit that never gives memory back.
    bool PastSurplusLocked() const { return mIdle > mMaxIdle && mIdle - mMaxIdle > mSurplusBound; }
    // Under the lock: marks the slab unmapped and returns its memory, which the caller gives
    // back (ReleaseSlab) once it has unlocked.
    uint8_t* UnmapLocked(std::size_t slab);
    void ReleaseSlab(uint8_t* data, uint64_t bytes) const noexcept;
    // UnmapLocked, then ReleaseSlab with `lock` released; it is held on entry and on return.
    void UnmapAndReleaseLocked(std::unique_lock<std::mutex>& lock, std::size_t slab) noexcept;

    // Gives back the pages of resident idle chunks, a slab at a time (those with the most
    // first), until at most mMaxIdle are resident. Unlocks around the system calls; `lock`
    // is held on entry and on return.
    void TrimLocked(std::unique_lock<std::mutex>& lock) noexcept;
    // Under the lock: the slab with the most resident idle chunks, or mSlabsUsed when none has one.
    std::size_t MostResidentLocked() const;
    // The pages of the resident idle chunks of a slab that has chunks in use go back, the lock
    // released around the system calls as for TrimLocked. False when the system refused some:
    // those chunks stay resident and idle.
    bool GiveBackPagesLocked(std::unique_lock<std::mutex>& lock, std::size_t slab) noexcept;
    // Under the lock: the slab's resident chunks in runs between the chunks in use, taken out
    // of the lists and counted busy.
    Runs TakeRunsLocked(std::size_t slab);
    Runs FindRunsLocked(std::size_t slab) const;
    // Under the lock: the slab's chunks giving their pages back leave its lists.
    void UnlistGivingBackLocked(Slab& slab);
    // Without the lock: gives the runs' pages back, noting each run's error.
    void ResetRuns(Runs& runs) const noexcept;
    // Under the lock: lists the runs' chunks again, without pages where they went back and
    // resident where they did not. Returns a refusal's error, or 0.
    int PutBackRunsLocked(std::size_t slab, const Runs& runs);

    const ChunkLimits mLimits;
    const uint64_t mChunkBytes;
    const uint64_t mMaxChunks;
    const uint32_t mPerSlab;
    const uint64_t mSurplusBound;
    const std::size_t mSlabCount;
    const std::shared_ptr<Graph::VirtualMemory> mMemory;

    mutable std::mutex mMutex;
    std::condition_variable mSettled;  // a slab got mapped, or chunks gave their pages back
    Zeroed<Slab> mSlabs;
    Zeroed<uint32_t> mNext;      // per chunk: the next in its list, + 1
    Zeroed<State> mState;        // per chunk
    std::size_t mSlabsUsed = 0;  // no slab from here on was ever mapped
    uint64_t mMaxIdle;
    uint64_t mOut = 0;
    uint64_t mIdle = 0;              // resident idle chunks
    std::size_t mFirstResident = 0;  // no slab before it has a resident idle chunk
    std::size_t mFirstEmpty = 0;     // no mapped slab before it has an idle chunk without pages
    bool mClosed = false;
};

}  // namespace Zelkor::PoolDetail
