// Samples per second of the fast test clock: two seconds at the instruments' full digital
// rate (1 GHz) per block, on one core; plus a pattern generator's copy rate.

#include "signal_generator/DigitalSignalGenerator.h"
#include "signal_generator/FastSimulatedClock.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace Zelkor::Testing {
namespace {

void BM_FastSimulatedClockTwoSeconds(benchmark::State& state)
{
    constexpr int64_t kSamples = 2'000'000'000;  // 2 s at 1 GHz
    int64_t first = 0;
    for (auto _ : state)
    {
        auto data = FastSimulatedClockBlock(first, kSamples, 1e9);
        benchmark::DoNotOptimize(data);
        first += kSamples;
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(kSamples), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FastSimulatedClockTwoSeconds)->Unit(benchmark::kMillisecond);

void BM_DutyCycleGeneratorCopy(benchmark::State& state)
{
    DutyCycleGenerator generator({0.3, 1234.0}, 1e8);
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state)
    {
        generator.Generate(out.data(), out.size() * 8);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(out.size() * 8), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DutyCycleGeneratorCopy);

}  // namespace
}  // namespace Zelkor::Testing
