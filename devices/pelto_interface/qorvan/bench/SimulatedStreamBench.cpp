// How fast the simulated two-FPGA stream is generated on one core, without pacing, against
// the bit rate of the option it has to keep up with: every option of the 16-channel model,
// all 16 channels' digital sides on, and their analog sides too when `analog`. Counters:
// the option's rate (option_MBps) and the share of it the generator reaches (of_option,
// 1 = keeps up), and the rate per second of processor time (cpu_MBps). Each run makes
// 4 MiB; ZELKOR_BENCH_FULL=1 makes 256 MiB.
#include "pelto_interface/qorvan/PeltoQorvanDevice.h"
#include "pelto_interface/two_fpga/TestSignals.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Zelkor::Testing {
namespace {

// All 16 channels' digital sides, plus their analog sides when `analog`, at option `index`
// of the model's options lists taken one after the other; false past the last option.
bool OptionAt(PeltoQorvanDevice& model, bool analog, size_t index, DeviceSettings& settings)
{
    settings = model.GetDeviceSettings();
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
        settings.ChannelConfigByIndex(i).EnableAnalog(analog);
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    for (const auto& list : lists)
    {
        if (index < list.size())
        {
            settings.SetAnalogAdvancedPerformanceOption(list[index]);
            return true;
        }
        index -= list.size();
    }
    return false;
}

uint64_t TargetBytes()
{
    const char* full = std::getenv("ZELKOR_BENCH_FULL");
    return full != nullptr && *full != '\0' && std::strcmp(full, "0") != 0 ? 256ull << 20 : 4ull << 20;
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
    DeviceSettings settings = model.GetDeviceSettings();
    if (!OptionAt(model, analog, static_cast<size_t>(state.range(1)), settings))
    {
        state.SkipWithError("the model has no such option");
        return;
    }
    const uint64_t target = TargetBytes();
    uint64_t total = 0;
    std::chrono::steady_clock::duration elapsed{};
    const std::clock_t cpuStart = std::clock();
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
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
        elapsed += std::chrono::steady_clock::now() - start;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    const double optionBytesPerSecond = static_cast<double>(settings.GetRequiredBitRate()) / 8;
    state.counters["option_MBps"] = optionBytesPerSecond / 1e6;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The process's processor time is the generator's, nearly all: its rate does not
    // depend on how busy the machine is.
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    state.counters["cpu_MBps"] = cpuSeconds > 0 ? static_cast<double>(total) / cpuSeconds / 1e6 : 0.0;
    state.counters["of_option"] = seconds > 0 ? static_cast<double>(total) / seconds / optionBytesPerSecond : 0.0;
    const SampleRateOption option = settings.GetSampleRateOption();
    state.SetLabel(fmt::format("digital {} Hz, analog {} Hz{}", option.DigitalSampleRateHz(),
                               option.HasAnalogRate() ? option.AnalogSampleRateHz() : 0,
                               option.IsDownsampled() ? " (downsampled)" : ""));
}
// The 16-channel model's lists hold 13 options with the analog sides off, 38 with them on.
BENCHMARK(SimulatedStream)
    ->ArgNames({"analog", "option"})
    ->ArgsProduct({{0}, benchmark::CreateDenseRange(0, 12, 1)})
    ->ArgsProduct({{1}, benchmark::CreateDenseRange(0, 37, 1)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One channel's test signal alone at the fastest analog rate, in codes a second (the
// fastest option needs 200 million of them a second over its 16 channels), from the start
// of a capture or `seconds` into it (the exact formula decides more codes as the angles grow).
void TestSignalCodes(benchmark::State& state)
{
    constexpr uint32_t kRate = 12'500'000;
    TestSignalStream stream(kRate, kRate, static_cast<size_t>(state.range(0)), TestSignalStream::RandomSource::Own,
                            static_cast<uint64_t>(state.range(1)) * kRate);
    constexpr int64_t kCodes = 1 << 16;
    for (auto _ : state)
    {
        int32_t sum = 0;
        for (int64_t i = 0; i < kCodes; ++i)
            sum += stream.Next();
        benchmark::DoNotOptimize(sum);
    }
    state.counters["codes"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kCodes), benchmark::Counter::kIsRate);
}
BENCHMARK(TestSignalCodes)
    ->ArgNames({"signal", "seconds"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 600, 3600}});

}  // namespace
}  // namespace Zelkor::Testing
