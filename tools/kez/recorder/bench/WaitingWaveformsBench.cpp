// Cost of storing a triggered capture's whole waveforms while many wait for their triggers to be
// decided, as they do beside a cable far behind the oscilloscope: the argument's count of
// waveforms wait (two 100-sample chunks each, one trigger a millisecond), then each step is one
// batch of the processing thread: one message that completes one more waveform, and the batch's
// Settle, whose verdict decides the one at the front; every 16th verdict finds a waiting trigger
// halfway back lost. Timed over the steps only (the waiting waveforms are fed before), reported as
// us/stored (microseconds per waveform stored or dropped): a flat figure across the rows is a
// store step whose cost does not grow with what waits. The row of 200,000 runs with
// ZELKOR_BENCH_FULL only.

#include "FullRows.h"

#include "kez/recorder/DataRecorderChannels.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/TriggerTimes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace Zelkor::Testing {
namespace {

constexpr uint64_t kSteps = 20'000;
constexpr uint64_t kLostEvery = 16;

void BM_WaitingWaveforms(benchmark::State& state)
{
    const uint64_t waiting = static_cast<uint64_t>(state.range(0));
    std::vector<std::shared_ptr<Graph::VectorRawWaveformData>> messages;
    for (uint64_t k = 0; k < waiting + kSteps; ++k)
        messages.push_back(WaveformChunks(0, k, TriggerStart(k)));
    double seconds = 0;
    for (auto _ : state)
    {
        AnalogRecorder analog;
        analog.mSettings = AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
        analog.mWholeWaveformsOnly = true;
        const std::vector<Graph::GraphInterval> none;
        StoreVerdict undecided;
        undecided.mAllDecided = false;
        undecided.mLost = &none;
        for (uint64_t k = 0; k < waiting; ++k)
        {
            analog.ProcessData(*messages[k], undecided);
            analog.Settle(undecided);
        }

        uint64_t lostAmongDecided = 0;
        const auto begun = std::chrono::steady_clock::now();
        for (uint64_t k = waiting; k < waiting + kSteps; ++k)
        {
            std::vector<Graph::GraphInterval> lostSpans;
            if (k % kLostEvery == 0)
            {
                lostSpans.push_back(TriggerSpan(k - waiting / 2));
                lostAmongDecided += k - waiting / 2 < kSteps ? 1 : 0;
            }
            StoreVerdict verdict;
            verdict.mAllDecided = false;
            verdict.mDecidedUpTo = TriggerSpan(k - waiting).mEnd;
            verdict.mLost = &lostSpans;
            analog.ProcessData(*messages[k], verdict);
            analog.Settle(verdict);
        }
        const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - begun;
        state.SetIterationTime(taken.count());
        seconds += taken.count();
        // Triggers 0 to kSteps - 1 decided, those found lost among them dropped.
        const int64_t stored = CountWaveforms(*analog.mCollection);
        if (stored != static_cast<int64_t>(kSteps - lostAmongDecided))
            state.SkipWithError("the decided waveforms were not all stored");
    }
    state.counters["us/stored"] =
        benchmark::Counter(seconds > 0 ? seconds * 1e6 / static_cast<double>(state.iterations() * kSteps) : 0.0);
}
void WaitingWaveformsRows(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1'000)->Arg(10'000)->Arg(50'000);
    if (FullRows())
        benchmark->Arg(200'000);
}
BENCHMARK(BM_WaitingWaveforms)
    ->Apply(WaitingWaveformsRows)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace Zelkor::Testing
