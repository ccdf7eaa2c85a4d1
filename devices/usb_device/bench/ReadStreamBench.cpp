// The read-stream engine on an emulated source that completes 131,072-byte reads as fast as
// it is asked: throughput delivered in order, process CPU per GiB, heap allocations once
// warmed up, and how long a blocking stop takes.
#include "usb_device/EmulatedUsbBus.h"
#include "usb_device/LinuxUsbDevice.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>

namespace Zelkor::Testing {
namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace
}  // namespace Zelkor::Testing

// Every heap allocation of the process is counted. The replacements pair malloc with free,
// which the compiler cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    Zelkor::Testing::gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace Zelkor::Testing {
namespace {

constexpr uint32_t kTransferSize = 131072;
constexpr uint64_t kGiB = 1ULL << 30;

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Setup
{
    std::shared_ptr<EmulatedUsbBus> bus = std::make_shared<EmulatedUsbBus>();
    std::shared_ptr<EmulatedUsbDevice> emulated;
    std::unique_ptr<LinuxUsbDevice> device;
    const UsbEndpoint in{0x81, 1024, UsbEndpointType::Bulk};

    explicit Setup(bool source, bool fill = false)
    {
        EmulatedDeviceConfig config;
        config.endpoints = {{0x81, UsbTransferType::Bulk, 1024}};
        emulated = bus->Plug(config);
        if (source)
            emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->FillPayload(fill)->Data(
                                              kTransferSize, ScriptedBulkSource::kForever));
        device = std::make_unique<LinuxUsbDevice>("bench", DeviceType::Kez, bus, emulated->BusDevice());
        device->Init();
    }
};

// Argument 1: the source writes every byte of every read (memory traffic of a real device's
// DMA); 0: it stamps the read number only, leaving the engine's own cost.
void BM_ReadStream131072(benchmark::State& state)
{
    Setup s(true, state.range(0) != 0);
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> next{0};
    std::atomic<bool> inOrder{true};
    std::atomic<bool> ended{false};
    UsbDevice::ReadStreamOptions options;
    options.transferSize = kTransferSize;
    options.maxMemoryBytes = 128ULL * kTransferSize;  // as the instrument's bulk stream: 16 MiB in flight
    options.onData = [&](UsbDevice::Buffer b) {
        const uint64_t n = ScriptedBulkSource::ReadNumber(b.data.get(), b.size);
        if (n != next.load(std::memory_order_relaxed))
            inOrder = false;
        next.store(n + 1, std::memory_order_relaxed);
        delivered.fetch_add(b.size, std::memory_order_release);
    };
    options.onError = [&](UsbDevice::ReadStreamError) { ended = true; };
    const uint64_t id = s.device->StartReadStream(s.in, options);

    while (delivered.load() < 512ULL * kTransferSize)  // warm-up: every chunk has been used
        std::this_thread::yield();

    const uint64_t allocationsBefore = gAllocations.load();
    const double cpuBefore = ProcessCpuSeconds();
    const uint64_t bytesBefore = delivered.load();
    for (auto _ : state)
    {
        const uint64_t target = delivered.load(std::memory_order_acquire) + kGiB;
        while (delivered.load(std::memory_order_acquire) < target)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const uint64_t bytes = delivered.load() - bytesBefore;
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const uint64_t allocations = gAllocations.load() - allocationsBefore;

    const auto stopStart = std::chrono::steady_clock::now();
    s.device->StopBulkReadStream(id, true);
    const auto stopTime = std::chrono::steady_clock::now() - stopStart;

    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(bytes) / kGiB);
    state.counters["allocations_after_warmup"] = static_cast<double>(allocations);
    state.counters["stop_latency_ms"] = std::chrono::duration<double, std::milli>(stopTime).count();
    state.counters["in_order"] = inOrder && ended ? 1 : 0;
}
BENCHMARK(BM_ReadStream131072)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// A stream whose device sends nothing, waiting forever with the default 550 ms time-out.
void BM_StopIdleStream(benchmark::State& state)
{
    Setup s(false);
    UsbDevice::ReadStreamOptions options;
    options.transferSize = kTransferSize;
    options.maxMemoryBytes = 128ULL * kTransferSize;
    options.onError = [](UsbDevice::ReadStreamError) {};
    for (auto _ : state)
    {
        state.PauseTiming();
        const uint64_t id = s.device->StartReadStream(s.in, options);
        s.emulated->WaitForPendingReads(0x81, 128, std::chrono::seconds(10));
        state.ResumeTiming();
        s.device->StopBulkReadStream(id, true);
    }
}
BENCHMARK(BM_StopIdleStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace Zelkor::Testing
