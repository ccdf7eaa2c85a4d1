#include "usb_device/MemoryPool.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

struct PoolWithCounter
{
    int available = 0;
    std::shared_ptr<MemoryPool> pool;
    PoolWithCounter(uint64_t maxChunks, uint64_t maxIdle, bool releaseIdle)
    {
        MemoryPool::Configuration c;
        c.mChunkSizeBytes = 64;
        c.mMaxChunks = maxChunks;
        c.mMaxIdleChunks = maxIdle;
        c.mReleaseIdleChunks = releaseIdle;
        c.mOnChunkAvailable = [this] { ++available; };
        pool = std::make_shared<MemoryPool>(c);
    }
};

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
