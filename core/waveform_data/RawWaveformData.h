#pragma once
// The messages that carry the oscilloscope's analog waveforms.
//
// RawWaveformData is one chunk of one waveform of one channel. It does not copy the
// samples: it shares the packet bytes (mData) and locates the samples, the optional
// device statistics and, on the first chunk, the trigger samples by byte offset.
// VectorRawWaveformData is a batch of chunks, the unit the instrument publishes.
//
// Member names elsewhere in the instrument layer map one to one onto these: the packet
// bytes "mSamples" are mData, "mAnalogStatsOffset"/"mAnalogStatsSize" are
// mStatsOffset/mStatsSize, "mAdcCodeRange" is mCodePair, "mAdcToVoltageTransform" is
// mTransform, "mPreTriggerSamples" is mTriggerSample, "mRealTrigger" is mTriggered, the
// sampling configuration is {mSampleRate, mStartTime}, the packet's configuration id is
// mDeviceConfigurationId and the call id of the configuration in force is mConfigurationId.

#include "analog_data/LinearTransform.h"
#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "graph_time/SampleInterval.h"
#include "packed_data_collection/Data.h"
#include "zelkor_base/SpanList.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Graph {

// The device's block layout: 256 samples, then (after all sample blocks) 124 bytes of
// min/max statistics per block.
inline constexpr uint32_t kWaveformBlockSamples = 256;
inline constexpr uint32_t kWaveformBlockStatsBytes = 124;
// Byte offset and count of the trigger samples in the first chunk of a waveform.
inline constexpr uint64_t kTriggerSamplesOffset = 20;
inline constexpr size_t kTriggerSampleCount = 8;

class RawWaveformData : public Data
{
public:
    static const std::string* TypeName();

    RawWaveformData();
    RawWaveformData(const RawWaveformData&) = default;
    RawWaveformData(RawWaveformData&&) noexcept = default;
    RawWaveformData& operator=(const RawWaveformData&) = default;
    RawWaveformData& operator=(RawWaveformData&&) noexcept = default;
    ~RawWaveformData() override = default;

    // mSampleInterval's length as an unsigned 32-bit count.
    uint32_t GetSampleCount() const { return static_cast<uint32_t>(mSampleInterval.Length()); }
    // Times of the first sample and of the end of the chunk, under {mSampleRate, mStartTime}.
    GraphInterval GetGraphInterval() const;
    // Time of mTriggerSample plus mTriggerFraction sample periods.
    GraphTime GetTriggerTime() const;
    // Views of the GetSampleCount() * 2 sample bytes at mSamplesOffset (little-endian int16).
    SpanList GetSamples() const;
    // Views of the device statistics; absent when the chunk carries none.
    std::optional<SpanList> GetPrecomputedStats() const;
    // The 8 samples around the trigger crossing: only on chunk 0, and only when the bytes
    // are there (a chunk built from samples alone may be shorter).
    std::optional<std::array<int16_t, kTriggerSampleCount>> GetTriggerSamples() const;

    SharedSpanList mData;
    uint8_t mChannel = 0;
    uint8_t mTriggerChannel = 0;  // 255 when the trigger was not enabled
    uint32_t mSamplesOffset = 0;
    std::optional<uint32_t> mStatsOffset;
    uint32_t mStatsSize = 0;
    uint64_t mWaveformId = 0;
    // The waveform request that produced the chunk; the collection requires one.
    std::optional<uint64_t> mRequestId;
    uint64_t mWaveformChunkIndex = 0;
    uint64_t mTotalChunksInWaveform = 0;
    SampleInterval mSampleInterval;  // in the waveform's sample numbers
    std::array<int16_t, 2> mCodePair{};
    LinearTransform mTransform;  // code to volts
    int64_t mTriggerSample = 0;
    float mTriggerFraction = 0.0f;
    bool mTriggered = false;
    double mSampleRate = 0.0;
    GraphTime mStartTime;  // time of the waveform's sample 0
    // The configuration id the device stamped on the packet (what a recorder filters on).
    uint64_t mDeviceConfigurationId = 0;
    // The id of the instrument configuration in force when the chunk arrived.
    uint64_t mConfigurationId = 0;
};

class VectorRawWaveformData : public Data
{
public:
    static const std::string* TypeName();

    VectorRawWaveformData();
    // Moves hand the chunks over without copying them (the publish path moves batches).
    VectorRawWaveformData(const VectorRawWaveformData&) = default;
    VectorRawWaveformData(VectorRawWaveformData&&) noexcept = default;
    VectorRawWaveformData& operator=(const VectorRawWaveformData&) = default;
    VectorRawWaveformData& operator=(VectorRawWaveformData&&) noexcept = default;
    ~VectorRawWaveformData() override = default;

    std::vector<RawWaveformData> mChunks;
};

}  // namespace Zelkor::Graph
