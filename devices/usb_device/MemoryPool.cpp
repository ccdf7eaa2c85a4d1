#include "usb_device/MemoryPool.h"

#include "packed_data_collection/VirtualMemory.h"
#include "usb_device/PoolSlabs.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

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
    std::shared_ptr<ControlBlockArena> mArena;

    explicit ArenaAllocator(std::shared_ptr<ControlBlockArena> arena) : mArena(std::move(arena)) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) : mArena(other.mArena)
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(mArena->Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { mArena->Deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const
    {
        return mArena == other.mArena;
    }
};

// Takes the chunk back when the last copy of its pointer goes. The chunks' memory outlives the
// pool while chunks are out.
struct ChunkReturn
{
    std::shared_ptr<PoolChunks> mChunks;
    uint32_t mNumber = 0;
    void operator()(uint8_t* data)
    {
        // Taken out of the deleter: memory freed here must not wait for the control block to go.
        const std::shared_ptr<PoolChunks> owner = std::move(mChunks);
        owner->Give(PoolChunks::Taken{mNumber, data});
    }
};

}  // namespace PoolDetail

MemoryPool::MemoryPool(Configuration configuration, std::shared_ptr<Graph::VirtualMemory> memory)
{
    // The checks keep the texts they have always been reported with.
    ZELKOR_ASSERT_AS(configuration.mMaxChunks > 0, "mConfiguration.mMaxChunks > 0");
    ZELKOR_ASSERT_AS(configuration.mMaxChunks < MaxAvailableChunks, "mConfiguration.mMaxChunks < MaxAvailableChunks",
                     "Max chunks must be less than 50MB / 8");
    ZLOG_INFO(Loggers::usb, "Memory pool created with max_chunks={}, chunk_size_bytes={}", configuration.mMaxChunks,
              configuration.mChunkSizeBytes);
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    PoolDetail::ChunkLimits limits;
    limits.mChunkBytes = configuration.mChunkSizeBytes;
    limits.mMaxChunks = configuration.mMaxChunks;
    limits.mMaxIdleChunks =
        configuration.mReleaseIdleChunks ? configuration.mMaxIdleChunks : std::numeric_limits<uint64_t>::max();
    limits.mOnAvailable = std::move(configuration.mOnChunkAvailable);
    // Pages of their own, not the heap's: a heap may keep what it is given back (glibc does
    // for blocks of this size once it has freed one), so a pool that shrinks after a burst
    // would leave its peak resident. A chunk smaller than a page would waste the rest of it.
    if (configuration.mChunkSizeBytes >= page)
        mChunks = std::make_shared<PoolDetail::PoolSlabs>(std::move(limits), kSlabBytes,
                                                          memory ? std::move(memory) : Graph::VirtualMemory::Default());
    else
        mChunks = std::make_shared<PoolDetail::HeapChunks>(std::move(limits));
    // Slack for blocks whose chunk is already back while the block itself is still being released.
    mArena = std::make_shared<PoolDetail::ControlBlockArena>(configuration.mMaxChunks + 16);
}

MemoryPool::~MemoryPool() { mChunks->Close(); }

std::shared_ptr<uint8_t[]> MemoryPool::Allocate()
{
    const auto taken = mChunks->Take();
    if (!taken)
        return nullptr;
    return std::shared_ptr<uint8_t[]>(taken->mData, PoolDetail::ChunkReturn{mChunks, taken->mNumber},
                                      PoolDetail::ArenaAllocator<char>(mArena));
}

bool MemoryPool::HasMemoryAvailable() const { return mChunks->HasRoom(); }

uint64_t MemoryPool::ChunkCount() const { return mChunks->HandedOut() + mChunks->ResidentIdle(); }

uint64_t MemoryPool::IdleCount() const { return mChunks->ResidentIdle(); }

uint64_t MemoryPool::ChunksPerSlab() const { return mChunks->ChunksPerSlab(); }

uint64_t MemoryPool::SurplusBound() const { return mChunks->SurplusBound(); }

}  // namespace Zelkor
