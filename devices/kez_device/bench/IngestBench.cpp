// The device's ingest of the bulk stream, in three figures of one run:
//
// - BM_DeviceProcessStreamData: the device's own packet step alone (a simulated device,
//   buffers handed to HandleBulkData and cut by ProcessStreamData on this thread, packets
//   routed to the instrument in slot 0 and on to its subscribers);
// - BM_WholeIngest: the whole path on the emulated bus, unpaced: the bus's event thread fills
//   each read as fast as it is queued, the read stream's completion thread hands it to the
//   device, a "KezProcessUsbData" worker cuts it and the instrument's subscribers see it;
// - BM_FirstWriteToFreshMemory and BM_IngestInto{Fresh,Reused}Memory: the machine's own limit
//   (the first write to a fresh page), beside the same cutting into fresh and into reused
//   buffers, so that a figure held down by fresh pages can be told from one held down by us.
//
// Packets: 16,384 bytes (a read of 262,144 bytes holds 16 whole ones), 64 bytes (small), and
// 16,380 bytes (packets run across reads). The stream is padded with GPIF time-out words so
// that it repeats without a torn packet.
//
// Counters: bytes_per_second (MB/s), packets/s, cpu_s/GB (the process's CPU, all threads, per
// 10^9 bytes), allocs/packet (every allocation of the process after a warm-up, per packet).
#include "kez_device/KezDevice.h"
#include "kez_device/KezStreamCutter.h"
#include "kez_device/testing/EmulatedKezFixture.h"

#include "AllocationCounter.h"

#include "task_executor/TaskExecutorProvider.h"
#include "usb_device/emulated/EmulatedBulkSource.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kTransferBytes = 262'144;  // the device's bulk read size
constexpr uint64_t kTapeBytes = 64 * kTransferBytes;
constexpr uint32_t kGpifTimeoutWord = 0x0004FFFF;

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// kTapeBytes of waveform packets for instrument 0, padded with GPIF time-out words.
std::shared_ptr<uint8_t[]> MakeTape(uint32_t packetLength, uint64_t& packetsOnTape)
{
    std::shared_ptr<uint8_t[]> tape(new uint8_t[kTapeBytes]);
    uint64_t at = 0;
    packetsOnTape = 0;
    for (; at + packetLength <= kTapeBytes; at += packetLength, ++packetsOnTape)
    {
        const uint32_t word = packetLength << 16;  // type 0, instrument 0
        std::memcpy(tape.get() + at, &word, 4);
        for (uint32_t i = 4; i < packetLength; ++i)
            tape[at + i] = static_cast<uint8_t>(i * 7 + packetsOnTape);
    }
    for (; at < kTapeBytes; at += 4)
        std::memcpy(tape.get() + at, &kGpifTimeoutWord, 4);
    return tape;
}

// An instrument whose data goes to its subscribers, each of which reads the payload's first
// and last byte, as a parser's first look would.
class BenchInstrument : public KezInstrument
{
public:
    BenchInstrument()
    {
        mSubscription = mSubscribers.RegisterCallback([this](const KezDataHeader&, const SharedSpanList& payload) {
            uint8_t touch = 0;
            for (const auto& piece : payload)
                touch ^= piece.mSpan.front() ^ piece.mSpan.back();
            mTouch += touch;
            mBytes.fetch_add(payload.Size() + 4, std::memory_order_relaxed);
            mPackets.fetch_add(1, std::memory_order_relaxed);
        });
    }
    KezInstrumentType GetType() const override { return KezInstrumentType::Oscilloscope; }
    void SimulationStep(Tasks::TaskHandle&) override {}
    void ResetToDefault() override {}
    void HandleData(const KezDataHeader& header, const SharedSpanList& payload) override
    {
        mSubscribers.Invoke(header, payload);
    }
    void HandleError() override {}
    void Initialize() override {}

    std::atomic<uint64_t> mBytes{0}, mPackets{0};
    uint64_t mTouch = 0;

private:
    Graph::CallbackProvider<void(const KezDataHeader&, const SharedSpanList&)> mSubscribers;
    Graph::RegistrationHandle mSubscription;
};

class BenchFactory : public KezInstrumentFactory
{
public:
    std::shared_ptr<KezInstrument> CreateOscilloscope(const DependencyInjector&, KezDevice*,
                                                      const KezCalibrationProfile&) override
    {
        mScope = std::make_shared<BenchInstrument>();
        return mScope;
    }
    std::shared_ptr<KezInstrument> CreateLogicAnalyzer(const DependencyInjector&, KezDevice*,
                                                       const SmartCableMetadata&) override
    {
        return std::make_shared<BenchInstrument>();
    }
    std::shared_ptr<BenchInstrument> mScope;
};

