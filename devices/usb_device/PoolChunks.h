#pragma once
// The memory behind MemoryPool (see MemoryPool.h for what it promises), in one of two forms:
// HeapChunks, a heap block per chunk (chunks smaller than a page), and PoolSlabs, chunks
// carved from mappings (PoolSlabs.h). Chunks are numbered 0 .. maxChunks - 1 where the form
// needs it. All members may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Zelkor::PoolDetail {

struct ChunkLimits
{
    uint64_t mChunkBytes = 0;
    uint64_t mMaxChunks = 0;
    // Resident idle chunks kept; beyond it memory goes back. The largest value: none ever goes.
    uint64_t mMaxIdleChunks = 0;
    // Called, without the lock, when a return ends a time with every chunk handed out, until Close.
    std::function<void()> mOnAvailable;
};

class PoolChunks
{
public:
    struct Taken
    {
        uint32_t mNumber = 0;
        uint8_t* mData = nullptr;
    };

    virtual ~PoolChunks();

    // A chunk, or nothing when every chunk is handed out. Throws std::runtime_error
    // "VirtualAlloc failed: ..." when the system refuses the memory.
    virtual std::optional<Taken> Take() = 0;
    // Takes back a chunk handed out by Take.
    virtual void Give(Taken chunk) noexcept = 0;
    // The pool is gone: no idle chunk is kept from now on, and the idle ones go now.
    virtual void Close() noexcept = 0;

    virtual bool HasRoom() const = 0;
    virtual uint64_t HandedOut() const = 0;
    virtual uint64_t ResidentIdle() const = 0;
    virtual uint64_t ChunksPerSlab() const { return 1; }
    virtual uint64_t SurplusBound() const { return 0; }
};

// A heap block per chunk, the idle ones last in, first out.
class HeapChunks final : public PoolChunks
{
public:
    explicit HeapChunks(ChunkLimits limits);
    ~HeapChunks() override;

    std::optional<Taken> Take() override;
    void Give(Taken chunk) noexcept override;
    void Close() noexcept override;
    bool HasRoom() const override;
    uint64_t HandedOut() const override;
    uint64_t ResidentIdle() const override;

private:
    const ChunkLimits mLimits;
    mutable std::mutex mMutex;
    std::vector<uint8_t*> mIdle;
    uint64_t mMaxIdle;
    uint64_t mChunks = 0;  // handed out plus idle
    bool mClosed = false;
};

}  // namespace Zelkor::PoolDetail
