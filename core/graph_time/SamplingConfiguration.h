#pragma once
// SamplingConfiguration: ties one channel's sample numbers to times. Sample n lies
// n / mSampleRate seconds after mStartTime, the time of sample 0.

#include "graph_time/GraphTime.h"

#include <cstdint>

namespace Zelkor::Graph {

struct SamplingConfiguration
{
    double mSampleRate = 0.0;  // samples per second
    GraphTime mStartTime;      // time of sample number 0

    // Rates must match exactly; start times within the comparison tolerance.
    bool operator==(const SamplingConfiguration& other) const
    {
        return mSampleRate == other.mSampleRate && mStartTime == other.mStartTime;
    }
    bool operator!=(const SamplingConfiguration& other) const { return !(*this == other); }
};

// The time of a sample: the start time plus sample / rate seconds, normalised.
// Sample 0 gives the start time exactly as stored, without normalising it.
GraphTime ToGraphTime(int64_t sample, double sampleRate, const GraphTime& startTime);
inline GraphTime ToGraphTime(int64_t sample, const SamplingConfiguration& sampling)
{
    return ToGraphTime(sample, sampling.mSampleRate, sampling.mStartTime);
}

}  // namespace Zelkor::Graph