struct BenchInjector
{
    DependencyInjector injector;
    std::shared_ptr<BenchFactory> factory = std::make_shared<BenchFactory>();
    BenchInjector()
    {
        injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        injector.Add(factory);
    }
};

void SetCounters(benchmark::State& state, uint64_t bytes, uint64_t packets, uint64_t allocations, double cpuSeconds)
{
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["allocs/packet"] =
        packets == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(packets);
    state.counters["cpu_s/GB"] = bytes == 0 ? 0.0 : cpuSeconds / (static_cast<double>(bytes) * 1e-9);
}

// --- the device's packet step alone ----------------------------------------------------------------

void BM_DeviceProcessStreamData(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);  // bring-up logs at info; keep the run quiet
    const auto packetLength = static_cast<uint32_t>(state.range(0));
    uint64_t packetsOnTape = 0;
    const auto tape = MakeTape(packetLength, packetsOnTape);
    BenchInjector setup;
    KezDevice device(setup.injector, DeviceId{1, DeviceType::Kez});
    Tasks::TaskHandle task;  // a run outside the executor: enabling and disabling do nothing
    const auto pass = [&] {
        for (uint64_t offset = 0; offset < kTapeBytes; offset += kTransferBytes)
        {
            // Buffers share the tape, as the read stream's chunks hold the transfers: no copy.
            device.HandleBulkData(
                UsbDevice::Buffer{std::shared_ptr<uint8_t[]>(tape, tape.get() + offset), kTransferBytes});
            device.ProcessStreamData(task);
        }
    };
    pass();  // warm-up: the byte queue's blocks
    const uint64_t packetsBefore = setup.factory->mScope->mPackets;
    const uint64_t allocationsBefore = AllocationCount();
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state)
        pass();
    SetCounters(state, state.iterations() * kTapeBytes, setup.factory->mScope->mPackets - packetsBefore,
                AllocationCount() - allocationsBefore, ProcessCpuSeconds() - cpuBefore);
    if (device.GetStreamStatistics().gpifTimeouts == 0 && packetsOnTape * packetLength != kTapeBytes)
        state.SkipWithError("the padding was not cut");
}
BENCHMARK(BM_DeviceProcessStreamData)->Arg(16'384)->Arg(64)->Arg(16'380)->Unit(benchmark::kMillisecond);

// --- the whole path on the emulated bus --------------------------------------------------------------

// Fills every read from the tape at once, once started; holds the reads before.
class TapeSource : public EmulatedBulkSource
{
public:
    explicit TapeSource(std::shared_ptr<uint8_t[]> tape) : mTape(std::move(tape)) {}
    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point,
                                            Clock::time_point& retryAt) override
    {
        if (!mStarted.load(std::memory_order_acquire))
        {
            retryAt = Clock::time_point::max();
            return std::nullopt;
        }
        uint64_t done = 0;
        while (done < buffer.size())
        {
            const uint64_t part = std::min<uint64_t>(buffer.size() - done, kTapeBytes - mOffset);
            std::memcpy(buffer.data() + done, mTape.get() + mOffset, part);
            done += part;
            mOffset = (mOffset + part) % kTapeBytes;
        }
        return EmulatedReadOutcome{UsbStatus::Success, static_cast<uint32_t>(buffer.size()), false};
    }
    std::atomic<bool> mStarted{false};

private:
    std::shared_ptr<uint8_t[]> mTape;
    uint64_t mOffset = 0;  // event thread only
};

