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
// Counters: stream_MB/s (bulk bytes per wall second), transitions/s and samples/s (what the
// recording keeps once complete and trimmed, per wall second to then),
// cpu (process CPU seconds per wall second), and the memory the process holds for the
// capture (resident memory above what it held before the recording started, pages given
// back lazily left out) per stored transition or analog sample:
// - held_start_B: at a tenth of the capture, while the stream runs; it includes the stream's
//   live backlog (read buffers in flight, packets not yet cut and batches not yet stored:
//   unpaced, the host never keeps up), which grows as long as the stream runs.
// - held_live_B: the same at the end, as soon as the recording is complete and trimmed, with
//   the oscilloscope still streaming (it keeps its configuration after the recording) and its
//   backlog still held. This is the figure earlier runs of this benchmark reported as
//   held_end_B.
// - held_end_B: what the capture holds: the same after the oscilloscope was given an empty
//   configuration and the backlog has drained (the heap stopped shrinking).
// - backlog_B: held_live_B minus held_end_B, what the live backlog held at the end.
// - marginal_B: the growth of what is held apart from the heap, from the start figure to the
//   end figure, per item added between them. The collections' slabs and index rings are
//   mapped apart from the heap; the backlog is all heap, and no two figures hold the same
//   one (it grows while the stream runs and is gone at the end), so it is left out.
// - collection_B: what the collections themselves report at the end (whole slabs).
// - heap_end_B: the part of held_end_B that the allocator has handed out: mostly the read
//   buffers the stream's pool keeps idle (at most 16 MiB, so it varies from run to run with
//   what the pool held at the start; the collections' slabs are mapped apart from the heap).
// - mapped_end_B: held_end_B without the heap's growth (none when it shrank): mostly the
//   collections' slabs and index rings.
// wait_mem_s: seconds the read stream waited for memory.
#include "HeldMemory.h"

#include "kez/cli/CliCommandContext.h"
#include "kez/recorder/DataRecorder.h"

#include "kez_device/KezDevice.h"
#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "kez_device/instruments/KezOscilloscopeInstrument.h"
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
#include <optional>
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
// is held counts. Pages freed lazily stay resident until the system wants them; they are
// not held and do not count.
double ResidentBytes()
{
    malloc_trim(0);
    return HeldBytes();
}

struct Stored
{
    double transitions = 0;
    double samples = 0;
    double instrumentSeconds = 0;  // the shortest channel's
};

// The collections the processing thread stores into while the capture runs. A timed capture
// that sets its held stretch aside replaces them (the analog ones) and moves that stretch out of
// them: they are read only while one kind of channel records, whose healthy capture holds one
// growing stretch and sets nothing aside before it completes.
DataRecorderSession::Collections LiveCollections(DataRecorderSession& session)
{
    DataRecorderSession::Collections collections;
    for (auto& [port, recorder] : session.PortRecorders())
        for (auto& [channel, collection] : recorder.mCollections)
            collections.mSmartCable[{port, channel}] = &collection;
    for (auto& [channel, recorder] : session.AnalogRecorders())
        collections.mAnalog[channel] = recorder.mCollection.get();
    return collections;
}

