#include "usb_device/MemoryPool.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

namespace Zelkor::Testing {
namespace {

struct PoolWithCounter
{
    int available = 0;
    std::shared_ptr<MemoryPool> pool;
    PoolWithCounter(uint64_t maxChunks, uint64_t maxIdle, bool releaseIdle, uint64_t chunkBytes = 64)
    {
        MemoryPool::Configuration c;
        c.mChunkSizeBytes = chunkBytes;
        c.mMaxChunks = maxChunks;
        c.mMaxIdleChunks = maxIdle;
        c.mReleaseIdleChunks = releaseIdle;
        c.mOnChunkAvailable = [this] { ++available; };
        pool = std::make_shared<MemoryPool>(c);
    }
};

// The process's resident memory.
uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(MemoryPool, ExhaustionAndTheAvailabilityCallback)
{
    PoolWithCounter p(3, 3, true);
    std::vector<std::shared_ptr<uint8_t[]>> chunks;
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(p.pool->HasMemoryAvailable());
        chunks.push_back(p.pool->Allocate());
        ASSERT_NE(chunks.back(), nullptr);
    }
    EXPECT_FALSE(p.pool->HasMemoryAvailable());
    EXPECT_EQ(p.pool->Allocate(), nullptr);

    uint8_t* returned = chunks.back().get();
    chunks.pop_back();  // the pool had no memory: one callback
    EXPECT_EQ(p.available, 1);
    chunks.pop_back();  // an idle chunk already exists: none
    EXPECT_EQ(p.available, 1);
    EXPECT_EQ(p.pool->IdleCount(), 2u);

    auto again = p.pool->Allocate();
    EXPECT_NE(again.get(), returned);  // last in, first out: the second returned comes first
    auto third = p.pool->Allocate();
    EXPECT_EQ(third.get(), returned);
}

TEST(MemoryPool, IdleLimitFreesReturnedChunks)
{
    struct Case
    {
        uint64_t maxIdle;
        bool release;
        uint64_t idleAfter;
        uint64_t chunksAfter;
    };
    const Case cases[] = {{0, true, 0, 0}, {2, true, 2, 2}, {0, false, 4, 4}};
    for (const Case& c : cases)
    {
        PoolWithCounter p(4, c.maxIdle, c.release);
        {
            std::vector<std::shared_ptr<uint8_t[]>> chunks;
            for (int i = 0; i < 4; ++i)
                chunks.push_back(p.pool->Allocate());
        }
        EXPECT_EQ(p.pool->IdleCount(), c.idleAfter) << c.maxIdle << c.release;
        EXPECT_EQ(p.pool->ChunkCount(), c.chunksAfter) << c.maxIdle << c.release;
        EXPECT_EQ(p.available, 1);
        EXPECT_NE(p.pool->Allocate(), nullptr);
    }
}

TEST(MemoryPool, ChunkReleasedAfterThePoolIsFreedDirectly)
{
    std::shared_ptr<uint8_t[]> survivor;
    int available = 0;
    {
        PoolWithCounter p(1, 1, true);
        survivor = p.pool->Allocate();
        survivor[0] = 7;
        available = p.available;
    }
    EXPECT_EQ(survivor[0], 7);
    survivor.reset();  // no pool to return to, no callback
    EXPECT_EQ(available, 0);
}

// A pool that grew to its cap during a burst and shrank again gives the pages of the chunks it
// freed back to the system, also where the heap keeps what it is given back. Resident memory
// is measured relative to the start, with room for what the process does meanwhile.
TEST(MemoryPoolDeathTest, ChunksLetGoGoBackToTheSystemWhateverTheHeapKeeps)
{
    // In a process of its own: the heap settings would stay with every later test.
    EXPECT_EXIT(
        {
            // A heap that keeps every block of a chunk's size it is given back, as glibc's does
            // once its moving threshold has passed the chunk size.
            mallopt(M_MMAP_THRESHOLD, 32 << 20);
            mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
            constexpr uint64_t kChunkBytes = 128 * 1024;
            constexpr uint64_t kChunks = 1024;  // 128 MiB
            constexpr uint64_t kIdleChunks = 128;
            constexpr uint64_t kMiB = 1024 * 1024;
            PoolWithCounter p(kChunks, kIdleChunks, true, kChunkBytes);
            const uint64_t start = ResidentBytes();
            uint64_t grown = 0;
            {
                std::vector<std::shared_ptr<uint8_t[]>> chunks;
                while (auto chunk = p.pool->Allocate())
                {
                    std::memset(chunk.get(), 1, kChunkBytes);
                    chunks.push_back(std::move(chunk));
                }
                grown = ResidentBytes();
            }
            const uint64_t after = ResidentBytes();
            std::fprintf(stderr, "resident: %llu MiB at the start, %llu MiB at the cap, %llu MiB after\n",
                         static_cast<unsigned long long>(start / kMiB), static_cast<unsigned long long>(grown / kMiB),
                         static_cast<unsigned long long>(after / kMiB));
            const bool measured = grown >= start + 100 * kMiB;
            const bool givenBack = after <= start + kIdleChunks * kChunkBytes + 24 * kMiB;
            std::fflush(nullptr);
            std::_Exit(measured && givenBack && p.pool->IdleCount() == kIdleChunks ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MemoryPoolDeathTest, ChunkCountBounds)
{
    const auto make = [](uint64_t maxChunks) {
        Testing::MirrorLogToStderr();
        MemoryPool::Configuration c;
        c.mChunkSizeBytes = 1;
        c.mMaxChunks = maxChunks;
        c.mOnChunkAvailable = [] {};
        std::make_shared<MemoryPool>(c);
    };
    EXPECT_DEATH(make(0), "mConfiguration.mMaxChunks > 0");
    EXPECT_DEATH(make(MemoryPool::MaxAvailableChunks),
                 "Max chunks must be less than 50MB / 8 : mConfiguration.mMaxChunks < MaxAvailableChunks");
}

}  // namespace Zelkor::Testing
