#pragma once
// A bounded pool of equal chunks for a read stream. Allocate hands out a chunk as a shared
// pointer; when its last copy goes, the chunk returns to the pool (or is freed once enough
// chunks are idle, or when the pool is gone). A warmed-up pool allocates nothing: chunks
// and the shared pointers' control blocks are both reused. A chunk of a page or more is a
// mapping of its own, so a chunk the pool frees gives its pages back to the system at once,
// whatever the heap allocator keeps; smaller ones come from the heap.
//
// Always create it with std::make_shared: chunks refer back to it weakly.

#include "packed_data_collection/Slab.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Zelkor {

namespace PoolDetail {
class ControlBlockArena;
}  // namespace PoolDetail

class MemoryPool : public std::enable_shared_from_this<MemoryPool>
{
public:
    static constexpr uint64_t MaxAvailableChunks = 6553600;  // 50 MB of idle-list entries / 8

    struct Configuration
    {
        uint64_t mChunkSizeBytes = 0;
        uint64_t mMaxChunks = 0;  // handed out plus idle; 1 .. MaxAvailableChunks - 1
        uint64_t mMaxIdleChunks = 0;
        bool mReleaseIdleChunks = false;
        // Called, without the pool's lock, when the pool goes from no memory to some.
        std::function<void()> mOnChunkAvailable;
    };

    // `memory` maps the chunks (tests hand in a double).
    explicit MemoryPool(Configuration configuration,
                        std::shared_ptr<Graph::VirtualMemory> memory = Graph::VirtualMemory::Default());
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // A chunk, or empty when mMaxChunks chunks exist and none is idle. Throws
    // std::runtime_error "VirtualAlloc failed: ..." when the system refuses the pages.
    std::shared_ptr<uint8_t[]> Allocate();
    bool HasMemoryAvailable() const;

    // Chunks in existence (handed out plus idle), and idle ones.
    uint64_t ChunkCount() const;
    uint64_t IdleCount() const;

private:
    // A chunk's memory: its own pages, or a heap block for a chunk smaller than a page.
    struct Chunk
    {
        Graph::Slab mPages;
        std::unique_ptr<uint8_t[]> mHeap;
        uint8_t* Data() const { return mHeap ? mHeap.get() : reinterpret_cast<uint8_t*>(mPages.Data()); }
    };
    struct ChunkReturn;
    void Return(Chunk chunk);
    Chunk NewChunk() const;

    Configuration mConfiguration;
    std::shared_ptr<Graph::VirtualMemory> mMemory;
    mutable std::mutex mMutex;
    std::vector<Chunk> mIdle;  // last in, first out
    uint64_t mChunks = 0;
    std::shared_ptr<PoolDetail::ControlBlockArena> mArena;
};

}  // namespace Zelkor
