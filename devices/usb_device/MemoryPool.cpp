#include "usb_device/MemoryPool.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <new>

namespace Zelkor {

namespace PoolDetail {

// Recycles the control blocks of the chunks' shared pointers (all of one size). Every
// control block holds the arena, so it outlives the pool while chunks are still out.
class ControlBlockArena
{
public:
    explicit ControlBlockArena(std::size_t reserve) { mFree.reserve(reserve); }
    ~ControlBlockArena()
    {
        for (void* block : mFree)
            ::operator delete(block);
    }
    void* Allocate(std::size_t bytes)
    {
        {
            std::lock_guard lock(mMutex);
            if (mBlockSize == 0)
            {
                // Blocks for every chunk (up to a bound) and a few more for the moment when a
                // returned chunk is handed out again before its old block is released.
                mBlockSize = bytes;
                const std::size_t count = std::min<std::size_t>(mFree.capacity(), kPreallocated);
                while (mFree.size() < count)
                    mFree.push_back(::operator new(bytes));
            }
            if (bytes == mBlockSize && !mFree.empty())
            {
                void* block = mFree.back();
                mFree.pop_back();
                return block;
            }
        }
        return ::operator new(bytes);
    }
    void Deallocate(void* block, std::size_t bytes)
    {
        {
            std::lock_guard lock(mMutex);
            if (bytes == mBlockSize && mFree.size() < mFree.capacity())
            {
                mFree.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

private:
    static constexpr std::size_t kPreallocated = 1024;
    std::mutex mMutex;
    std::size_t mBlockSize = 0;
    std::vector<void*> mFree;
};

template <class T>
struct ArenaAllocator
{
    using value_type = T;
    std::shared_ptr<ControlBlockArena> arena;

    explicit ArenaAllocator(std::shared_ptr<ControlBlockArena> a) : arena(std::move(a)) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena)
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { arena->Deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const
    {
        return arena == other.arena;
    }
};

}  // namespace PoolDetail

struct MemoryPool::ChunkReturn
{
    std::weak_ptr<MemoryPool> pool;
    void operator()(uint8_t* chunk) const
    {
        if (const auto owner = pool.lock())
            owner->Return(chunk);
        else
            std::unique_ptr<uint8_t[]>{chunk};  // the pool is gone: free it here
    }
};

MemoryPool::MemoryPool(Configuration configuration) : mConfiguration(std::move(configuration))
{
    ZELKOR_ASSERT(mConfiguration.mMaxChunks > 0);
    ZELKOR_ASSERT(mConfiguration.mMaxChunks < MaxAvailableChunks, "Max chunks must be less than 50MB / 8");
    ZLOG_INFO(Loggers::usb, "Memory pool created with max_chunks={}, chunk_size_bytes={}", mConfiguration.mMaxChunks,
              mConfiguration.mChunkSizeBytes);
    mIdle.reserve(mConfiguration.mMaxChunks);
    // Slack for blocks whose chunk is already back while the block itself is still being released.
    mArena = std::make_shared<PoolDetail::ControlBlockArena>(mConfiguration.mMaxChunks + 16);
}

MemoryPool::~MemoryPool() = default;

std::shared_ptr<uint8_t[]> MemoryPool::Allocate()
{
    std::unique_ptr<uint8_t[]> chunk;
    {
        std::lock_guard lock(mMutex);
        if (!mIdle.empty())
        {
            chunk = std::move(mIdle.back());
            mIdle.pop_back();
        }
        else if (mChunks >= mConfiguration.mMaxChunks)
            return nullptr;
        else
            ++mChunks;
    }
    if (!chunk)
        chunk = std::make_unique_for_overwrite<uint8_t[]>(mConfiguration.mChunkSizeBytes);
    return std::shared_ptr<uint8_t[]>(chunk.release(), ChunkReturn{weak_from_this()},
                                      PoolDetail::ArenaAllocator<char>(mArena));
}

void MemoryPool::Return(uint8_t* raw)
{
    std::unique_ptr<uint8_t[]> chunk(raw);
    bool wasOutOfMemory = false;
    {
        std::lock_guard lock(mMutex);
        wasOutOfMemory = mIdle.empty() && mChunks >= mConfiguration.mMaxChunks;
        if (mConfiguration.mReleaseIdleChunks && mIdle.size() >= mConfiguration.mMaxIdleChunks)
            --mChunks;  // freed when `chunk` goes
        else
            mIdle.push_back(std::move(chunk));
    }
    if (wasOutOfMemory && mConfiguration.mOnChunkAvailable)
        mConfiguration.mOnChunkAvailable();
}

bool MemoryPool::HasMemoryAvailable() const
{
    std::lock_guard lock(mMutex);
    return !mIdle.empty() || mChunks < mConfiguration.mMaxChunks;
}

uint64_t MemoryPool::ChunkCount() const
{
    std::lock_guard lock(mMutex);
    return mChunks;
}

uint64_t MemoryPool::IdleCount() const
{
    std::lock_guard lock(mMutex);
    return mIdle.size();
}

}  // namespace Zelkor
