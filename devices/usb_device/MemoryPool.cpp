#include "usb_device/MemoryPool.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <unistd.h>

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

// Holds the chunk's memory while it is handed out, and takes it back to the pool.
struct MemoryPool::ChunkReturn
{
    std::weak_ptr<MemoryPool> pool;
    Chunk memory;
    void operator()(uint8_t*)
    {
        // Taken out of the deleter: the memory must not wait for the control block to go.
        Chunk chunk = std::move(memory);
        if (const auto owner = pool.lock())
            owner->Return(std::move(chunk));
        // Otherwise the pool is gone: the memory is freed here.
    }
};

MemoryPool::MemoryPool(Configuration configuration, std::shared_ptr<Graph::VirtualMemory> memory)
    : mConfiguration(std::move(configuration)), mMemory(std::move(memory))
{
    ZELKOR_ASSERT(mConfiguration.mMaxChunks > 0);
    ZELKOR_ASSERT(mConfiguration.mMaxChunks < MaxAvailableChunks, "Max chunks must be less than 50MB / 8");
    ZLOG_INFO(Loggers::usb, "Memory pool created with max_chunks={}, chunk_size_bytes={}", mConfiguration.mMaxChunks,
              mConfiguration.mChunkSizeBytes);
    // As many entries as can ever be idle, so that a return never allocates under the lock.
    mIdle.reserve(mConfiguration.mReleaseIdleChunks ? std::min(mConfiguration.mMaxChunks, mConfiguration.mMaxIdleChunks)
                                                    : mConfiguration.mMaxChunks);
    // Slack for blocks whose chunk is already back while the block itself is still being released.
    mArena = std::make_shared<PoolDetail::ControlBlockArena>(mConfiguration.mMaxChunks + 16);
}

MemoryPool::~MemoryPool() = default;

MemoryPool::Chunk MemoryPool::NewChunk() const
{
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    Chunk chunk;
    // Pages of its own, not the heap's: a heap may keep what it is given back (glibc does for
    // blocks of this size once it has freed one), so a pool that shrinks after a burst would
    // leave its peak resident. Unmapped pages go back to the system at once. A chunk smaller
    // than a page would waste the rest of it.
    if (mConfiguration.mChunkSizeBytes >= page)
        chunk.mPages = Graph::Slab(mConfiguration.mChunkSizeBytes, mMemory);
    else
        chunk.mHeap = std::make_unique_for_overwrite<uint8_t[]>(mConfiguration.mChunkSizeBytes);
    return chunk;
}

std::shared_ptr<uint8_t[]> MemoryPool::Allocate()
{
    Chunk chunk;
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
    if (!chunk.Data())
    {
        try
        {
            chunk = NewChunk();
        }
        catch (...)
        {
            std::lock_guard lock(mMutex);
            --mChunks;
            throw;
        }
    }
    uint8_t* bytes = chunk.Data();
    return std::shared_ptr<uint8_t[]>(bytes, ChunkReturn{weak_from_this(), std::move(chunk)},
                                      PoolDetail::ArenaAllocator<char>(mArena));
}

void MemoryPool::Return(Chunk chunk)
{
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
