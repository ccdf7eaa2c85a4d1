#pragma once
// A copy of consecutive raw codes with their timing: what the waveform and analog
// readers hand out when a caller asks for the samples of a range.

#include "graph_time/GraphTime.h"

#include <cstdint>
#include <vector>

namespace Zelkor::Graph {

struct WaveformAnalogValueSet
{
    std::vector<int16_t> mSamples;
    GraphTime mStartTime;      // time of mSamples[0]
    double mSampleRate = 0.0;  // samples per second
};

}  // namespace Zelkor::Graph
