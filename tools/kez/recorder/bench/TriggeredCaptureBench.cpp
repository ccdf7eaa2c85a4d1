// Cost of a complete triggered capture from its first message to its last file, as minWaveforms
// grows: analog channels 0 and 1 (with the second argument 1, smart-cable channel 0.0 beside
// them), each waveform 100 + 900 samples at 62.5 MHz (downsample 16) in two chunks of 500, one
// trigger a millisecond, fed to the session by hand until minWaveforms triggers complete it; then
// the backlog stored, the trim, the account and the binary export, as the record-data command
// runs them. Each message is one trigger's chunks of both channels (and, before them, the cable's
// millisecond that covers it).
//
// Timed from the first message to the last file (building the session is not). The files are
// links to /dev/null: the exporter does all of its work, but the page cache and the disk, which
// the machine's other work shares, do not set the figure. Counters: the seconds of each step
// (intake_s: to completion; store_s: the backlog stored after it; trim_s: summary, trim and
// account; export_s), cpu_s (the process's CPU seconds over them all, which a loaded machine
// changes less than the wall time) and triggers/s over the whole. A step whose work per trigger
// does not grow with what is held keeps its seconds in proportion to the rows: 100,000 triggers
// take about four times as long as 25,000, not sixteen. One run of a row on a loaded machine
// varies by half; --benchmark_repetitions=5 gives medians to compare.

#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordingFiles.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "waveform_data/testing/WaveformTestData.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace Zelkor::Testing {
namespace {

constexpr uint8_t kCaptureChannels = 2;
constexpr int64_t kPreTrigger = 100;
constexpr int64_t kPostTrigger = 900;
constexpr int64_t kChunkSamples = (kPreTrigger + kPostTrigger) / 2;
constexpr double kRate = 1e9 / 16;
constexpr double kPace = 0.001;  // seconds from one trigger to the next
// The cable's millisecond: two runs at 1 MHz, so every message ends on the level the next one
// does not begin with.
const std::vector<int64_t> kCableRuns = {500, 500};

// One trigger's chunks of every channel, sample 0 at `start`; their bytes shared by every copy.
std::shared_ptr<Graph::VectorRawWaveformData> OneTrigger(const Graph::GraphTime& start)
{
    auto batch = std::make_shared<Graph::VectorRawWaveformData>();
    for (uint64_t index = 0; index < 2; ++index)
        for (uint8_t channel = 0; channel < kCaptureChannels; ++channel)
        {
            ChunkRecipe recipe;
            recipe.index = index;
            recipe.total = 2;
            recipe.firstSample = static_cast<int64_t>(index) * kChunkSamples;
            recipe.samples.assign(kChunkSamples, static_cast<int16_t>(100 * channel + index));
            recipe.rate = kRate;
            recipe.start = start;
            Graph::RawWaveformData chunk = MakeChunk(recipe);
            chunk.mChannel = channel;
            chunk.mDeviceConfigurationId = kSessionScopeConfiguration;
            chunk.mRequestId.reset();
            chunk.mTriggerSample = kPreTrigger;
            batch->mChunks.push_back(std::move(chunk));
        }
    return batch;
}

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double SecondsSince(Clock::time_point& mark)
{
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - mark).count();
    mark = now;
    return seconds;
}

void BM_TriggeredCaptureToFiles(benchmark::State& state)
{
    const int32_t triggers = static_cast<int32_t>(state.range(0));
    const bool cable = state.range(1) != 0;
    const Graph::GraphTime zero(1'700'000'000'000, 0.0);
    // Each waveform begins half a millisecond into the cable's millisecond of it.
    const auto first = OneTrigger(zero + kPace / 2);
    std::vector<EnabledChannel> channels;
    if (cable)
        channels.push_back(LogicAnalyzerChannel{0, 0, std::nullopt});
    for (int32_t channel = 0; channel < kCaptureChannels; ++channel)
        channels.push_back(AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe1x});
    double intake = 0, store = 0, trim = 0, exported = 0, cpu = 0;
    for (auto _ : state)
    {
        const TemporaryFolder folder("triggered-capture-bench");
        std::vector<std::filesystem::path> files = {RecordingFiles::AnalogChannelFile(folder.Path(), 0),
                                                    RecordingFiles::AnalogChannelFile(folder.Path(), 1)};
        if (cable)
            files.push_back(RecordingFiles::CableChannelFile(folder.Path(), 0, 0));
        for (const std::filesystem::path& file : files)
            std::filesystem::create_symlink("/dev/null", file);
        StartedSession session(
            RecordingOptions(channels,
                             TriggeredSettings(triggers, 120.0).Samples(kPreTrigger, kPostTrigger).Hysteresis(0.1))
                .Ratio(16)
                .Export(ExportType::Binary)
                .Output(folder.Path()));
        Clock::time_point mark = Clock::now();
        const Clock::time_point begun = mark;
        const double cpu0 = ProcessCpuSeconds();
        for (int32_t k = 0; k < triggers; ++k)
        {
            if (cable)
                session.Cable(0, 0, zero, kCableRuns, k == 0);
            auto batch = std::make_shared<Graph::VectorRawWaveformData>(*first);
            for (Graph::RawWaveformData& chunk : batch->mChunks)
            {
                chunk.mWaveformId = static_cast<uint64_t>(k);
                chunk.mStartTime = first->mChunks.front().mStartTime + kPace * k;
            }
            session->OnWaveformData(std::move(batch));
        }
        intake += SecondsSince(mark);
        if (!session->IsCollectionComplete())
        {
            state.SkipWithError("the capture did not complete");
            break;
        }
        session->FinishProcessing();
        store += SecondsSince(mark);
        session->TrimAndSummarise(Completeness::Complete);
        trim += SecondsSince(mark);
        const std::vector<std::filesystem::path> written = session->Export();
        exported += SecondsSince(mark);
        cpu += ProcessCpuSeconds() - cpu0;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
        bool whole = session->HoldsWhatWasAsked() && !session->GetExportError() && written.size() == files.size();
        for (const ChannelAccount& account : session->Account().mChannels)
            whole = whole && (account.mTriggers.empty() || account.mTriggers.size() == static_cast<size_t>(triggers));
        if (!whole)
        {
            state.SkipWithError("the files do not hold every trigger");
            break;
        }
    }
    const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["intake_s"] = intake / runs;
    state.counters["store_s"] = store / runs;
    state.counters["trim_s"] = trim / runs;
    state.counters["export_s"] = exported / runs;
    state.counters["cpu_s"] = cpu / runs;
    const double seconds = intake + store + trim + exported;
    state.counters["triggers/s"] =
        benchmark::Counter(seconds > 0 ? static_cast<double>(state.iterations() * triggers) / seconds : 0.0);
}
BENCHMARK(BM_TriggeredCaptureToFiles)
    ->ArgsProduct({{25'000, 100'000}, {0, 1}})
    ->ArgNames({"triggers", "cable"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace
}  // namespace Zelkor::Testing
