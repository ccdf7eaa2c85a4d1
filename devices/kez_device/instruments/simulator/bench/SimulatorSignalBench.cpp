// Samples per second of a CSV signal: one 5,000,000-sample waveform on one core, for a
// signal with few points (many samples per segment) and one with many points (segments
// skipped between samples).

#include "kez_device/instruments/simulator/SimulatorSignalCsvRepeating.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace Zelkor::Testing {
namespace {

SimulatorSignalCsvRepeating MakeSignal(int points)
{
    std::vector<double> times;
    std::vector<float> voltages;
    for (int i = 1; i <= points; ++i)
    {
        times.push_back(i * (1e-3 / points));
        voltages.push_back(static_cast<float>(std::sin(i * 0.37)));
    }
    return SimulatorSignalCsvRepeating(GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms),
                                       std::move(times), std::move(voltages));
}

void BM_CsvSignalFiveMillionSamples(benchmark::State& state)
{
    auto signal = MakeSignal(static_cast<int>(state.range(0)));
    const double rate = static_cast<double>(state.range(1));
    constexpr int64_t kSamples = 5'000'000;
    Graph::GraphTime start(1'700'000'000'000, 0.123);
    for (auto _ : state)
    {
        auto data = signal.GenerateSamples(rate, {1e-3, 0.0}, start, kSamples);
        benchmark::DoNotOptimize(data);
        start += 0.01;
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(kSamples), benchmark::Counter::kIsIterationInvariantRate);
}
// {points per millisecond period, sample rate}
BENCHMARK(BM_CsvSignalFiveMillionSamples)
    ->Args({100, 1'000'000'000})
    ->Args({1'000'000, 1'000'000'000})
    ->Args({1'000'000, 10'000'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Zelkor::Testing
