// Analog runs and the paged store: pyramid build rate, min/max and value-search cost, and
// paged pushes against a plain std::vector in the same run.

#include "analog_data/AnalogDataCollection.h"
#include "analog_data/DataCollectionInternals.h"

#include <benchmark/benchmark.h>

#include <random>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// Fills n samples with codes from -2048 to 2047. The fixed seed gives the same data in each run of
// the program, so timings can be compared.
std::shared_ptr<const std::vector<int16_t>> RandomSamples(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-2048, 2047);
    auto v = std::make_shared<std::vector<int16_t>>(n);
    for (auto& s : *v)
        s = static_cast<int16_t>(dist(rng));
    return v;
}

// Times construction alone: the samples are made once, before the loop, and shared by the
// iterations.
void BM_AnalogDataBuild(benchmark::State& state)
{
    const auto samples = RandomSamples(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(AnalogData(samples));
    // kIsRate divides the total by the elapsed time, which turns samples processed over the whole
    // loop into samples per second.
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalogDataBuild)->ArgName("samples")->Arg(4096)->Arg(1 << 20);

void BM_AnalogDataGetStats(benchmark::State& state)
{
    const int64_t length = state.range(0);
    const AnalogData data(RandomSamples(1 << 22, 2));
    std::mt19937_64 rng(3);
    // The upper bound is inclusive: the last start is 4194304 - length, so a + length never passes
    // the end of the run.
    std::uniform_int_distribution<int64_t> start(0, (1 << 22) - length);
    for (auto _ : state)
    {
        const int64_t a = start(rng);
        benchmark::DoNotOptimize(data.GetStats({a, a + length}));
    }
}
BENCHMARK(BM_AnalogDataGetStats)->ArgName("samples")->RangeMultiplier(100)->Range(100, 1'000'000);

// A value that occurs once near the end: the search skips everything before it.
void BM_AnalogDataFindNextValue(benchmark::State& state)
{
    // RandomSamples returns const data, so the value has to be planted in a copy. 4000 lies above
    // the largest random code, 2047, which makes it the only match.
    auto samples = std::make_shared<std::vector<int16_t>>(*RandomSamples(1 << 22, 4));
    (*samples)[(1 << 22) - 100] = 4000;
    const AnalogData data(samples);
    for (auto _ : state)
        benchmark::DoNotOptimize(data.FindNextValueGE(0, 4000));
}
BENCHMARK(BM_AnalogDataFindNextValue);

void BM_AnalogReaderGetStats(benchmark::State& state)
{
    const int64_t length = state.range(0);
    AnalogDataCollection collection;
    collection.SetSamplingConfiguration({1e6, GraphTime()});
    // 64 messages of 65536 samples add up to 4194304, the same total as the single run above, but
    // a range of 1000000 samples now spans at least 16 messages.
    for (uint32_t i = 0; i < 64; ++i)
        collection.PushBack(std::make_shared<const AnalogData>(RandomSamples(65536, i)));
    // One reader serves the whole loop, so the cost of getting it is not measured.
    const auto reader = collection.GetReader();
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int64_t> start(0, 64 * 65536 - length);
    for (auto _ : state)
    {
        const int64_t a = start(rng);
        benchmark::DoNotOptimize(reader.GetStats(SampleInterval{a, a + length}));
    }
}
BENCHMARK(BM_AnalogReaderGetStats)->ArgName("samples")->RangeMultiplier(100)->Range(100, 1'000'000);

struct Record
{
    uint64_t a, b, c, d, e;
};

void BM_PagedStorePush(benchmark::State& state)
{
    using Store = Graph::Detail::DataCollectionInternals<Record>;
    for (auto _ : state)
    {
        // The store is built and destroyed inside the timed loop, as the vector is in the
        // baseline, so both figures include allocation and release.
        auto store = std::make_shared<Store>(Store::Configuration{});
        for (uint64_t i = 0; i < 1'000'000; ++i)
            store->PushBackInternal(Record{i, i, i, i, i});
        benchmark::DoNotOptimize(store.get());
    }
    // The factor 1e6 has to stay equal to the number of pushes in the loop above.
    state.counters["pushes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PagedStorePush)->Unit(benchmark::kMillisecond);

void BM_VectorPushBaseline(benchmark::State& state)
{
    for (auto _ : state)
    {
        // Nothing is reserved, so the baseline includes the vector's regrowth and the copying of
        // its records.
        std::vector<Record> store;
        for (uint64_t i = 0; i < 1'000'000; ++i)
            store.push_back(Record{i, i, i, i, i});
        benchmark::DoNotOptimize(store.data());
    }
    state.counters["pushes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VectorPushBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Zelkor::Testing
