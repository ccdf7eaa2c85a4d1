// Cost of the time operations that the sample collections and the recorder run per
// block and per buffer: comparisons, shifts, differences and sample conversions, and
// for contrast the wide-integer remainder and the text form.
#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "graph_time/SamplingConfiguration.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// Times 0.37 us apart from a present-day start, so comparisons see every outcome.
std::vector<GraphTime> MakeTimes(size_t count)
{
    std::vector<GraphTime> times;
    times.reserve(count);
    GraphTime time(1'700'000'000'123, 0.25);
    for (size_t i = 0; i < count; ++i)
    {
        times.push_back(time);
        // One step back is followed by two forward, so neighbours lie one step apart in changing
        // order: counted in steps from the start, the list begins 0, -1, 0, 1, 0, 1, 2.
        time += (i % 3 == 0) ? -3.7e-7 : 3.7e-7;
    }
    return times;
}

void BM_CompareLess(benchmark::State& state)
{
    const std::vector<GraphTime> times = MakeTimes(1024);
    size_t i = 0;
    for (auto _ : state)
    {
        // The mask wraps the index only because the list holds 1024 entries, a power of two;
        // another count needs another mask.
        benchmark::DoNotOptimize(times[i & 1023] < times[(i + 1) & 1023]);
        ++i;
    }
}
BENCHMARK(BM_CompareLess);

void BM_CompareEqual(benchmark::State& state)
{
    const std::vector<GraphTime> times = MakeTimes(1024);
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(times[i & 1023] == times[(i + 7) & 1023]);
        ++i;
    }
}
BENCHMARK(BM_CompareEqual);

void BM_AddSeconds(benchmark::State& state)
{
    GraphTime time(1'700'000'000'123, 0.25);
    double step = 1.0 / 48'000.0;
    for (auto _ : state)
    {
        time += step;
        benchmark::DoNotOptimize(time);
        // The sign flips on each pass, so the fraction swings between 0.25 and about 0.2708 ms
        // instead of drifting away from the start.
        step = -step;
    }
}
BENCHMARK(BM_AddSeconds);

void BM_AddMillisecondDuration(benchmark::State& state)
{
    GraphTime time(1'700'000'000'123, 0.25);
    GraphTime::FractionalMilliseconds step(0.0125);
    for (auto _ : state)
    {
        // Passing the inputs through DoNotOptimize makes the compiler treat them as changed on
        // each pass; otherwise it could compute the constant sum once, outside the loop.
        benchmark::DoNotOptimize(step);
        benchmark::DoNotOptimize(time);
        benchmark::DoNotOptimize(time + step);
    }
}
BENCHMARK(BM_AddMillisecondDuration);

void BM_DifferenceSeconds(benchmark::State& state)
{
    const std::vector<GraphTime> times = MakeTimes(1024);
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(times[i & 1023] - times[(i + 5) & 1023]);
        ++i;
    }
}
BENCHMARK(BM_DifferenceSeconds);

void BM_SampleToTime(benchmark::State& state)
{
    const SamplingConfiguration sampling{100e6, GraphTime(1'700'000'000'123, 0.25)};
    int64_t sample = 1;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(ToGraphTime(sample, sampling));
        // The modulus is prime and sample starts at 1, so it never becomes 0, for which
        // ToGraphTime returns early; it also stays small enough that tripling it cannot overflow.
        sample = sample * 3 % 1'000'000'007;
    }
}
BENCHMARK(BM_SampleToTime);

void BM_IntervalToSamples(benchmark::State& state)
{
    const SamplingConfiguration sampling{100e6, GraphTime(1'700'000'000'123, 0.25)};
    GraphInterval interval{GraphTime(1'700'000'000'200, 0.5), GraphTime(1'700'000'001'200, 0.75)};
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(interval);
        benchmark::DoNotOptimize(interval.ToSampleInterval(sampling));
    }
}
BENCHMARK(BM_IntervalToSamples);

void BM_Intersection(benchmark::State& state)
{
    GraphInterval a{GraphTime(1'700'000'000'000, 0.5), GraphTime(1'700'000'001'000, 0.25)};
    // The two overlap, so the result takes its begin from b and its end from a.
    GraphInterval b{GraphTime(1'700'000'000'500, 0.5), GraphTime(1'700'000'002'000, 0.25)};
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(ComputeIntersection(a, b));
    }
}
BENCHMARK(BM_Intersection);

void BM_Remainder(benchmark::State& state)
{
    GraphTime time(1'700'000'000'123, 0.25);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(time);
        // In picoseconds this time is about 1.7e21, beyond 64 bits, so the division really runs on
        // wide integers.
        benchmark::DoNotOptimize(time % 0.0003);
    }
}
BENCHMARK(BM_Remainder);

void BM_FormatFmt(benchmark::State& state)
{
    const GraphTime time(1'700'000'000'123, 0.25);
    // The formatter builds a std::string and then copies it to fmt's output, so both are timed;
    // the text is "1700000000.123250000".
    for (auto _ : state)
        benchmark::DoNotOptimize(fmt::format("{}", time));
}
BENCHMARK(BM_FormatFmt);

}  // namespace
}  // namespace Zelkor::Testing
