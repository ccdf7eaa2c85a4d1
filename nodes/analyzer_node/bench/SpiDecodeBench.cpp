// A plug-in's whole decode as a host runs it: an SPI-like stream (clock, data line, one
// byte per 16 clock edges) walked through AnalyzerChannelData and published through
// AnalyzerResults, in four forms: frames only; with an arrow marker per bit; with a key/
// value frame per byte; with both. Reports edges walked per second (store included) and
// the resident bytes each kind of result costs. A fifth run decodes frames only with a host's
// progress callback attached and CommitResults after every frame or every 4096 frames: what
// the commit cadence costs a plug-in.
//
// The smoke run decodes a small stream; ZELKOR_ANALYZER_BENCH_SAMPLES sets the stream's
// length in samples (102400008 is the size the store is tuned for).

#include "Analyzer/AnalyzerChannelData.h"
#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/AnalyzerResultsData.h"
#include "Analyzer/DeviceCollection.h"
#include "analyzer_node/testing/SimulatedChannelData.h"
#include "analyzer_node/testing/TestResults.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace Zelkor::Testing {
namespace {

constexpr std::uint64_t kHalfPeriod = 4;  // samples per clock half period
constexpr std::uint64_t kSamplesPerByte = 16 * kHalfPeriod;

std::uint64_t StreamSamples()
{
    const char* text = std::getenv("ZELKOR_ANALYZER_BENCH_SAMPLES");
    std::uint64_t samples = 1 << 20;
    if (text)
    {
        std::uint64_t parsed = 0;
        const auto [end, error] = std::from_chars(text, text + std::strlen(text), parsed);
        if (error == std::errc() && *end == '\0' && parsed >= kSamplesPerByte)
            samples = parsed;
    }
    return samples;
}

// Clock idles low and rises mid-bit; the data line changes on the falling edge before.
struct SpiStream
{
    std::vector<std::uint64_t> mClock;
    std::vector<std::uint64_t> mData;
    std::uint64_t mBytes = 0;
};

const SpiStream& Stream()
{
    static const SpiStream stream = [] {
        SpiStream s;
        s.mBytes = StreamSamples() / kSamplesPerByte;
        s.mClock.reserve(s.mBytes * 16);
        bool level = false;
        std::uint32_t random = 12345;
        for (std::uint64_t byte = 0; byte < s.mBytes; ++byte)
        {
            random = random * 1103515245u + 12345u;
            const std::uint8_t value = static_cast<std::uint8_t>(random >> 16);
            for (std::uint64_t bit = 0; bit < 8; ++bit)
            {
                const std::uint64_t start = byte * kSamplesPerByte + bit * 2 * kHalfPeriod;
                const bool bitLevel = ((value >> (7 - bit)) & 1) != 0;
                if (bitLevel != level)
                {
                    s.mData.push_back(start + 1);
                    level = bitLevel;
                }
                s.mClock.push_back(start + kHalfPeriod);          // rising: sample the data
                s.mClock.push_back(start + 2 * kHalfPeriod - 1);  // falling
            }
        }
        return s;
    }();
    return stream;
}

std::int64_t ResidentNow()
{
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

enum SpiMode : std::int64_t
{
    kFramesOnly = 0,
    kWithMarkers = 1,
    kWithKeyValue = 2,
    kWithBoth = 3,
};

// The plug-in's decode loop: 8 bits per byte, each read at the clock's rising edge.
[[gnu::noinline]] std::uint64_t DecodeSpi(AnalyzerResults& results, AnalyzerChannelData& clock,
                                          AnalyzerChannelData& data, SpiMode mode, std::uint64_t commitEvery = 4096)
{
    const bool markers = mode == kWithMarkers || mode == kWithBoth;
    const bool keyValue = mode == kWithKeyValue || mode == kWithBoth;
    Channel clockChannel(0, 0);
    std::uint64_t bytes = 0;
    std::uint64_t untilCommit = commitEvery;
    try
    {
        for (;;)
        {
            std::uint64_t value = 0;
            std::uint64_t first = 0;
            for (int bit = 0; bit < 8; ++bit)
            {
                clock.AdvanceToNextEdge();  // rising
                const std::uint64_t sample = clock.GetSampleNumber();
                if (bit == 0)
                    first = sample;
                data.AdvanceToAbsPosition(sample);
                value = (value << 1) | (data.GetBitState() == BitState::High ? 1u : 0u);
                if (markers)
                    results.AddMarker(sample, AnalyzerResults::MarkerType::UpArrow, clockChannel);
                clock.AdvanceToNextEdge();  // falling
            }
            const std::uint64_t last = clock.GetSampleNumber();
            Frame frame;
            frame.mStartSample = static_cast<std::int64_t>(first);
            frame.mEndSample = static_cast<std::int64_t>(last);
            frame.mData1 = value;
            results.AddFrame(frame);
            if (keyValue)
            {
                FrameV2 frameV2;
                frameV2.AddByte("mosi", static_cast<std::uint8_t>(value));
                frameV2.AddInteger("index", static_cast<std::int64_t>(bytes));
                results.AddFrameV2(frameV2, "result", first, last);
            }
            ++bytes;
            if (--untilCommit == 0)
            {
                results.CommitResults();
                untilCommit = commitEvery;
            }
        }
    }
    catch (const DeviceCollection::WorkerThreadExitException&)
    {
        // the end of the recorded data
    }
    return bytes;
}

// Resident bytes of a frames-only store per frame, for the runs that add markers or key/
// value frames on top (the four forms run in order).
double gBytesPerFrame = 0.0;
double gBytesPerMarker = 0.0;

void BM_SpiDecode(benchmark::State& state)
{
    const SpiStream& stream = Stream();
    const auto mode = static_cast<SpiMode>(state.range(0));
    std::uint64_t edges = 0;
    double resident = 0.0;
    std::uint64_t bytes = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        SimulatedChannelData clockSource(BitState::Low, stream.mClock);
        SimulatedChannelData dataSource(BitState::Low, stream.mData);
        AnalyzerChannelData clock(&clockSource);
        AnalyzerChannelData data(&dataSource);
        const std::int64_t before = ResidentNow();
        auto results = std::make_unique<TestResults>();
        results->GetAnalyzerResultsData()->SetSamplingConfiguration({1e8, {}});
        state.ResumeTiming();

        bytes = DecodeSpi(*results, clock, data, mode);

        state.PauseTiming();
        resident = static_cast<double>(ResidentNow() - before);
        edges += stream.mClock.size() + stream.mData.size();
        results.reset();
        state.ResumeTiming();
    }
    const double frames = static_cast<double>(bytes);
    const double markers = frames * 8;
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(edges), benchmark::Counter::kIsRate);
    state.counters["frames"] = frames;
    switch (mode)
    {
    case kFramesOnly:
        gBytesPerFrame = resident / frames;
        state.counters["B/frame"] = gBytesPerFrame;
        break;
    case kWithMarkers:
        gBytesPerMarker = (resident - gBytesPerFrame * frames) / markers;
        state.counters["B/marker"] = gBytesPerMarker;
        break;
    case kWithKeyValue: state.counters["B/kv"] = (resident - gBytesPerFrame * frames) / frames; break;
    case kWithBoth:
        state.counters["B/kv"] = (resident - gBytesPerFrame * frames - gBytesPerMarker * markers) / frames;
        break;
    }
}
BENCHMARK(BM_SpiDecode)
    ->ArgName("mode")
    ->Arg(kFramesOnly)
    ->Arg(kWithMarkers)
    ->Arg(kWithKeyValue)
    ->Arg(kWithBoth)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_SpiDecodeCommit(benchmark::State& state)
{
    const SpiStream& stream = Stream();
    const auto commitEvery = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t edges = 0;
    std::int64_t progress = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        SimulatedChannelData clockSource(BitState::Low, stream.mClock);
        SimulatedChannelData dataSource(BitState::Low, stream.mData);
        AnalyzerChannelData clock(&clockSource);
        AnalyzerChannelData data(&dataSource);
        auto results = std::make_unique<TestResults>();
        // What a host attaches when it receives the results.
        results->GetAnalyzerResultsData()->SetReportProgressCallback(
            [&progress](std::int64_t sample) { progress = sample; });
        state.ResumeTiming();

        benchmark::DoNotOptimize(DecodeSpi(*results, clock, data, kFramesOnly, commitEvery));

        state.PauseTiming();
        edges += stream.mClock.size() + stream.mData.size();
        results.reset();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(progress);
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(edges), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpiDecodeCommit)->ArgName("commit_every")->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace Zelkor::Testing
