// Cost of letting go of what a long lag held: the trigger ledger holds N triggers of one analog
// channel open for a digital channel that keeps moving on N ms behind them, then stops waiting for
// it (past the lag budget) and decides them in one update. Timed over that update alone, reported
// as triggers per second: a flat rate across the rows is an update whose work follows the triggers
// it lets go, not their square.

#include "FullRows.h"

#include "kez/recorder/TriggerLedger.h"
#include "kez/recorder/testing/TriggerTimes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace Zelkor::Testing {
namespace {

void BM_LagLetGo(benchmark::State& state)
{
    const auto triggers = static_cast<uint64_t>(state.range(0));
    double seconds = 0;
    for (auto _ : state)
    {
        TriggerLedger ledger(1, 3, 0.1);
        // Its data begins N ms before the first trigger and ends N ms behind the newest one.
        const Graph::GraphTime begin = kTriggerZero - 0.001 * static_cast<double>(triggers);
        std::vector<DigitalReach> digital{Graph::GraphInterval{begin, begin + 0.001}};
        for (uint64_t k = 0; k < triggers; ++k)
        {
            ledger.TakeChunk(0, TriggerSpan(k));
            ledger.TakeWhole(0, TriggerSpan(k));
            digital[0] = Graph::GraphInterval{begin, begin + 0.001 * static_cast<double>(k + 1)};
            ledger.Update(digital);
        }
        ledger.StopWaitingFor(0);
        const auto begun = std::chrono::steady_clock::now();
        const size_t decided = ledger.Update(digital).size();
        const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - begun;
        state.SetIterationTime(taken.count());
        seconds += taken.count();
        // It holds the latest triggers, no more than a complete capture keeps and the one before.
        if (decided == 0 || ledger.Waveforms(0).size() > 4)
            state.SkipWithError("the update did not let go of what the lag held");
    }
    state.counters["triggers/s"] = benchmark::Counter(
        seconds > 0 ? static_cast<double>(triggers) * static_cast<double>(state.iterations()) / seconds : 0.0);
}
void LagLetGoRows(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(10'000)->Arg(50'000);
    if (FullRows())
        benchmark->Arg(300'000);
}
BENCHMARK(BM_LagLetGo)->Apply(LagLetGoRows)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace Zelkor::Testing
