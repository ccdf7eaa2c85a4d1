// The peak memory of recordings that cannot complete, next to the same recordings on a
// healthy instrument, on the emulated instrument (paced, as a user runs it):
//
// - /0: triggered on analog channel 0 at the full rate, minWaveforms 2, 1000 + 9000 samples
//   a waveform (with the fault, `cut-waveforms`: every waveform cut short, so none is whole);
// - /1: timed, 10 ms of analog channel 0 at the full rate (with `cut-waveforms`: no stretch
//   without a gap is as long as the duration);
// - /2: triggered as /0 with minWaveforms 1,000,000,000, which the settings refuse before
//   anything starts (the healthy instrument is the only one: the fault changes nothing);
// - /3: triggered as /0 with minWaveforms 3 and smart-cable channel 0.1 beside analog
//   channel 0 (with `bad-digital-runs=50`: the cable's data breaks off early and never
//   restarts, so it covers no later waveform);
// - /4: timed, 0.5 s of analog channel 0 at downsample 8 with derived channel 0 and
//   smart-cable channel 0.1 (0.1 s without ZELKOR_BENCH_FULL; with `bad-digital-runs=200`:
//   both digital channels break off);
// - /5: as /1 with `drop-waveform-chunks=2` (every second chunk lost on the way);
// - /6 (ZELKOR_BENCH_FULL only): as /0 with timeoutSec 20;
// - /7 (ZELKOR_BENCH_FULL only, healthy only): timed, 0.5 s of analog channel 0 alone at the
//   full rate (downsample 1), a capture the link cannot carry as it comes: the recorder keeps
//   going until it holds a stretch without a gap; its export is 2 GB;
// - /8: triggered on analog channel 0 at 0 V, edge Rising, hysteresis 0.05, of analog
//   channels 0 and 1 at downsample 8 and smart-cable channel 0.1, minWaveforms 3, 100 + 900
//   samples a waveform, timeoutSec 5 in either run, Volts (with `drop-waveform-chunks=2`,
//   ZELKOR_BENCH_FULL only: channel 1 never holds a whole waveform, so the set asked for
//   never completes while channel 0's waveforms keep coming until the limit);
// - /9 (ZELKOR_BENCH_FULL only): as /8 with analog channel 2 in place of the cable (with
//   `drop-waveform-chunks=2`: each trigger is lost on one of the three channels in turn, so
//   no trigger is ever held by all of them and the capture waits out its limit);
// - /10 (ZELKOR_BENCH_FULL only): as /9 with timeoutSec 20;
// - /11 (ZELKOR_BENCH_FULL only): triggered on analog channel 0 of analog channels 0 and 1 at
//   the full rate, minWaveforms 3, 100 + 30000 samples a waveform (with `drop-last-chunk-of-channel=1`:
//   channel 1 loses the last chunk of every other waveform, so only every other trigger is
//   held by both; the capture completes with those).
//
// The second argument is 1 for the fault, 0 for the healthy instrument.
// Each row runs in a process of its own (the benchmark program started again for that row
// alone), so that no row carries what an earlier one left in the process.
// Counters: peak_B, the row process's peak resident memory during the recording (reset at its
// start through /proc/self/clear_refs), and peak_above_start_B, the same above what the
// process held when it started; process_peak_B, the row process's peak over its whole life
// (as `time -v` reports it); held_peak_B, the largest resident memory seen every 20 ms
// without pages the allocator freed lazily (the collections give their released pages back
// at once); seconds, the recording's wall time; successful, the result's. On a
// loaded machine the processing thread may fall behind the full-rate stream of a long
// recording, and the stream's backlog then counts too. A recording that
// cannot complete waits out its limit: timeoutSec 5 and the default 10 s margin with
// ZELKOR_BENCH_FULL=1, as the record-data command does; otherwise timeoutSec 1 and a 2 s
// margin (the first waveform comes about half a second after the start), so that the smoke
// run stays short.
#include "FullRows.h"
#include "HeldMemory.h"

#include "kez/cli/CliCommandContext.h"
#include "kez/recorder/RecordDataCommand.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "usb_device/EmulatedUsbBus.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace Zelkor::Testing {
namespace {

bool FullSize() { return FullRows(); }

// A value of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
double StatusBytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
        {
            std::istringstream fields(line.substr(key.size()));
            double kib = 0;
            fields >> kib;
            return kib * 1024;
        }
    return 0;
}

