#pragma once
// The pace most of the session's hand-fed tests keep: one trigger a millisecond, trigger k's
// waveform (two 100-sample chunks at 1 MHz, 200 µs) beginning k ms after kTriggerZero.
//
//     WaveformChunks(0, k, TriggerStart(k))   // waveform k of analog channel 0, whole
//
// Header only, so that the rule's tests take it without the session's messages.

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"

#include <cstdint>

namespace Zelkor::Testing {

inline const Graph::GraphTime kTriggerZero(1'700'000'000'000, 0.0);

inline Graph::GraphTime TriggerStart(uint64_t k) { return kTriggerZero + 0.001 * static_cast<double>(k); }
inline Graph::GraphInterval TriggerSpan(uint64_t k) { return {TriggerStart(k), TriggerStart(k) + 0.0002}; }

}  // namespace Zelkor::Testing
