// The unpaced stream generator on one core: bytes of packets per second, so that an ingest
// benchmark fed by the emulator measures the host, not the emulator.
#include "kez_device/emulated/EmulatedStreamGenerator.h"

#include <benchmark/benchmark.h>

namespace Zelkor::Testing {

namespace {

EmulatedCaptureSettings FourChannels(uint32_t ratio, bool stats, bool digital)
{
    EmulatedCaptureSettings s;
    s.dataPath = true;
    s.ratio = ratio;
    s.startIndex = 0;
    s.endIndex = 1'024'000;
    s.samplesPerChunk = stats ? 6400 : 7680;
    s.triggerMode = 3;  // free run: back-to-back waveforms
    s.stats = stats;
    s.channelEnables = 0xFu << 24;
    if (digital)
        s.channelEnables |= 0xFFFFF | (0xFu << 20);
    return s;
}

void Generate(benchmark::State& state, EmulatedCaptureSettings settings)
{
    EmulatedStreamGenerator generator({}, settings);
    std::vector<uint8_t> buffer(EmulatedStreamGenerator::kMaxBuffer);
    uint64_t bytes = 0;
    for (auto _ : state)
    {
        bytes += generator.Produce(buffer, UINT64_MAX / 4);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK_CAPTURE(Generate, FourAnalogChannels, FourChannels(1, false, false));
BENCHMARK_CAPTURE(Generate, FourAnalogChannelsWithStatistics, FourChannels(1, true, false));
BENCHMARK_CAPTURE(Generate, FourAnalogChannelsAveraged, FourChannels(8, false, false));
BENCHMARK_CAPTURE(Generate, AnalogAndTwentyFourDigitalChannels, FourChannels(1, false, true));

}  // namespace Zelkor::Testing
