#pragma once
// The fixed-size header of one stored waveform chunk, and the key it is indexed by.

#include "analog_data/LinearTransform.h"
#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "graph_time/SampleInterval.h"

#include <array>
#include <cstdint>
#include <span>

namespace Zelkor::Graph {

// Index key of a stored chunk: the time of its first sample, plus its waveform id. Stored
// keys order by time. Waveform ids never decrease from one stored chunk to the next, so a
// probe made with ById orders by id instead and finds waveforms by bisection.
struct WaveformKey
{
    GraphTime mTime;
    uint64_t mWaveformId = 0;
    bool mCompareIds = false;

    static WaveformKey AtTime(const GraphTime& time) { return {time, 0, false}; }
    static WaveformKey ById(uint64_t waveformId) { return {GraphTime(), waveformId, true}; }

    friend bool operator<(const WaveformKey& a, const WaveformKey& b)
    {
        if (a.mCompareIds || b.mCompareIds)
            return a.mWaveformId < b.mWaveformId;
        return a.mTime < b.mTime;
    }
};

struct PackedWaveformData
{
    uint64_t mWaveformId = 0;
    uint64_t mWaveformChunkIndex = 0;
    uint64_t mTotalChunksInWaveform = 0;
    SampleInterval mSampleInterval;
    LinearTransform mTransform;
    // The chunk's codes in the collection's sample slabs.
    std::span<const int16_t> mSamples;
    // The statistics pyramid as (min, max) pairs; empty when the chunk has none.
    std::span<const int16_t> mAnalogStats;
    int64_t mTriggerSample = 0;
    float mTriggerFraction = 0.0f;
    bool mTriggered = false;
    uint64_t mRequestId = 0;
    double mSampleRate = 0.0;
    GraphTime mStartTime;
    uint64_t mConfigurationId = 0;
    std::array<int16_t, 2> mCodePair{};

    GraphInterval GetGraphInterval() const { return ToGraphInterval(mSampleInterval, mSampleRate, mStartTime); }
    GraphTime GetEndTime() const { return ToGraphTime(mSampleInterval.mEnd, mSampleRate, mStartTime); }
    GraphTime GetTriggerTime() const
    {
        return ToGraphTime(mTriggerSample, mSampleRate, mStartTime) +
               static_cast<double>(mTriggerFraction) / mSampleRate;
    }
    // Whole 256-sample blocks covered by the pyramid.
    uint32_t StatsBlockCount() const { return static_cast<uint32_t>(mAnalogStats.size_bytes() / 124); }

    // The exclusive end key the index searches by.
    WaveformKey EndKey() const { return WaveformKey{GetEndTime(), mWaveformId, false}; }
};

}  // namespace Zelkor::Graph