// Counted through snapshot readers, which may be taken while the recorder writes. All are
// taken before any is walked, so that the count holds for one moment however long the walk
// over the edges takes. Without counting edges it is quick enough to poll.
Stored Count(const DataRecorderSession::Collections& collections, bool countTransitions = true)
{
    std::vector<Graph::DigitalDataCollection2::Reader> digital;
    std::vector<Graph::WaveformDataCollection::Reader> analog;
    double shortest = 1e300;
    for (const auto& [channel, collection] : collections.mSmartCable)
    {
        if (!collection->IsReady())
            return {};
        digital.push_back(collection->GetReader());
        shortest = std::min(shortest, static_cast<double>(digital.back().GetSampleInterval().Length()) /
                                          collection->GetSamplingConfiguration().mSampleRate);
    }
    for (const auto& [channel, collection] : collections.mAnalog)
        analog.push_back(collection->GetReader());

    Stored stored;
    for (auto& reader : analog)
    {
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
    for (auto& reader : digital)
    {
        auto it = reader.EdgeBegin();
        if (countTransitions && it != reader.EdgeEnd())
            while (it.Advance())
                ++stored.transitions;
    }
    return stored;
}

// The memory held and the items stored once the live collections hold `instrumentSeconds`, taken
// while the capture runs: the memory first, then the count, whose walk takes long while the
// capture grows on. Empty when the capture held all of its `captureSeconds` by then, as the
// collections or the session's intake see it (its stream may have stopped; the intake holds the
// whole duration once the capture is complete, whatever the collections then hold), or did not
// get there by `deadline`.
struct Figure
{
    double resident = 0;
    double heap = 0;
    Stored stored;
};
std::optional<Figure> FigureAt(DataRecorderSession& session, double instrumentSeconds, double captureSeconds,
                               std::chrono::steady_clock::time_point deadline)
{
    const auto intakeHolds = [&session] {
        const std::optional<Graph::GraphInterval> stretch = session.HeldStretch();
        return stretch ? stretch->mEnd.GetDifferenceSeconds(stretch->mBegin) : 0.0;
    };
    double held = 0;
    while ((held = Count(LiveCollections(session), false).instrumentSeconds) < instrumentSeconds)
    {
        // Within a microsecond: the stretch's length is a difference of two times.
        if (intakeHolds() > captureSeconds - 1e-6 || std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    if (held >= captureSeconds)
        return std::nullopt;
    Figure figure;
    figure.resident = ResidentBytes();
    figure.heap = HeapBytes();
    figure.stored = Count(LiveCollections(session));
    return figure;
}

// Gives the oscilloscope an empty configuration, so that its stream carries nothing more.
void QuietOscilloscope(KezDevice& device)
{
    auto scope = std::dynamic_pointer_cast<KezOscilloscopeInstrument>(device.GetInstrument(0));
    if (scope)
        scope->WaitForApplied(scope->SetConfiguration(OscilloscopeConfiguration{}, 0), 10s);
}

// The heap once the stream's backlog has drained: polled until it stops shrinking (at most 30 s).
double DrainedHeapBytes()
{
    double last = HeapBytes();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int steady = 0;
    while (steady < 5 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(50ms);
        const double now = HeapBytes();
        steady = now < last - 65536 ? 0 : steady + 1;
        last = std::min(last, now);
    }
    return last;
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

        // A tenth of the capture in: the start figure (the count pauses nothing but itself). Both
        // kinds together report no figure of memory per item, and may set a stretch aside.
        const std::optional<Figure> start =
            cables && analog ? std::nullopt
                             : FigureAt(recorder.Session(), seconds / 10, seconds, wall0 + timings.mCompletionMargin);
        recorder.BlockUntilComplete();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = CpuSeconds() - cpu0;
        const auto stream1 = device.GetStreamStatistics();
        // What the recording keeps, trimmed: the held copies where it writes them.
        const DataRecorderSession::Collections kept = recorder.GetCollections();
        const Stored end = Count(kept);
        const double residentLive = ResidentBytes();
        QuietOscilloscope(device);
        const double heapEnd = DrainedHeapBytes();
        const double residentEnd = ResidentBytes();
        double collections = 0;  // what the collections say they hold (whole slabs)
        for (const auto& [channel, collection] : kept.mSmartCable)
            collections += static_cast<double>(collection->GetMemoryUse());
        for (const auto& [channel, collection] : kept.mAnalog)
            collections += static_cast<double>(collection->GetMemoryUse());

        const auto items = [&](const Stored& stored) { return cables ? stored.transitions : stored.samples; };
        const double items1 = items(end);
        state.counters["stream_MB/s"] = static_cast<double>(stream1.bulkBytes - stream0.bulkBytes) / wall / 1e6;
        state.counters["transitions/s"] = end.transitions / wall;
        state.counters["samples/s"] = end.samples / wall;
        state.counters["cpu"] = cpu / wall;
        state.counters["wait_mem_s"] = stream1.secondsWaitingForMemory - stream0.secondsWaitingForMemory;
        state.counters["instrument_s"] = end.instrumentSeconds;
        if (!(cables && analog))
        {
            // One kind of item: all the held memory is its.
            if (start)
                state.counters["held_start_B"] = (start->resident - resident0) / std::max(1.0, items(start->stored));
            state.counters["held_live_B"] = (residentLive - resident0) / std::max(1.0, items1);
            state.counters["held_end_B"] = (residentEnd - resident0) / std::max(1.0, items1);
            state.counters["backlog_B"] = (residentLive - residentEnd) / std::max(1.0, items1);
            if (start)
                state.counters["marginal_B"] = ((residentEnd - heapEnd) - (start->resident - start->heap)) /
                                               std::max(1.0, items1 - items(start->stored));
            state.counters["collection_B"] = collections / std::max(1.0, items1);
            state.counters["heap_end_B"] = (heapEnd - heap0) / std::max(1.0, items1);
            state.counters["mapped_end_B"] =
                (residentEnd - resident0 - std::max(0.0, heapEnd - heap0)) / std::max(1.0, items1);
        }
    }
    Cli::CliCommandContext::Destroy();
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_LongCapture)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Testing
