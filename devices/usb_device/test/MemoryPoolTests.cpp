#include "usb_device/MemoryPool.h"

#include "packed_data_collection/CountingVirtualMemory.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

namespace Zelkor::Testing {
namespace {

struct PoolWithCounter
{
    int available = 0;
    std::shared_ptr<MemoryPool> pool;
    PoolWithCounter(uint64_t maxChunks, uint64_t maxIdle, bool releaseIdle, uint64_t chunkBytes = 64,
                    std::shared_ptr<Graph::VirtualMemory> memory = nullptr)
    {
        MemoryPool::Configuration c;
        c.mChunkSizeBytes = chunkBytes;
        c.mMaxChunks = maxChunks;
        c.mMaxIdleChunks = maxIdle;
        c.mReleaseIdleChunks = releaseIdle;
        c.mOnChunkAvailable = [this] { ++available; };
        pool = std::make_shared<MemoryPool>(c, std::move(memory));
    }
};

using Op = Graph::CountingVirtualMemory::Operation;

// The read stream's chunk size: whole pages, many of them to a slab.
constexpr uint64_t kStreamChunkBytes = 128 * 1024;

// Writes a stream chunk at both ends: a chunk whose memory is not the caller's to write, or
// only partly, faults. What the pool decides never depends on which pages are resident, and
// writing every page would make these tests spend their time faulting pages in (and under
// ThreadSanitizer, its shadow of every byte written).
void WriteEnds(const std::shared_ptr<uint8_t[]>& chunk, uint8_t value)
{
    chunk[0] = value;
    chunk[kStreamChunkBytes - 1] = value;
}

// A pool of stream chunks over a counting memory layer, all chunks handed out (and written).
struct FullPool
{
    std::shared_ptr<Graph::CountingVirtualMemory> memory = std::make_shared<Graph::CountingVirtualMemory>();
    PoolWithCounter p;
    std::vector<std::shared_ptr<uint8_t[]>> chunks;
    FullPool(uint64_t maxChunks, uint64_t maxIdle, bool releaseIdle = true)
        : p(maxChunks, maxIdle, releaseIdle, kStreamChunkBytes, memory)
    {
        while (auto chunk = p.pool->Allocate())
        {
            WriteEnds(chunk, 1);
            chunks.push_back(std::move(chunk));
        }
    }
    uint64_t PerSlab() const { return p.pool->ChunksPerSlab(); }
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

TEST(MemoryPool, ChunksAreCarvedFromSlabsAndReused)
{
    // Three whole slabs and a part of one.
    PoolWithCounter probe(1000, 0, true, kStreamChunkBytes);
    const uint64_t perSlab = probe.pool->ChunksPerSlab();
    ASSERT_GT(perSlab, 1u);
    const uint64_t total = 3 * perSlab + 5;
    FullPool full(total, total);
    EXPECT_EQ(full.chunks.size(), total);
    EXPECT_EQ(full.memory->Calls(Op::AllocateCommitted), 4u);
    for (uint64_t i = 1; i < total; ++i)
    {
        if (i % perSlab != 0)  // neighbours in a slab, handed out in address order
        {
            EXPECT_EQ(full.chunks[i].get(), full.chunks[i - 1].get() + kStreamChunkBytes) << i;
        }
    }
    std::vector<uint8_t*> addresses;
    for (const auto& chunk : full.chunks)
        addresses.push_back(chunk.get());
    full.chunks.clear();
    EXPECT_EQ(full.p.pool->IdleCount(), total);
    EXPECT_EQ(full.p.pool->ChunkCount(), total);
    // Taken again: the same memory, nothing mapped or given back.
    std::vector<std::shared_ptr<uint8_t[]>> again;
    while (auto chunk = full.p.pool->Allocate())
        again.push_back(std::move(chunk));
    std::vector<uint8_t*> reused;
    for (const auto& chunk : again)
        reused.push_back(chunk.get());
    std::sort(addresses.begin(), addresses.end());
    std::sort(reused.begin(), reused.end());
    EXPECT_EQ(reused, addresses);
    EXPECT_EQ(full.memory->Calls(Op::AllocateCommitted), 4u);
    EXPECT_EQ(full.memory->Calls(Op::Release) + full.memory->Calls(Op::Reset), 0u);
}

// A stream that ends with its whole pool queued lets every chunk go at once: the memory goes
// back a slab at a time, not in one system call per chunk, whatever the order of the returns,
// and the chunks kept idle stay within the limit.
TEST(MemoryPool, ADrainedPoolGivesItsMemoryBackInFewCalls)
{
    constexpr uint64_t kChunks = 1024;  // 128 MiB
    constexpr uint64_t kIdle = 128;
    enum class Order
    {
        AsHandedOut,
        Reversed,
        NearlyAsHandedOut,  // shuffled 32 at a time, as a consumer holding a few chunks longer
        Shuffled,
    };
    struct Case
    {
        Order order;
        uint64_t mostCalls;
    };
    // At most one call per 4 MiB given back (a chunk's own mapping would take 32). In the worst
    // order the slabs empty late and their chunks go back in short runs, still in fewer calls
    // than chunks.
    constexpr uint64_t kReturnedBytes = (kChunks - kIdle) * kStreamChunkBytes;
    const Case cases[] = {{Order::AsHandedOut, kReturnedBytes / (4 << 20)},
                          {Order::Reversed, kReturnedBytes / (4 << 20)},
                          {Order::NearlyAsHandedOut, kReturnedBytes / (4 << 20)},
                          {Order::Shuffled, (kChunks - kIdle) * 2 / 3}};
    for (const auto& [order, mostCalls] : cases)
    {
        SCOPED_TRACE(static_cast<int>(order));
        FullPool full(kChunks, kIdle);
        ASSERT_EQ(full.chunks.size(), kChunks);
        std::mt19937 random(7);
        if (order == Order::Reversed)
            std::reverse(full.chunks.begin(), full.chunks.end());
        if (order == Order::NearlyAsHandedOut)
        {
            for (auto at = full.chunks.begin(); at != full.chunks.end(); at += 32)
                std::shuffle(at, at + 32, random);
        }
        if (order == Order::Shuffled)
            std::shuffle(full.chunks.begin(), full.chunks.end(), random);
        uint64_t mostIdle = 0;
        for (auto& chunk : full.chunks)
        {
            chunk.reset();
            mostIdle = std::max(mostIdle, full.p.pool->IdleCount());
        }
        EXPECT_LE(full.memory->Calls(Op::Release) + full.memory->Calls(Op::Reset), mostCalls);
        EXPECT_LE(full.p.pool->IdleCount(), kIdle);
        EXPECT_LE(mostIdle, kIdle + full.p.pool->SurplusBound());
        EXPECT_EQ(full.p.pool->ChunkCount(), full.p.pool->IdleCount());
        if (order == Order::AsHandedOut || order == Order::Reversed)
        {
            // Whole slabs back, none kept but those of the idle chunks.
            EXPECT_EQ(full.memory->Calls(Op::Reset), 0u);
            EXPECT_EQ(full.memory->LiveBlocks(), static_cast<int64_t>(kIdle / full.PerSlab()));
            EXPECT_EQ(full.p.pool->IdleCount(), kIdle);
        }
    }
}

// A pool that never gives idle chunks back (no limit, or the largest one, where the limit and
// the chunks that may wait for their slab add up past the largest count): every chunk comes
// back idle and resident, whatever the order, and nothing goes back to the system until the
// pool goes.
TEST(MemoryPool, APoolWithoutAnIdleLimitKeepsEveryChunk)
{
    constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
    struct Case
    {
        uint64_t maxIdle;
        bool release;
    };
    const Case cases[] = {{0, false}, {kMost, true}, {kMost - 1, true}};
    for (const auto& [maxIdle, release] : cases)
    {
        SCOPED_TRACE(testing::Message() << maxIdle << " " << release);
        auto full = std::make_unique<FullPool>(1024, maxIdle, release);
        const uint64_t total = full->chunks.size();
        ASSERT_EQ(total, 1024u);
        const uint64_t perSlab = full->PerSlab();
        const auto memory = full->memory;
        // Every slab keeps a chunk out until the end, so that none could go back whole.
        std::vector<std::shared_ptr<uint8_t[]>> kept;
        for (uint64_t i = 0; i < total; i += perSlab)
            kept.push_back(std::move(full->chunks[i]));
        std::mt19937 random(11);
        std::shuffle(full->chunks.begin(), full->chunks.end(), random);
        uint64_t returned = 0;
        for (auto& chunk : full->chunks)
        {
            if (!chunk)
                continue;
            chunk.reset();
            ++returned;
            ASSERT_EQ(full->p.pool->IdleCount(), returned);
        }
        kept.clear();
        EXPECT_EQ(full->p.pool->IdleCount(), total);
        EXPECT_EQ(full->p.pool->ChunkCount(), total);
        EXPECT_EQ(memory->Calls(Op::Reset) + memory->Calls(Op::Release), 0u);
        // Taken again: the same slabs.
        std::vector<std::shared_ptr<uint8_t[]>> again;
        while (auto chunk = full->p.pool->Allocate())
            again.push_back(std::move(chunk));
        EXPECT_EQ(again.size(), total);
        EXPECT_EQ(memory->Calls(Op::AllocateCommitted), total / perSlab);
        again.clear();
        EXPECT_EQ(memory->Calls(Op::Reset) + memory->Calls(Op::Release), 0u);
        full.reset();
        EXPECT_EQ(memory->LiveBlocks(), 0);
    }
}

// Every slab keeps one chunk out, so none can go back whole: the idle chunks beyond the limit
// give their pages back all the same (a slab at a time), and are handed out again later.
TEST(MemoryPool, TheIdleLimitHoldsWhileEverySlabHasAChunkOut)
{
    constexpr uint64_t kChunks = 1024;
    constexpr uint64_t kIdle = 100;
    FullPool full(kChunks, kIdle);
    const uint64_t perSlab = full.PerSlab();
    const uint64_t slabs = kChunks / perSlab;
    std::vector<std::shared_ptr<uint8_t[]>> kept;
    for (uint64_t i = 0; i < kChunks; ++i)
    {
        if (i % perSlab == perSlab / 2)
            kept.push_back(std::move(full.chunks[i]));
        full.chunks[i].reset();
        EXPECT_LE(full.p.pool->IdleCount(), kIdle + full.p.pool->SurplusBound()) << i;
    }
    const uint64_t idle = full.p.pool->IdleCount();
    EXPECT_LE(idle, kIdle + full.p.pool->SurplusBound());
    EXPECT_EQ(full.p.pool->ChunkCount(), slabs + idle);
    EXPECT_EQ(full.memory->Calls(Op::Release), 0u);
    EXPECT_GE(full.memory->Bytes(Op::Reset), (kChunks - slabs - idle) * kStreamChunkBytes);
    EXPECT_LE(full.memory->Calls(Op::Reset), 2 * slabs);
    // Given back pages are memory of the pool still: every chunk comes out again, no new slab.
    std::vector<std::shared_ptr<uint8_t[]>> again;
    while (auto chunk = full.p.pool->Allocate())
    {
        WriteEnds(chunk, 2);
        again.push_back(std::move(chunk));
    }
    EXPECT_EQ(again.size(), kChunks - slabs);
    EXPECT_EQ(full.memory->Calls(Op::AllocateCommitted), slabs);
    EXPECT_EQ(full.p.pool->IdleCount(), 0u);
}

TEST(MemoryPool, SlabsOutliveThePoolUntilTheirLastChunkGoes)
{
    auto full = std::make_unique<FullPool>(4 * 64, 2 * 64);
    const uint64_t perSlab = full->PerSlab();
    ASSERT_EQ(perSlab, 64u);
    const auto memory = full->memory;
    // Two chunks of the first slab stay out; the rest comes back, up to two slabs' worth kept
    // idle in the first two slabs, the last two given back whole.
    auto first = std::move(full->chunks[0]);
    auto second = std::move(full->chunks[5]);
    full->chunks.clear();
    EXPECT_LE(full->p.pool->IdleCount(), 2 * perSlab);
    EXPECT_EQ(memory->LiveBlocks(), 2);
    first[0] = 7;
    // The pool goes: every slab but the one its chunks hold goes with it.
    full.reset();
    EXPECT_EQ(memory->LiveBlocks(), 1);
    EXPECT_EQ(first[0], 7);
    std::memset(second.get(), 3, kStreamChunkBytes);
    first.reset();
    EXPECT_EQ(memory->LiveBlocks(), 1);
    second.reset();
    EXPECT_EQ(memory->LiveBlocks(), 0);
}

TEST(MemoryPool, RefusalsOfTheSystemLeaveThePoolUsable)
{
    auto memory = std::make_shared<Graph::CountingVirtualMemory>();
    PoolWithCounter p(4 * 64, 0, true, kStreamChunkBytes, memory);
    // No slab can be mapped: the error, and nothing counted as handed out.
    memory->FailNext(Op::AllocateCommitted);
    EXPECT_THROW(
        {
            try
            {
                p.pool->Allocate();
            }
            catch (const std::runtime_error& error)
            {
                EXPECT_EQ(std::string(error.what()).rfind("VirtualAlloc failed: ", 0), 0u) << error.what();
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(p.pool->ChunkCount(), 0u);
    // Pages that cannot be given back stay idle; a later trim gives them back.
    std::vector<std::shared_ptr<uint8_t[]>> chunks;
    for (int i = 0; i < 2 * 64; ++i)
        chunks.push_back(p.pool->Allocate());
    auto holdFirst = chunks.front();
    auto holdSecond = chunks[64];
    memory->FailNext(Op::Reset);
    chunks.clear();
    EXPECT_GE(memory->Calls(Op::Reset), 2u);
    EXPECT_LE(p.pool->IdleCount(), p.pool->SurplusBound());
    holdFirst.reset();
    holdSecond.reset();
    EXPECT_EQ(p.pool->IdleCount(), 0u);
    EXPECT_EQ(memory->LiveBlocks(), 0);
    EXPECT_NE(p.pool->Allocate(), nullptr);
}

// Threads take and return chunks while the idle limit makes slabs go and pages go back:
// a chunk is never handed out twice, and never loses what its holder wrote.
TEST(MemoryPool, ChunksHandedOutAreNeverShared)
{
    constexpr uint64_t kChunkBytes = 1 << 20;  // eight to a slab
    PoolWithCounter p(48, 4, true, kChunkBytes);
    ASSERT_GT(p.pool->ChunksPerSlab(), 1u);
    std::atomic<bool> corrupted{false};
    std::atomic<uint64_t> stamps{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t));
            std::vector<std::pair<std::shared_ptr<uint8_t[]>, uint64_t>> held;
            for (int i = 0; i < 3000; ++i)
            {
                if (held.size() < 12 && random() % 3 != 0)
                {
                    if (auto chunk = p.pool->Allocate())
                    {
                        const uint64_t stamp = stamps.fetch_add(1);
                        for (uint64_t offset = 0; offset < kChunkBytes; offset += 4096)
                            std::memcpy(chunk.get() + offset, &stamp, sizeof stamp);
                        held.emplace_back(std::move(chunk), stamp);
                    }
                    continue;
                }
                if (held.empty())
                    continue;
                const std::size_t which = random() % held.size();
                for (uint64_t offset = 0; offset < kChunkBytes; offset += 4096)
                {
                    uint64_t stamp = 0;
                    std::memcpy(&stamp, held[which].first.get() + offset, sizeof stamp);
                    if (stamp != held[which].second)
                        corrupted = true;
                }
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(which));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(corrupted.load());
    EXPECT_LE(p.pool->IdleCount(), 4 + p.pool->SurplusBound());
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
