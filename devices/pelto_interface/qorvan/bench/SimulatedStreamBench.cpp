// How fast the simulated two-FPGA stream is generated on one core, without pacing, against
// the bit rate of the fastest option it has to keep up with.
#include "pelto_interface/qorvan/PeltoQorvanDevice.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Zelkor {
namespace {

// All 16 channels' digital sides, plus their analog sides when `analog`, at the fastest option.
DeviceSettings Fastest(PeltoQorvanDevice& model, bool analog)
{
    DeviceSettings settings = model.GetDeviceSettings();
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
        settings.ChannelConfigByIndex(i).EnableAnalog(analog);
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    SampleRateOption best;
    uint64_t bestRate = 0;
    for (const auto& list : lists)
        for (const SampleRateOption& option : list)
        {
            settings.SetAnalogAdvancedPerformanceOption(option);
            if (settings.GetRequiredBitRate() > bestRate)
            {
                bestRate = settings.GetRequiredBitRate();
                best = option;
            }
        }
    settings.SetAnalogAdvancedPerformanceOption(best);
    return settings;
}

void SimulatedStream(benchmark::State& state)
{
    const bool analog = state.range(0) != 0;
    PeltoQorvan16Device model(DependencyInjector{}, DeviceId{1, DeviceType::PeltoQor16});
    std::atomic<int64_t> fakeNow{1};
    model.SetPacingClock({[&] { return fakeNow.load(); }, [&](int64_t until) { fakeNow = until; }});
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t bytes = 0;
    auto handle = model.RegisterDataCallback([&](DeviceId, LogicAnalyzerDevice::Buffer buffer) {
        std::lock_guard lock(mutex);
        bytes += buffer.size;
        changed.notify_all();
    });
    DeviceSettings settings = Fastest(model, analog);
    const uint64_t target = 256ull << 20;
    uint64_t total = 0;
    for (auto _ : state)
    {
        {
            std::lock_guard lock(mutex);
            bytes = 0;
        }
        model.StartSampling(settings);
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return bytes >= target; });
            total += bytes;
        }
        model.Stop();
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["option_MBps"] = static_cast<double>(settings.GetRequiredBitRate()) / 8 / 1e6;
}
BENCHMARK(SimulatedStream)->ArgName("analog")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace Zelkor
