#pragma once
// A bounded pool of equal chunks for a read stream. Allocate hands out a chunk as a shared
// pointer; when its last copy goes, the chunk returns to the pool (or is freed once enough
// chunks are idle, or when the pool is gone). A warmed-up pool allocates nothing: chunks
// and the shared pointers' control blocks are both reused.
//
// Always create it with std::make_shared: chunks refer back to it weakly.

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

    explicit MemoryPool(Configuration configuration);
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // A chunk, or empty when mMaxChunks chunks exist and none is idle.
    std::shared_ptr<uint8_t[]> Allocate();
    bool HasMemoryAvailable() const;

    // Chunks in existence (handed out plus idle), and idle ones.
    uint64_t ChunkCount() const;
    uint64_t IdleCount() const;

private:
    struct ChunkReturn;
    void Return(uint8_t* chunk);

    Configuration mConfiguration;
    mutable std::mutex mMutex;
    std::vector<std::unique_ptr<uint8_t[]>> mIdle;  // last in, first out
    uint64_t mChunks = 0;
    std::shared_ptr<PoolDetail::ControlBlockArena> mArena;
};

}  // namespace Zelkor
