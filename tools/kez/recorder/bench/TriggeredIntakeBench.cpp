// Cost of a triggered capture's intake as what it holds grows: analog channels 0, 1 and 2, each
// message one trigger's chunks of the three channels (two 100-sample chunks each), as the
// instrument sends them, until minWaveforms triggers complete the capture; the processing
// thread stores meanwhile. Timed from the first message to completion (the copy that makes each
// message included; building the session and storing the backlog after completion are not),
// reported as triggers per second: a flat rate across the rows is an intake whose work per
// message does not grow with what it holds. The rows past 50,000 run with ZELKOR_BENCH_FULL only.

#include "FullRows.h"

#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

namespace Zelkor::Testing {
namespace {

constexpr uint8_t kChannels = 3;

void BM_TriggeredIntake(benchmark::State& state)
{
    const int32_t triggers = static_cast<int32_t>(state.range(0));
    const Graph::GraphTime start(1'700'000'000'000, 0.0);
    // One trigger's chunks, the bytes shared by every copy made of them.
    auto first = std::make_shared<Graph::VectorRawWaveformData>();
    for (uint64_t index = 0; index < 2; ++index)
        for (uint8_t channel = 0; channel < kChannels; ++channel)
            first->mChunks.push_back(WaveformChunk(channel, 0, start, index));
    std::vector<EnabledChannel> channels;
    for (int32_t channel = 0; channel < kChannels; ++channel)
        channels.push_back(AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe1x});
    double seconds = 0;
    for (auto _ : state)
    {
        StartedSession session(RecordingOptions(channels, TriggeredSettings(triggers, 5.0)).Ratio(1));
        const auto begun = std::chrono::steady_clock::now();
        for (int32_t k = 0; k < triggers; ++k)
        {
            auto batch = std::make_shared<Graph::VectorRawWaveformData>(*first);
            for (Graph::RawWaveformData& chunk : batch->mChunks)
            {
                chunk.mWaveformId = static_cast<uint64_t>(k);
                chunk.mStartTime = start + 0.001 * k;
            }
            session->OnWaveformData(std::move(batch));
        }
        // The intake completes the capture within the message that completes it.
        const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - begun;
        state.SetIterationTime(taken.count());
        seconds += taken.count();
        if (!session->IsCollectionComplete())
            state.SkipWithError("the capture did not complete");
        session->FinishProcessing();
    }
    state.counters["triggers/s"] =
        benchmark::Counter(seconds > 0 ? static_cast<double>(state.iterations() * triggers) / seconds : 0.0);
}
void TriggeredIntakeRows(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(50'000);
    if (FullRows())
        benchmark->Arg(150'000)->Arg(300'000);
}
BENCHMARK(BM_TriggeredIntake)->Apply(TriggeredIntakeRows)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
}  // namespace Zelkor::Testing
