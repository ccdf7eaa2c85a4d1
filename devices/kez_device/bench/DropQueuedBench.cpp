// The end of a stream that fell behind: the bulk stream's pool (131,072-byte chunks, 1 GiB at
// most, 16 MiB kept idle) full of written chunks queued in the packet cutter, and the time
// DropQueued takes to let them all go back. The smoke run queues a sixteenth of the pool;
// ZELKOR_BENCH_FULL=1 the whole GiB.
#include "kez_device/KezStreamCutter.h"

#include "usb_device/MemoryPool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Zelkor::Testing {
namespace {

constexpr uint64_t kChunkBytes = 131'072;
constexpr uint64_t kPoolBytes = 1ULL << 30;
constexpr uint64_t kIdleBytes = 16ULL << 20;
constexpr uint64_t kMiB = 1ULL << 20;

bool Full()
{
    const char* value = std::getenv("ZELKOR_BENCH_FULL");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// Argument: MiB queued.
void BM_DropQueuedFullPool(benchmark::State& state)
{
    const uint64_t queued = static_cast<uint64_t>(state.range(0)) * kMiB;
    MemoryPool::Configuration configuration;
    configuration.mChunkSizeBytes = kChunkBytes;
    configuration.mMaxChunks = kPoolBytes / kChunkBytes;
    configuration.mMaxIdleChunks = kIdleBytes / kChunkBytes;
    configuration.mReleaseIdleChunks = true;
    configuration.mOnChunkAvailable = [] {};
    const auto pool = std::make_shared<MemoryPool>(configuration);
    KezStreamCutter cutter;
    uint64_t dropped = 0;
    for (auto _ : state)
    {
        for (uint64_t bytes = 0; bytes < queued; bytes += kChunkBytes)
        {
            UsbDevice::Buffer buffer;
            buffer.data = pool->Allocate();
            if (!buffer.data)
            {
                state.SkipWithError("the pool ran out before the queue was full");
                return;
            }
            // Every byte written, as a device's transfer would.
            std::memset(buffer.data.get(), 0, kChunkBytes);
            buffer.size = kChunkBytes;
            cutter.Push(std::move(buffer));
        }
        const auto start = std::chrono::steady_clock::now();
        dropped += cutter.DropQueued();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(dropped));
    state.counters["idle_MiB_after"] = static_cast<double>(pool->IdleCount() * kChunkBytes) / static_cast<double>(kMiB);
}
BENCHMARK(BM_DropQueuedFullPool)
    ->Arg(static_cast<int64_t>((Full() ? kPoolBytes : kPoolBytes / 16) / kMiB))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

}  // namespace
}  // namespace Zelkor::Testing
