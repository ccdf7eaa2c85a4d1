// The Analyzer SDK's hot paths: adding frames (with and without a memory callback, and each
// followed by a commit), range queries on 10^7 frames, edges walked through
// AnalyzerChannelData, and the construction time and resident memory of an empty results
// store.

#include "Analyzer/AnalyzerChannelData.h"
#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/AnalyzerResultsData.h"
#include "analyzer_node/testing/SimulatedChannelData.h"
#include "analyzer_node/testing/TestResults.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <unistd.h>

namespace Zelkor::Testing {
namespace {

// Frame i covers samples 10i to 10i + 9, so frames follow each other without gap or overlap: frame
// 3 covers 30 to 39 and carries 3 in mData1.
Frame FrameAt(std::int64_t i)
{
    Frame frame;
    frame.mStartSample = i * 10;
    frame.mEndSample = i * 10 + 9;
    frame.mData1 = static_cast<std::uint64_t>(i);
    return frame;
}

// Each run starts with an empty store that grows by one frame per iteration. Argument 1 attaches a
// memory callback that sums the reported changes, argument 0 leaves it out, so the two rates
// differ by the cost of accounting.
void BM_AddFrame(benchmark::State& state)
{
    auto results = std::make_unique<TestResults>();
    std::int64_t total = 0;
    if (state.range(0) != 0)
        results->GetAnalyzerResultsData()->SetMemoryChangeCallback([&](std::int64_t delta) { total += delta; });
    std::int64_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(results->AddFrame(FrameAt(i++)));
    // Keeps the callback's sum observable, so the compiler cannot drop it.
    benchmark::DoNotOptimize(total);
    // i has counted the added frames; kIsRate divides it by the elapsed time.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddFrame)->ArgName("callback")->Arg(0)->Arg(1);

// A plug-in that commits after every frame, to a host with a progress callback attached.
void BM_AddFrameAndCommit(benchmark::State& state)
{
    auto results = std::make_unique<TestResults>();
    std::int64_t progress = 0;
    results->GetAnalyzerResultsData()->SetReportProgressCallback([&](std::int64_t sample) { progress = sample; });
    std::int64_t i = 0;
    for (auto _ : state)
    {
        // Add and commit are timed together as one iteration.
        results->AddFrame(FrameAt(i++));
        results->CommitResults();
    }
    benchmark::DoNotOptimize(progress);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddFrameAndCommit);

void BM_AddFrameV2(benchmark::State& state)
{
    auto results = std::make_unique<TestResults>();
    results->GetAnalyzerResultsData()->SetSamplingConfiguration({1e6, {}});
    std::int64_t total = 0;
    if (state.range(0) != 0)
        results->GetAnalyzerResultsData()->SetMemoryChangeCallback([&](std::int64_t delta) { total += delta; });
    std::uint64_t i = 0;
    for (auto _ : state)
    {
        // Built anew each time, so the figure includes creating the frame and its two entries as
        // well as storing it.
        FrameV2 frame;
        frame.AddInteger("value", static_cast<std::int64_t>(i));
        // The cast keeps the low 8 bits: i = 300 stores 44.
        frame.AddByte("byte", static_cast<std::uint8_t>(i));
        // Same spacing as FrameAt, ten samples per frame.
        results->AddFrameV2(frame, "data", i * 10, i * 10 + 9);
        ++i;
    }
    benchmark::DoNotOptimize(total);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddFrameV2)->ArgName("callback")->Arg(0)->Arg(1);

// One store of 10^7 frames, built once for the range queries.
TestResults& TenMillionFrames()
{
    // A static local: the first caller pays for building the store, later ones get the same
    // object, and it stays in memory until the process ends. Callers fetch it before their timed
    // loop, so the building is not measured.
    static const auto results = [] {
        auto store = std::make_unique<TestResults>();
        for (std::int64_t i = 0; i < 10'000'000; ++i)
            store->AddFrame(FrameAt(i));
        return store;
    }();
    return *results;
}

void BM_GetFramesInRange(benchmark::State& state)
{
    TestResults& results = TenMillionFrames();
    // A fixed seed repeats the same sequence of queries in every run, which keeps runs comparable.
    std::mt19937_64 random(7);
    // The frames end at sample 99999999. The highest start is 99999000, so a window reaches at
    // most one sample past them.
    std::uniform_int_distribution<std::int64_t> start(0, 10 * 10'000'000 - 1000);
    for (auto _ : state)
    {
        // A window spans about a hundred frames: samples 5000 to 6000 lie in frames 500 to 600.
        // Drawing the start is part of the measured time.
        const std::int64_t first = start(random);
        std::uint64_t firstIndex = 0;
        std::uint64_t lastIndex = 0;
        benchmark::DoNotOptimize(results.GetFramesInRange(first, first + 1000, &firstIndex, &lastIndex));
    }
    state.counters["queries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetFramesInRange);

void BM_GetFrameBeforeSample(benchmark::State& state)
{
    TestResults& results = TenMillionFrames();
    std::mt19937_64 random(8);
    // Both bounds are included, so the highest query is one sample past the last frame.
    std::uniform_int_distribution<std::int64_t> sample(0, 10 * 10'000'000);
    for (auto _ : state)
    {
        std::uint64_t index = 0;
        benchmark::DoNotOptimize(results.GetFrameBeforeSample(sample(random), &index));
    }
    state.counters["queries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetFrameBeforeSample);

void BM_WalkEdges(benchmark::State& state)
{
    const auto edges = static_cast<std::uint64_t>(state.range(0));
    std::vector<std::uint64_t> transitions(edges);
    // Edges at 1, 4, 7 and so on: strictly ascending, and none at sample 0, where the line starts
    // out low.
    for (std::uint64_t i = 0; i < edges; ++i)
        transitions[i] = i * 3 + 1;
    std::uint64_t walked = 0;
    for (auto _ : state)
    {
        // Walking uses up the channel, so every iteration starts with a new source and channel;
        // setting them up is timed too, spread over about a million edges.
        SimulatedChannelData source(BitState::Low, transitions);
        AnalyzerChannelData channel(&source);
        // Asked before each step so that the walk stops at the last edge instead of advancing
        // beyond the recorded data.
        while (channel.DoMoreTransitionsExistInCurrentData())
        {
            channel.AdvanceToNextEdge();
            ++walked;
        }
        benchmark::DoNotOptimize(channel.GetSampleNumber());
    }
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(walked), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkEdges)->ArgName("edges")->Arg(1 << 20);

// The first two fields of statm are total and resident size in pages; the first is read only to
// reach the second. 500 resident pages of 4096 bytes give 2048000. If the file cannot be read, the
// result is 0.
std::int64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

void BM_EmptyResultsStore(benchmark::State& state)
{
    double residentSum = 0;
    for (auto _ : state)
    {
        const std::int64_t before = ResidentBytes();
        auto results = std::make_unique<TestResults>();
        // Makes the store count as used, so its construction cannot be optimized away.
        benchmark::DoNotOptimize(results.get());
        // Taken while the store is still alive. Resident memory grows in whole pages, and a store
        // placed in pages already resident adds nothing, hence the mean over all iterations.
        residentSum += static_cast<double>(ResidentBytes() - before);
        // Destroying the store is kept out of the construction time.
        state.PauseTiming();
        results.reset();
        state.ResumeTiming();
    }
    state.counters["resident_bytes"] = residentSum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EmptyResultsStore);

}  // namespace
}  // namespace Zelkor::Testing
