// A long capture on the emulated instrument, unpaced: the instrument fills every read at once,
// so the run measures the host, end to end: read stream, packet cutter, instruments, the
// recorder's processing thread and the collections.
//
// Channels: cable port 0 channels 1 (UART, 1 Mbit/s at 1 GS/s), 2 and 3 (clocks of 2,000 and
// 4,000 samples), and analog channels 0 to 3 at 1 MS/s each; BM_LongCapture/0 records the
// cable channels alone, /1 the analog channels alone, /2 both. Instrument seconds:
// ZELKOR_LONG_CAPTURE_SECONDS (default 0.5, so that the smoke run stays short; 60 or more
// for the real figures).
//
// Counters: stream_MB/s (bulk bytes per wall second), transitions/s and samples/s (stored),
// cpu (process CPU seconds per wall second), and the memory the process holds for the
// capture (resident memory above what it held before the recording started, pages given
// back lazily left out) per stored transition or analog sample, at a tenth of the capture
// (held_start_B, which includes the stream's backlog: unpaced, the host never keeps up) and
// at its end (held_end_B), with the growth in between per item added (marginal_B), what the
// collections themselves report at the end (collection_B, whole slabs), and the part of the
// held memory at the end that the allocator has handed out (heap_end_B: read buffers and
// messages; the collections' slabs are mapped apart from it). The oscilloscope keeps its
// configuration after the recording, so at the end its stream still runs and the host still
// cuts the backlog of read buffers: heap_end_B shows what that holds. wait_mem_s: seconds
// the read stream waited for memory.
#include "kez/cli/CliCommandContext.h"
#include "kez/recorder/DataRecorder.h"

#include "kez_device/KezDevice.h"
#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "usb_device/EmulatedUsbBus.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

double InstrumentSeconds()
{
    const char* text = std::getenv("ZELKOR_LONG_CAPTURE_SECONDS");
    const double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0 ? seconds : 0.5;
}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes the allocator has handed out and not got back (mmapped blocks included).
double HeapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Resident memory once the allocator has given back what it keeps free, so that only what
// is held counts. Pages given back lazily (the collections' pooled slabs after a release)
// stay resident until the system wants them; they are not held and do not count.
double ResidentBytes()
{
    malloc_trim(0);
    std::ifstream rollup("/proc/self/smaps_rollup");
    double resident = 0, lazyFree = 0;
    for (std::string line; std::getline(rollup, line);)
    {
        std::istringstream fields(line);
        std::string key;
        double kib = 0;
        if (!(fields >> key >> kib))
            continue;  // the first line names the range
        if (key == "Rss:")
            resident = kib * 1024;
        else if (key == "LazyFree:")
            lazyFree = kib * 1024;
    }
    return resident - lazyFree;
}

struct Stored
{
    double transitions = 0;
    double samples = 0;
    double instrumentSeconds = 0;  // the shortest channel's
};

// Counted through snapshot readers, which may be taken while the recorder writes.
Stored Count(DataRecorderSession& session)
{
    Stored stored;
    double shortest = 1e300;
    for (auto& [port, recorder] : session.PortRecorders())
        for (auto& [channel, collection] : recorder.mCollections)
        {
            if (!collection.IsReady())
                return {};
            auto reader = collection.GetReader();
            const auto interval = reader.GetSampleInterval();
            shortest = std::min(shortest, static_cast<double>(interval.Length()) /
                                              collection.GetSamplingConfiguration().mSampleRate);
            auto it = reader.EdgeBegin();
            if (it != reader.EdgeEnd())
                while (it.Advance())
                    ++stored.transitions;
        }
    for (auto& [channel, recorder] : session.AnalogRecorders())
    {
        auto reader = recorder.mCollection.GetReader();
        double samples = 0, rate = 0;
        for (auto it = reader.Begin(); !(it == reader.End()); it = it.Next())
        {
            samples += static_cast<double>(it->mSampleInterval.Length());
            rate = it->mSampleRate;
        }
        stored.samples += samples;
        shortest = std::min(shortest, rate > 0 ? samples / rate : 0.0);
    }
    stored.instrumentSeconds = shortest;
    return stored;
}

