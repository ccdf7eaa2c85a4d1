#pragma once
// The memory behind MemoryPool (see MemoryPool.h for what it promises): chunks numbered
// 0 .. maxChunks - 1, carved from slabs of ChunksPerSlab() neighbouring chunks, each slab one
// mapping (or, for chunks smaller than a page, one heap block per chunk). Every chunk is
// handed out, idle with its pages resident, or idle without them (never used, or given back).
//
// Thread safety: all members may be called from any thread; one mutex guards the
// bookkeeping, and no system call that gives memory back is made under it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Zelkor::Graph {
class VirtualMemory;
}  // namespace Zelkor::Graph

namespace Zelkor::PoolDetail {

class PoolSlabs
{
public:
    struct Limits
    {
        uint64_t chunkBytes = 0;
        uint64_t maxChunks = 0;
        uint64_t maxIdleChunks = 0;  // resident idle chunks kept; beyond it memory goes back
        uint64_t slabBytes = 0;      // the largest slab
    };
    struct Taken
    {
        uint32_t number = 0;
        uint8_t* data = nullptr;
    };

    // `onAvailable` is called, without the lock, when a return ends a time with every chunk
    // handed out, until Close.
    PoolSlabs(Limits limits, std::shared_ptr<Graph::VirtualMemory> memory, std::function<void()> onAvailable);
    ~PoolSlabs();
    PoolSlabs(const PoolSlabs&) = delete;
    PoolSlabs& operator=(const PoolSlabs&) = delete;

    // A chunk, or nothing when every chunk is handed out. Throws std::runtime_error
    // "VirtualAlloc failed: ..." when the system refuses a new slab.
    std::optional<Taken> Take();
    // Takes back a chunk handed out by Take.
    void Give(uint32_t number) noexcept;
    // The pool is gone: no idle chunk is kept from now on, and the idle ones go now.
    void Close() noexcept;

    bool HasRoom() const;
    uint64_t HandedOut() const;
    uint64_t ResidentIdle() const;
    uint64_t ChunksPerSlab() const { return mPerSlab; }
    uint64_t SurplusBound() const { return mSurplusBound; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    enum class State : uint8_t
    {
        Out,        // handed out (or a slab being mapped for it)
        Resident,   // idle, pages resident
        Empty,      // idle, pages not resident
        GivingBack  // its pages are being given back, outside the lock
    };
    struct Memory;
    struct Slab;
    struct Run
    {
        uint32_t first = 0;
        uint32_t count = 0;
    };
    static constexpr std::size_t kRunsPerPass = 32;

    uint8_t* Address(uint32_t number) const;
    // Under the lock: pops an idle chunk of the slab from the list, or kNone.
    uint32_t PopLocked(uint32_t& head);
    void PushLocked(uint32_t& head, uint32_t number, State state);
    // Under the lock: takes the slab's memory away and marks it unmapped; the caller lets
    // the memory go once it has unlocked.
    Memory UnmapLocked(Slab& slab);
    // Gives back the pages of resident idle chunks, slabs handed out from last first, until
    // at most mMaxIdle are resident. Takes and releases the lock itself; `lock` is held on
    // entry and on return.
    void TrimLocked(std::unique_lock<std::mutex>& lock) noexcept;

    const uint64_t mChunkBytes;
    const uint64_t mMaxChunks;
    const uint32_t mPerSlab;
    const uint64_t mSurplusBound;
    const bool mHeap;
    const std::shared_ptr<Graph::VirtualMemory> mMemory;
    const std::function<void()> mOnAvailable;

    mutable std::mutex mMutex;
    std::condition_variable mSettled;  // a slab got mapped, or chunks gave their pages back
    std::vector<Slab> mSlabs;
    std::vector<uint32_t> mNext;  // per chunk: the next in its slab's idle list
    std::vector<State> mState;    // per chunk
    uint64_t mMaxIdle;
    uint64_t mOut = 0;
    uint64_t mIdle = 0;              // resident idle chunks
    std::size_t mFirstResident = 0;  // no slab before it has a resident idle chunk
    std::size_t mFirstEmpty = 0;     // no mapped slab before it has an idle chunk without pages
    bool mClosed = false;
};

}  // namespace Zelkor::PoolDetail
