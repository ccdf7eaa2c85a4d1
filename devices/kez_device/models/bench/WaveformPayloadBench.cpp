// Waveform stream decoding on one core: the payload parser alone and parser plus
// reassembly, on 6,400-sample chunks with statistics (15,920 or 15,936 payload bytes), the
// payload in one buffer or split across two. Bytes processed are payload bytes, so the
// MB/s figures compare with the USB stream rate. Five repetitions give mean, median and
// spread.

#include "kez_device/models/WaveformReassembly.h"
#include "kez_device/models/testing/PacketWriter.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace WaveformFlags;

constexpr size_t kChunkSamples = 6400;
constexpr uint64_t kChunksPerWaveform = 16;

// The chunks of one waveform of channel 0, packet ids from `firstId`.
std::vector<SharedSpanList> MakeWaveform(uint64_t firstId, bool split)
{
    std::vector<SharedSpanList> chunks;
    for (uint64_t i = 0; i < kChunksPerWaveform; ++i)
    {
        WaveformPacket packet;
        packet.mWaveformId = firstId + i;
        packet.mFlags = AnalogStats;
        if (i == 0)
            packet.mFlags |= FirstChunk;
        if (i + 1 == kChunksPerWaveform)
            packet.mFlags |= LastChunk;
        packet.mTimestamp = 1'000'000 + firstId;
        packet.mTriggerSamples = {0, 0, 0, -100, 100, 0, 0, 0};
        packet.mSamples.resize(kChunkSamples);
        for (size_t s = 0; s < kChunkSamples; ++s)
            packet.mSamples[s] = static_cast<int16_t>((s * 37) % 4096 - 2048);
        const std::vector<uint8_t> bytes = packet.Write();
        chunks.push_back(split ? SplitPayload(bytes, {bytes.size() / 2 + 1}) : SplitPayload(bytes));
    }
    return chunks;
}

uint64_t PayloadBytes(const std::vector<SharedSpanList>& chunks)
{
    uint64_t bytes = 0;
    for (const auto& chunk : chunks)
        bytes += chunk.Size();
    return bytes;
}

void BM_ParseWaveformPayload(benchmark::State& state)
{
    const auto chunks = MakeWaveform(0, state.range(0) != 0);
    for (auto _ : state)
        for (const SharedSpanList& chunk : chunks)
            benchmark::DoNotOptimize(ParseKezWaveformData(chunk));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PayloadBytes(chunks)));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_ParseWaveformPayload)->ArgName("split")->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ParseAndReassemble(benchmark::State& state)
{
    const bool split = state.range(0) != 0;
    // Two waveforms with different first ids, alternated so every first chunk starts a new one.
    const std::vector<SharedSpanList> waveforms[2] = {MakeWaveform(0, split), MakeWaveform(1000, split)};
    ProcessKezWaveformDataState reassembly;
    TriggerConfiguration trigger;
    trigger.mEnabled = true;
    const TriggerParameters parameters{0, 10, -10, 0.0};
    AnalogSamplingConfiguration sampling;
    sampling.mPreTriggerIndex = -6400;
    sampling.mPostTriggerIndex = static_cast<int64_t>(kChunkSamples * kChunksPerWaveform) - 6400;
    sampling.mMinimumAnalogChunksPerSecond.reset();
    ChannelHardwareConfiguration hardware;
    hardware.mAdcToVoltageTransform = {0.001, 0.0};
    const KezDeviceConstants constants = GetKezDeviceConstants(99200070);
    const Graph::GraphTime origin(1'700'000'000'000, 0.0);
    const KezDeviceSignalOffsets offsets{-51, -80, -30, -47.54};
    size_t which = 0;
    uint64_t published = 0;
    for (auto _ : state)
    {
        for (const SharedSpanList& payload : waveforms[which])
        {
            const KezWaveformData chunk = ParseKezWaveformData(payload);
            auto result = ProcessKezWaveformData(reassembly, chunk, 1, trigger, parameters, sampling, hardware,
                                                 hardware, constants, origin, offsets, payload, true);
            published += result.has_value() ? 1 : 0;
            benchmark::DoNotOptimize(result);
        }
        which ^= 1;
    }
    if (published != state.iterations() * kChunksPerWaveform)
        state.SkipWithError("chunks were rejected");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PayloadBytes(waveforms[0])));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunksPerWaveform));
}
BENCHMARK(BM_ParseAndReassemble)->ArgName("split")->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace Zelkor::Testing
