// Digital intake of the logic analyzers: run-length packets of 20 cable channels (five
// cables, four channels each) decoded into messages and published once per pass, as the
// device's stream task does. Counter "transitions" is runs per second on one core.
#include "kez_device/instruments/testing/KezLogicAnalyzerTestSupport.h"

#include "kez_device/KezDevice.h"
#include "kez_device/instruments/KezLogicAnalyzerInstrument.h"

#include "task_executor/TaskExecutorProvider.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace Zelkor::Testing {
namespace {

// Builds one packet in memory: a 32-bit header word with its least significant byte first, 12 more
// bytes when `start` is set, then one byte per run. Packet(3, true, 1) has the header 0x00010203,
// written as 03 02 01 00, and is 17 bytes long in all.
SharedSpanList Packet(uint8_t channel, bool start, uint16_t runBytes)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes->push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put((static_cast<uint32_t>(runBytes) << 16) | (start ? (1u << 9) : 0) | channel, 4);
    if (start)
    {
        put(2, 4);
        put(0, 8);
    }
    bytes->insert(bytes->end(), runBytes, 9);  // runs of 10 samples
    SharedSpanList list;
    // The span points into the vector's storage, so it is taken after the last insertion, as
    // growth could move the bytes. The shared pointer goes along as their owner.
    list.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
    return list;
}

void BM_DigitalIntake20Channels(benchmark::State& state)
{
    // The run count fills a 16-bit field of the packet header, so an argument above 65535 would be
    // cut here.
    const auto runBytes = static_cast<uint16_t>(state.range(0));
    DependencyInjector injector;
    injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    injector.Add(std::make_shared<LogicAnalyzerFactory>());
    auto device = std::make_shared<KezDevice>(injector, DeviceId{1, DeviceType::Kez});
    device->Initialize();
    while (!std::holds_alternative<DSReady>(device->GetState()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::shared_ptr<KezLogicAnalyzerInstrument>> cables;
    std::vector<Graph::RegistrationHandle> handles;
    uint64_t published = 0;
    for (uint8_t port = 0; port < 5; ++port)
    {
        auto la = std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(CreateKezLogicAnalyzerInstrument(
            injector, device.get(), SmartCableMetadata{port, 0, SmartCableType::DigitalProbe, {}}));
        DigitalProbeConfiguration all;
        for (auto& c : all.mChannels)
            c.mEnabled = true;
        const uint64_t id = la->Configure(all);
        // Data is fed only once the id returned by Configure reads back as the applied one; the
        // wait has no timeout.
        while (la->GetAppliedConfigurationId() != id)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        handles.push_back(
            la->RegisterDigitalMessageCallback([&published](std::shared_ptr<Graph::VectorKezDigitalMessage> batch) {
                published += batch->mMessages.size();
            }));
        // Each channel gets its start packet before timing begins, because the measured packets
        // are built without the start flag.
        for (uint8_t channel = 0; channel < 4; ++channel)
            la->HandleData(KezDataHeader{0, 0, KezDataType::Digital}, Packet(channel, true, 1));
        la->FlushPendingData();
        cables.push_back(la);
    }
    // Built once outside the timed loop, so that the loop does not pay for allocating and filling
    // buffers.
    std::array<SharedSpanList, 4> packets;
    for (uint8_t channel = 0; channel < 4; ++channel)
        packets[channel] = Packet(channel, false, runBytes);
    const KezDataHeader header{0, 0, KezDataType::Digital};
    constexpr int kPacketsPerPass = 16;
    for (auto _ : state)
    {
        for (auto& la : cables)
        {
            for (int i = 0; i < kPacketsPerPass; ++i)
                for (const auto& packet : packets)
                    la->HandleData(header, packet);
            la->FlushPendingData();
        }
    }
    // Each data byte is one run: with 1024 bytes a pass carries 5 * 4 * 16 * 1024 = 327680 runs.
    const double runsPerIteration = 5.0 * 4 * kPacketsPerPass * runBytes;
    state.counters["transitions"] =
        benchmark::Counter(runsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The callbacks write to the local `published` by reference, so the registrations are dropped
    // while it still exists, and before the cables.
    handles.clear();
    cables.clear();
}
BENCHMARK(BM_DigitalIntake20Channels)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Zelkor::Testing
