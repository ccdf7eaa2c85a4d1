/*
 * Turns a chunk's byte offsets and sample numbers into times and into views of the packet bytes it
 * shares; each getter works from the public fields at the moment of the call, so a changed field
 * shows in the next result.
 */
#include "waveform_data/RawWaveformData.h"

#include "graph_time/SamplingConfiguration.h"

namespace Zelkor::Graph {

const std::string* RawWaveformData::TypeName()
{
    // Built on the first call and kept until the program ends, so the pointer handed to Data stays
    // valid.
    static const std::string name = "Zelkor::Graph::RawWaveformData";
    return &name;
}

const std::string* VectorRawWaveformData::TypeName()
{
    static const std::string name = "Zelkor::Graph::VectorRawWaveformData";
    return &name;
}

RawWaveformData::RawWaveformData() : Data(TypeName()) {}

VectorRawWaveformData::VectorRawWaveformData() : Data(TypeName()) {}

GraphInterval RawWaveformData::GetGraphInterval() const
{
    return ToGraphInterval(mSampleInterval, mSampleRate, mStartTime);
}

GraphTime RawWaveformData::GetTriggerTime() const
{
    return ToGraphTime(mTriggerSample, mSampleRate, mStartTime) + static_cast<double>(mTriggerFraction) / mSampleRate;
}

SpanList RawWaveformData::GetSamples() const
{
    return mData.UnownedSubSpan(mSamplesOffset, uint64_t{GetSampleCount()} * 2);
}

std::optional<SpanList> RawWaveformData::GetPrecomputedStats() const
{
    if (!mStatsOffset)
        return std::nullopt;
    return mData.UnownedSubSpan(*mStatsOffset, mStatsSize);
}

std::optional<std::array<int16_t, kTriggerSampleCount>> RawWaveformData::GetTriggerSamples() const
{
    constexpr uint64_t bytes = kTriggerSampleCount * sizeof(int16_t);
    // Trigger samples take 16 bytes from offset 20, so chunk 0 must hold at least 36 bytes.
    if (mWaveformChunkIndex != 0 || mData.Size() < kTriggerSamplesOffset + bytes)
        return std::nullopt;
    std::array<uint8_t, bytes> raw{};
    mData.Copy(raw.data(), kTriggerSamplesOffset, bytes);
    std::array<int16_t, kTriggerSampleCount> samples{};
    // Joins the low byte first, whatever the host's byte order: 0x34, 0x12 gives 0x1234 and 0xFE,
    // 0xFF gives -2.
    for (size_t i = 0; i < kTriggerSampleCount; ++i)
        samples[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    return samples;
}

}  // namespace Zelkor::Graph
