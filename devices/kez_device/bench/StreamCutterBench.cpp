// The packet cutter alone: buffers of prepared packets pushed and cut, payloads handed to a
// sink that touches them as an instrument's first look would (the header only).
#include "kez_device/KezStreamCutter.h"

#include "AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

// Counts every allocation of the process, to show none is made per packet. The replaced
// operators pair malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> gAllocations{0};
void* operator new(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

uint64_t Zelkor::Testing::AllocationCount() { return gAllocations.load(std::memory_order_relaxed); }

namespace Zelkor::Testing {
namespace {

std::shared_ptr<uint8_t[]> MakeStream(uint64_t bytes, uint16_t packetLength)
{
    std::shared_ptr<uint8_t[]> data(new uint8_t[bytes]);
    for (uint64_t offset = 0; offset + packetLength <= bytes; offset += packetLength)
    {
        const uint32_t word = (static_cast<uint32_t>(packetLength) << 16) | 0u;
        std::memcpy(data.get() + offset, &word, 4);
    }
    return data;
}

// packet length, transfer size; a transfer size that packets do not divide splits packets
// across buffers.
void BM_ProcessStreamData(benchmark::State& state)
{
    const auto packetLength = static_cast<uint16_t>(state.range(0));
    const uint64_t transfer = static_cast<uint64_t>(state.range(1));
    // Whole packets in whole transfers.
    const uint64_t streamBytes = uint64_t{packetLength} * (transfer / std::gcd<uint64_t>(packetLength, transfer));
    const auto stream = MakeStream(streamBytes, packetLength);
    KezStreamCutter cutter;
    uint64_t sink = 0;
    uint64_t packets = 0;
    uint64_t allocationsBefore = 0;
    bool warm = false;
    for (auto _ : state)
    {
        for (uint64_t offset = 0; offset < streamBytes; offset += transfer)
        {
            // The buffers share one block: no copy, as the read stream's chunks.
            UsbDevice::Buffer buffer;
            buffer.data = std::shared_ptr<uint8_t[]>(stream, stream.get() + offset);
            buffer.size = transfer;
            cutter.Push(std::move(buffer));
            cutter.Process([&](const KezDataHeader& header, const SharedSpanList& payload) {
                sink += header.mLength + payload.Size();
                ++packets;
            });
        }
        if (!warm)
        {
            warm = true;
            allocationsBefore = gAllocations.load();
            packets = 0;
        }
    }
    const uint64_t allocations = gAllocations.load() - allocationsBefore;
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
    // Allocations after the first pass, per packet (the deque's blocks and nothing else).
    state.counters["allocs/packet"] =
        packets == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(packets);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessStreamData)
    ->Args({16'384, 16'384})     // one packet per transfer
    ->Args({16'384, 1'048'576})  // 64 packets per transfer
    ->Args({64, 65'536})         // small packets
    ->Args({16'384, 10'004})     // packets split across buffers
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Zelkor::Testing