void BM_WholeIngest(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);  // bring-up logs at info; keep the run quiet
    const auto packetLength = static_cast<uint32_t>(state.range(0));
    uint64_t packetsOnTape = 0;
    const auto tape = MakeTape(packetLength, packetsOnTape);
    EmulatedKezOptions options;
    for (auto& cable : options.cables)
        cable.plugged = false;
    EmulatedKezFixture bench(options);
    BenchInjector setup;

    std::shared_ptr<KezDevice> device;
    {
        std::shared_ptr<UsbDevice> usb(bench.Open().release());
        auto result = HandleUsbDeviceConnectionForKezDevice(setup.injector, usb);
        if (std::holds_alternative<DeviceReenumerationExpected>(result))
        {
            usb = std::shared_ptr<UsbDevice>(bench.Open().release());
            result = HandleUsbDeviceConnectionForKezDevice(setup.injector, usb);
        }
        if (auto* connected = std::get_if<DeviceConnected>(&result))
            device = std::dynamic_pointer_cast<KezDevice>(connected->device);
    }
    if (!device)
    {
        state.SkipWithError("no device");
        return;
    }
    auto source = std::make_shared<TapeSource>(tape);
    bench.Kez()->Device()->SetBulkSource(0x82, source);
    device->Initialize();
    if (!WaitUntil(
            [&] {
                return std::holds_alternative<DSReady>(device->GetState()) ||
                       std::holds_alternative<DSError>(device->GetState());
            },
            20s) ||
        !std::holds_alternative<DSReady>(device->GetState()))
    {
        state.SkipWithError("the device did not become ready");
        return;
    }
    BenchInstrument& scope = *setup.factory->mScope;

    // Cold: the read stream's pool takes fresh chunks for its first reads.
    constexpr uint64_t kColdBytes = 64ull << 20;
    const auto coldStart = std::chrono::steady_clock::now();
    source->mStarted = true;
    bench.Kez()->Device()->Kick(0x82);
    if (!WaitUntil([&] { return scope.mBytes >= kColdBytes; }, 60s))
    {
        state.SkipWithError("the stream did not flow");
        return;
    }
    const double coldSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - coldStart).count();
    WaitUntil([&] { return scope.mBytes >= 4 * kColdBytes; }, 60s);  // warm-up

    constexpr uint64_t kBytesPerIteration = 256ull << 20;
    const uint64_t bytesBefore = scope.mBytes, packetsBefore = scope.mPackets;
    const uint64_t allocationsBefore = AllocationCount();
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state)
    {
        const uint64_t target = scope.mBytes + kBytesPerIteration;
        if (!WaitUntil([&] { return scope.mBytes >= target || std::holds_alternative<DSError>(device->GetState()); },
                       60s) ||
            std::holds_alternative<DSError>(device->GetState()))
        {
            state.SkipWithError("the stream stopped");
            break;
        }
    }
    const uint64_t bytes = scope.mBytes - bytesBefore;
    SetCounters(state, bytes, scope.mPackets - packetsBefore, AllocationCount() - allocationsBefore,
                ProcessCpuSeconds() - cpuBefore);
    state.counters["cold_MB/s"] = static_cast<double>(kColdBytes) / coldSeconds * 1e-6;
    const auto statistics = device->GetStreamStatistics();
    state.counters["s_waiting_for_memory"] = statistics.secondsWaitingForMemory;
    device.reset();
}
BENCHMARK(BM_WholeIngest)
    ->Arg(16'384)
    ->Arg(64)
    ->Arg(16'380)
    ->Iterations(8)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// --- the machine's limit: fresh pages beside reused ones ------------------------------------------

constexpr uint64_t kRegionBytes = 64ull << 20;

void BM_FirstWriteToFreshMemory(benchmark::State& state)
{
    for (auto _ : state)
    {
        void* region = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED)
        {
            state.SkipWithError("mmap failed");
            return;
        }
        std::memset(region, 0x5A, kRegionBytes);
        benchmark::ClobberMemory();
        munmap(region, kRegionBytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionBytes));
}
BENCHMARK(BM_FirstWriteToFreshMemory)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each read's bytes copied into its buffer (the transfer's own write) and cut; the buffers
// are fresh pages (mapped per read, unmapped when the cutter lets go) or a ring reused.
void IngestIntoMemory(benchmark::State& state, bool fresh)
{
    uint64_t packetsOnTape = 0;
    const auto tape = MakeTape(16'384, packetsOnTape);
    constexpr size_t kRing = 16;
    std::vector<std::shared_ptr<uint8_t[]>> ring;
    for (size_t i = 0; i < kRing; ++i)
    {
        ring.emplace_back(new uint8_t[kTransferBytes]);
        std::memset(ring.back().get(), 0, kTransferBytes);
    }
    KezStreamCutter cutter;
    uint64_t packets = 0, touch = 0;
    size_t next = 0;
    for (auto _ : state)
    {
        for (uint64_t done = 0; done < kRegionBytes; done += kTransferBytes)
        {
            std::shared_ptr<uint8_t[]> chunk;
            if (fresh)
            {
                void* p = mmap(nullptr, kTransferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED)
                {
                    state.SkipWithError("mmap failed");
                    return;
                }
                chunk =
                    std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(p), [](uint8_t* q) { munmap(q, kTransferBytes); });
            }
            else
                chunk = ring[next++ % kRing];
            std::memcpy(chunk.get(), tape.get() + done % kTapeBytes, kTransferBytes);
            cutter.Push(UsbDevice::Buffer{std::move(chunk), kTransferBytes});
            cutter.Process([&](const KezDataHeader&, const SharedSpanList& payload) {
                for (const auto& piece : payload)
                    touch ^= piece.mSpan.front() ^ piece.mSpan.back();
                ++packets;
            });
        }
    }
    benchmark::DoNotOptimize(touch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionBytes));
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
void BM_IngestIntoFreshMemory(benchmark::State& state) { IngestIntoMemory(state, true); }
void BM_IngestIntoReusedMemory(benchmark::State& state) { IngestIntoMemory(state, false); }
BENCHMARK(BM_IngestIntoFreshMemory)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestIntoReusedMemory)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Zelkor::Testing
