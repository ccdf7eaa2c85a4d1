#pragma once
// One period of a digital input as the FPGA passes it on, made from levels piece by piece,
// and the FPGA's glitch filter on such a period.
//
// The glitch filter of a digital channel passes a level on only once the input has held it
// for the channel's minimum pulse width: a pulse shorter than that is not seen at all, and a
// longer one keeps its place and width (the filter's own delay is not modelled). A period
// whose every run is shorter keeps one level throughout: the level the period starts with.

#include "kez_device/emulated/EmulatedSignals.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Zelkor {

// Levels of one period in order, each with its count of samples.
using EmulatedLevelPieces = std::vector<std::pair<bool, uint64_t>>;

// Appends `count` samples at `level`, merged with the last piece when it has the same level.
void AppendLevel(EmulatedLevelPieces& pieces, bool level, uint64_t count);

// The period as a run table that starts at a level change, so that its levels alternate when
// it repeats; `origin` is the sample of the period where the table begins. A period of one
// level is one run. `pieces` must not be empty.
EmulatedDigitalSignal PeriodicSignal(EmulatedLevelPieces pieces, uint64_t& origin);

// `input` (whose table begins at sample 0 of its period) through a glitch filter of
// `minimumPulseSamples`; `origin` as above.
EmulatedDigitalSignal GlitchFiltered(const EmulatedDigitalSignal& input, uint64_t minimumPulseSamples,
                                     uint64_t& origin);

}  // namespace Zelkor
