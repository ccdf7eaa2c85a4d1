// Waveform chunk payloads as the instrument sends them, each spread over up to three bulk
// buffers, through the payload parser and then the reassembly into waveform messages. The
// bytes are the device's and may be anything: a payload is refused with a
// KezSerializationError or parsed into offsets and counts that lie inside it, and the
// reassembly keeps the collection's order rules for what it returns. Nothing here may end
// the process.
//
// Input: a list of payloads, each a 4-byte head and then its bytes. Head: bytes 0-1 the
// payload length (little-endian, below 4096), bytes 2 and 3 the cuts into buffers; bit 7 of
// byte 3 turns trigger measurement off (a software-triggered waveform).
#include "zelkor_base/testing/FuzzInput.h"

#include "kez_device/models/KezStreamPayloads.h"
#include "kez_device/models/WaveformReassembly.h"

#include <array>
#include <optional>

namespace Zelkor::Fuzz {
namespace {

struct Channel
{
    std::optional<uint64_t> mWaveform;
    uint64_t mChunk = 0;
};

void CheckParsed(const KezWaveformData& chunk, uint64_t size)
{
    const uint64_t samplesEnd = uint64_t{chunk.mSamplesOffset} + uint64_t{chunk.mSampleCount} * 2;
    if (samplesEnd > size)
        __builtin_trap();
    if (chunk.mFirstChunk && uint64_t{chunk.mTriggerSamplesOffset} + kWaveformTriggerSamplesBytes > size)
        __builtin_trap();
    if (chunk.mHasAnalogStats && uint64_t{chunk.mAnalogStatsOffset} + chunk.mAnalogStatsSize > size)
        __builtin_trap();
}

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    using namespace Zelkor::Fuzz;
    Fuzz::Input input(data, size);
    ProcessKezWaveformDataState state;
    TriggerConfiguration trigger;
    trigger.mEnabled = true;
    trigger.mChannelSource = 1;
    const TriggerParameters parameters{50, 60, 40, 0.5};
    AnalogSamplingConfiguration sampling;
    sampling.mPreTriggerIndex = -256;
    sampling.mPostTriggerIndex = 7424;
    sampling.mMinimumAnalogChunksPerSecond = 1'000'000;
    ChannelHardwareConfiguration triggerHardware;
    triggerHardware.mAdcToVoltageTransform = {0.01, 0.0};
    ChannelHardwareConfiguration channelHardware;
    channelHardware.mAdcToVoltageTransform = {0.002, -0.1};
    const KezDeviceConstants constants = GetKezDeviceConstants(99200066);
    const Graph::GraphTime origin(1'700'000'000'000, 0.0);
    const KezDeviceSignalOffsets offsets{};
    std::array<Channel, KezConstants::MaxScopeChannels> channels{};

    while (!input.Empty())
    {
        const auto length = static_cast<std::size_t>(input.Take<std::uint16_t>() % 4096);
        const auto cutA = input.Take<std::uint8_t>();
        const auto cutB = input.Take<std::uint8_t>();
        const SharedSpanList payload = Fuzz::Split(input.Bytes(length), cutA, cutB & 0x7F);
        KezWaveformData chunk;
        try
        {
            chunk = ParseKezWaveformData(payload);
        }
        catch (const KezSerializationError&)
        {
            continue;
        }
        CheckParsed(chunk, payload.Size());
        const auto result =
            ProcessKezWaveformData(state, chunk, 4242, trigger, parameters, sampling, triggerHardware, channelHardware,
                                   constants, origin, offsets, payload, (cutB & 0x80) == 0);
        if (!result)
            continue;
        // What comes out keeps the collection's rules for one channel: rising waveform
        // numbers, consecutive chunk indexes below the chunk count.
        if (result->mChannel >= channels.size() || result->mWaveformChunkIndex >= result->mTotalChunksInWaveform)
            __builtin_trap();
        Channel& channel = channels[result->mChannel];
        if (channel.mWaveform && *channel.mWaveform == result->mWaveformId)
        {
            if (result->mWaveformChunkIndex != channel.mChunk + 1)
                __builtin_trap();
        }
        else if ((channel.mWaveform && result->mWaveformId < *channel.mWaveform) || result->mWaveformChunkIndex != 0)
            __builtin_trap();
        channel = {result->mWaveformId, result->mWaveformChunkIndex};
    }
    return 0;
}