// Samples HeldBytes every 20 ms while it lives and keeps the largest.
class HeldSampler
{
public:
    HeldSampler()
        : mThread([this] {
              std::unique_lock lock(mMutex);
              do
                  mPeak = std::max(mPeak, HeldBytes());
              while (!mWake.wait_for(lock, std::chrono::milliseconds(20), [this] { return mStop; }));
          })
    {
    }
    ~HeldSampler() { Stop(); }
    double Stop()
    {
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mWake.notify_one();
        if (mThread.joinable())
            mThread.join();
        return std::max(mPeak, HeldBytes());
    }

private:
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    double mPeak = 0;
    std::thread mThread;  // last: started once the rest is there
};

// Sets the peak resident memory back to what is resident now.
bool ResetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

// The fault scenario of each capture.
const char* Fault(int64_t which)
{
    switch (which)
    {
    case 3: return "bad-digital-runs=50";
    case 4: return "bad-digital-runs=200";
    case 5:
    case 8:
    case 9:
    case 10: return "drop-waveform-chunks=2";
    case 11: return "drop-last-chunk-of-channel=1";
    default: return "cut-waveforms";
    }
}

RecordDataOptions Capture(int64_t which, const std::filesystem::path& folder)
{
    RecordDataOptions options;
    options.mEnabledChannels.push_back(AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x});
    options.mAnalogSettings = AnalogSettings{1};
    options.mOutputPath = folder;
    options.mExportType = ExportType::Binary;
    if (which == 1 || which == 5)
    {
        options.mCaptureSettings = TimedCaptureSettings{0.01};
        return options;
    }
    if (which == 4)
    {
        options.mEnabledChannels.push_back(DerivedDigitalChannel{0, -0.5, 0.5, std::nullopt});
        options.mEnabledChannels.push_back(LogicAnalyzerChannel{0, 1, std::nullopt});
        options.mAnalogSettings = AnalogSettings{8};
        options.mLogicAnalyzerSettings = LogicAnalyzerSettings{1.2};
        options.mDerivedDigitalSettings = DerivedDigitalSettings{};
        options.mCaptureSettings = TimedCaptureSettings{FullSize() ? 0.5 : 0.1};
        return options;
    }
    if (which == 7)
    {
        options.mExportAnalogFormat = ExportAnalogFormat::Volts;
        options.mCaptureSettings = TimedCaptureSettings{0.5};
        return options;
    }
    if (which == 8 || which == 9 || which == 10)
    {
        options.mEnabledChannels.push_back(AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x});
        if (which == 8)
        {
            options.mEnabledChannels.push_back(LogicAnalyzerChannel{0, 1, std::nullopt});
            options.mLogicAnalyzerSettings = LogicAnalyzerSettings{1.2};
        }
        else
            options.mEnabledChannels.push_back(AnalogChannel{2, 0.0, 10.0, ProbeAttenuation::Probe1x});
        options.mAnalogSettings = AnalogSettings{8};
        options.mExportAnalogFormat = ExportAnalogFormat::Volts;
        options.mCaptureSettings = TriggeredSettings(3, which == 10 ? 20.0 : 5.0).Samples(100, 900).Hysteresis(0.05);
        return options;
    }
    if (which == 11)
    {
        options.mEnabledChannels.push_back(AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x});
        options.mCaptureSettings = TriggeredSettings(3, 5.0).Samples(100, 30000).Hysteresis(0.1);
        return options;
    }
    const int32_t minWaveforms = which == 2 ? 1'000'000'000 : which == 3 ? 3 : 2;
    const double timeoutSec = which == 6 ? 20.0 : FullSize() ? 5.0 : 1.0;
    options.mCaptureSettings = TriggeredSettings(minWaveforms, timeoutSec).Samples(1000, 9000).Hysteresis(0.1);
    if (which == 3)
    {
        options.mEnabledChannels.push_back(LogicAnalyzerChannel{0, 1, std::nullopt});
        options.mLogicAnalyzerSettings = LogicAnalyzerSettings{1.2};
    }
    return options;
}

using Counters = std::map<std::string, double>;

// Where a row's own process writes its counters ("name value" lines); set for that process only.
constexpr const char* kRowOutput = "ZELKOR_RECORDING_MEMORY_ROW_OUT";

