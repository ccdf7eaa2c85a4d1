#pragma once
// A bounded pool of equal chunks for a read stream. Allocate hands out a chunk as a shared
// pointer; when its last copy goes, the chunk returns to the pool (or its memory goes back to
// the system once enough chunks are idle, or when the pool is gone). A warmed-up pool
// allocates nothing: chunks and the shared pointers' control blocks are both reused.
//
// Chunks of a page or more are carved from slabs, mappings of their own of up to kSlabBytes
// (pages, not the heap: a heap may keep what it is given back, so a pool that shrinks after a
// burst would leave its peak resident). Memory goes back to the system a slab at a time: a
// stream that ends with its whole pool queued lets go of a GiB in about a hundred calls, not
// one call per chunk; each call costs the system a flush of every core's address cache, which
// a busy machine makes slow. Chunks smaller than a page come from the heap, one block each.
//
// The idle limit (mMaxIdleChunks, with mReleaseIdleChunks) bounds the idle chunks whose pages
// are resident. A chunk returned beyond it waits, resident, for the rest of its slab: when the
// slab's last chunk comes back the slab goes back whole. Chunks waiting so are at most one
// slab's worth (SurplusBound); past that, the idle chunks of the slabs that hold the most of
// them have their pages given back, in one call per run of neighbouring chunks, until the
// limit holds again. A chunk whose pages were given back stays in the pool (its contents are
// undefined).
// Allocate prefers an idle resident chunk, and the earliest slab, so that the later slabs
// drain and go back whole.
//
// Chunks may outlive the pool: their slabs go when the last of their chunks does, and the
// idle ones go with the pool.

#include <cstdint>
#include <functional>
#include <memory>

namespace Zelkor {

namespace Graph {
class VirtualMemory;
}  // namespace Graph

namespace PoolDetail {
class ControlBlockArena;
class PoolChunks;
}  // namespace PoolDetail

class MemoryPool
{
public:
    static constexpr uint64_t MaxAvailableChunks = 6553600;  // 50 MB of idle-list entries / 8
    // The largest mapping chunks are carved from.
    static constexpr uint64_t kSlabBytes = 8ULL << 20;

    struct Configuration
    {
        uint64_t mChunkSizeBytes = 0;
        uint64_t mMaxChunks = 0;  // handed out plus idle; 1 .. MaxAvailableChunks - 1
        uint64_t mMaxIdleChunks = 0;
        bool mReleaseIdleChunks = false;
        // Called, without the pool's lock, when the pool goes from no memory to some, on the
        // thread that lets the chunk go: no lock that it takes may be held while a chunk goes.
        std::function<void()> mOnChunkAvailable;
    };

    // `memory` maps the slabs (tests hand in a double); nullptr: the system's.
    explicit MemoryPool(Configuration configuration, std::shared_ptr<Graph::VirtualMemory> memory = nullptr);
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // A chunk, or empty when mMaxChunks chunks are handed out. Throws std::runtime_error
    // "VirtualAlloc failed: ..." when the system refuses the pages.
    std::shared_ptr<uint8_t[]> Allocate();
    bool HasMemoryAvailable() const;

    // Chunks whose memory the pool holds: handed out plus idle resident ones.
    uint64_t ChunkCount() const;
    // Idle chunks whose pages are resident (the idle limit's count, chunks waiting for their
    // slab included).
    uint64_t IdleCount() const;
    // Chunks per slab, and the most idle chunks beyond the limit that wait for their slab.
    uint64_t ChunksPerSlab() const;
    uint64_t SurplusBound() const;

private:
    std::shared_ptr<PoolDetail::PoolChunks> mChunks;
    std::shared_ptr<PoolDetail::ControlBlockArena> mArena;
};

}  // namespace Zelkor
