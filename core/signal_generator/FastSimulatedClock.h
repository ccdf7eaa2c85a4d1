#pragma once
// The fixed test clock of simulated digital channels, made directly as run-length data so
// that it keeps up with the instruments' full digital sample rate: the level changes every
// 1024 samples counted from an origin (period 2048 samples), low in the first half period.
//
// A block of n samples costs about n / 512 bytes of runs and no per-sample work.

#include "digital_data/DigitalData.h"
#include "graph_time/GraphTime.h"
#include "graph_time/SamplingConfiguration.h"

#include <cstdint>
#include <memory>

namespace Zelkor {

inline constexpr int64_t kFastSimulatedClockHalfPeriodSamples = 1024;

// The `count` samples that end at `end` (sample number of `end` under `sampling`, exclusive)
// of the clock whose phase counts from `origin`. The block's first sample is
// b = s(end) - s(origin) - count; its level is high when floor(b / 1024) is odd. The runs
// carry the ratio {whole part of the sample rate, 1}.
//
// A count of 0 or less gives data without any runs (an empty sequence).
std::shared_ptr<Graph::DigitalData> FastSimulatedClock(const Graph::GraphTime& origin, const Graph::GraphTime& end,
                                                       const Graph::SamplingConfiguration& sampling, int64_t count);

// The same block from its first sample's index b counted from the origin.
std::shared_ptr<Graph::DigitalData> FastSimulatedClockBlock(int64_t firstSample, int64_t count, double sampleRate);

}  // namespace Zelkor