// One recording, measured in this process.
Counters MeasureRow(int64_t which, bool fault)
{
    Testing::ScopedEnvironment backend("ZELKOR_USB_BACKEND", "emulated");
    Testing::ScopedEnvironment devices("ZELKOR_EMULATED_DEVICES",
                                       fault ? std::string("kez:program-in-flash,") + Fault(which)
                                             : std::string("kez:program-in-flash"));
    const auto instruments = PlugEmulatedDevicesFromEnvironment(EmulatedUsbBus::Instance());
    Cli::CliCommandContext::Init(Cli::CliContextOptions{30000, 30000});
    KezDevice& device = Cli::CliCommandContext::Get().GetKezDevice();
    const auto folder = std::filesystem::temp_directory_path() / ("recording_memory_" + std::to_string(::getpid()));
    Cli::RecordDataWaits waits;
    waits.mInstrumentTimeout = std::chrono::milliseconds(30000);
    waits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(30000);
    if (!FullSize())
        waits.mTimings.mCompletionMargin = std::chrono::milliseconds(2000);

    Counters counters;
    malloc_trim(0);
    const double start = StatusBytes("VmRSS:");
    if (ResetPeak())
    {
        const auto wall0 = std::chrono::steady_clock::now();
        HeldSampler sampler;
        const RecordDataResult result = Cli::RecordOnDevice(device, Capture(which, folder), waits);
        const double held = sampler.Stop();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double peak = StatusBytes("VmHWM:");
        counters = {{"held_peak_B", held},
                    {"peak_B", peak},
                    {"peak_above_start_B", peak - start},
                    {"seconds", seconds},
                    {"successful", result.mSuccessful ? 1 : 0}};
        std::filesystem::remove_all(folder);
    }
    Cli::CliCommandContext::Destroy();
    return counters;
}

// Runs this benchmark program again for one row alone and reads what it measured; adds the
// process's peak over its whole life. Empty when the row's process failed.
Counters MeasureRowInItsOwnProcess(const benchmark::State& state)
{
    const auto output =
        std::filesystem::temp_directory_path() / ("recording_memory_row_" + std::to_string(::getpid()) + ".txt");
    std::filesystem::remove(output);
    std::vector<std::string> arguments = {
        "/proc/self/exe",
        fmt::format("--benchmark_filter=^BM_RecordingPeakMemory/{}/{}/", state.range(0), state.range(1))};
    std::vector<std::string> environment = {fmt::format("{}={}", kRowOutput, output.string())};
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string_view variable(*entry);
        if (!(variable.starts_with(kRowOutput) &&
              variable.substr(std::string_view(kRowOutput).size()).starts_with('=')))
            environment.emplace_back(variable);
    }
    const auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (std::string& text : texts)
            list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    // The row's own report would only repeat what this one reports.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {};
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    Counters counters;
    std::ifstream lines(output);
    std::string name;
    double value = 0;
    while (lines >> name >> value)
        counters[name] = value;
    std::filesystem::remove(output);
    if (!counters.empty())
        counters["process_peak_B"] = static_cast<double>(usage.ru_maxrss) * 1024;
    return counters;
}

void BM_RecordingPeakMemory(benchmark::State& state)
{
    const char* rowOutput = std::getenv(kRowOutput);
    for (auto _ : state)
    {
        const Counters counters =
            rowOutput ? MeasureRow(state.range(0), state.range(1) != 0) : MeasureRowInItsOwnProcess(state);
        if (counters.empty())
        {
            state.SkipWithError("the recording could not be measured");
            break;
        }
        for (const auto& [name, value] : counters)
            state.counters[name] = value;
        if (rowOutput)
        {
            std::ofstream out(rowOutput);
            for (const auto& [name, value] : counters)
                out << name << ' ' << fmt::format("{}", value) << '\n';
        }
    }
}

// The rows at timeoutSec 20, the capture the link cannot carry and the triggered capture of
// two analog channels with the fault (timeoutSec 5 and its margin) wait or write too long for
// the smoke run.
void RecordingMemoryRows(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgsProduct({{0, 1}, {0, 1}})->Args({2, 0})->ArgsProduct({{3, 4, 5}, {0, 1}})->Args({8, 0});
    if (FullSize())
        benchmark->ArgsProduct({{6}, {0, 1}})->Args({7, 0})->Args({8, 1})->ArgsProduct({{9, 10, 11}, {0, 1}});
}

BENCHMARK(BM_RecordingPeakMemory)->Apply(RecordingMemoryRows)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Testing