void BM_LongCapture(benchmark::State& state)
{
    const bool cables = state.range(0) != 1;
    const bool analog = state.range(0) != 0;
    const double seconds = InstrumentSeconds();
    Testing::ScopedEnvironment backend("ZELKOR_USB_BACKEND", "emulated");
    Testing::ScopedEnvironment devices("ZELKOR_EMULATED_DEVICES", "kez:program-in-flash,unpaced");
    const auto instruments = PlugEmulatedDevicesFromEnvironment(EmulatedUsbBus::Instance());
    Cli::CliCommandContext::Init(Cli::CliContextOptions{30000, 30000});
    KezDevice& device = Cli::CliCommandContext::Get().GetKezDevice();
    const auto folder = std::filesystem::temp_directory_path() / ("long_capture_" + std::to_string(::getpid()));

    for (auto _ : state)
    {
        RecordDataOptions options;
        if (cables)
            for (int32_t channel : {1, 2, 3})
                options.mEnabledChannels.push_back(LogicAnalyzerChannel{0, channel, std::nullopt});
        if (analog)
            for (int32_t channel = 0; channel < 4; ++channel)
                options.mEnabledChannels.push_back(AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe1x});
        options.mAnalogSettings = AnalogSettings{1000};
        options.mCaptureSettings = TimedCaptureSettings{seconds};
        options.mOutputPath = folder;
        DataRecorderTimings timings;
        timings.mSmartCableStartWait = 30s;
        timings.mCompletionMargin = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 * 100 + 60000));
        DataRecorder recorder(device, options, timings);
        std::vector<int32_t> missing;
        recorder.WaitForInstruments(missing, 30s);
        if (!missing.empty())
        {
            state.SkipWithError("instruments missing");
            break;
        }
        const double resident0 = ResidentBytes();
        const double heap0 = HeapBytes();
        const auto stream0 = device.GetStreamStatistics();
        const double cpu0 = CpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        recorder.StartRecording();

        // A tenth of the capture in: the first figure (the count pauses nothing but itself).
        Stored start;
        double residentStart = 0;
        for (;;)
        {
            std::this_thread::sleep_for(20ms);
            start = Count(recorder.Session());
            residentStart = ResidentBytes();
            if (start.instrumentSeconds >= seconds / 10)
                break;
        }
        recorder.BlockUntilComplete();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = CpuSeconds() - cpu0;
        const auto stream1 = device.GetStreamStatistics();
        const Stored end = Count(recorder.Session());
        const double residentEnd = ResidentBytes();
        const double heapEnd = HeapBytes();
        double collections = 0;  // what the collections say they hold (whole slabs)
        for (auto& [port, portRecorder] : recorder.Session().PortRecorders())
            for (auto& [channel, collection] : portRecorder.mCollections)
                collections += static_cast<double>(collection.GetMemoryUse());
        for (auto& [channel, analogRecorder] : recorder.Session().AnalogRecorders())
            collections += static_cast<double>(analogRecorder.mCollection.GetMemoryUse());

        const double items0 = cables ? start.transitions : start.samples;
        const double items1 = cables ? end.transitions : end.samples;
        state.counters["stream_MB/s"] = static_cast<double>(stream1.bulkBytes - stream0.bulkBytes) / wall / 1e6;
        state.counters["transitions/s"] = end.transitions / wall;
        state.counters["samples/s"] = end.samples / wall;
        state.counters["cpu"] = cpu / wall;
        state.counters["wait_mem_s"] = stream1.secondsWaitingForMemory - stream0.secondsWaitingForMemory;
        state.counters["instrument_s"] = end.instrumentSeconds;
        if (!(cables && analog))
        {
            // One kind of item: all the held memory is its.
            state.counters["held_start_B"] = (residentStart - resident0) / std::max(1.0, items0);
            state.counters["held_end_B"] = (residentEnd - resident0) / std::max(1.0, items1);
            state.counters["marginal_B"] = (residentEnd - residentStart) / std::max(1.0, items1 - items0);
            state.counters["collection_B"] = collections / std::max(1.0, items1);
            state.counters["heap_end_B"] = (heapEnd - heap0) / std::max(1.0, items1);
        }
    }
    Cli::CliCommandContext::Destroy();
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_LongCapture)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Testing
