#pragma once
// Overlays one simulated digital channel, given as an initial level and the sample numbers at
// which it toggles, on a buffer of generated samples: the models' ModifyFakeData.
//
// Positions: `position` is the index of the next transition to apply, kept by the caller
// between buffers (the device's simulation read positions), so a buffer that starts after
// the last transition keeps the level that parity gives.

#include <cstdint>
#include <functional>
#include <span>

namespace Zelkor {

struct OverlayRequest
{
    std::span<const uint64_t> transitions;  // at the source's rate
    bool initialHigh = false;
    uint64_t firstSample = 0;      // b: the buffer's first sample at the device's rate
    uint32_t samples = 0;          // n
    uint64_t multiplier = 1;       // m: device samples per source sample
    uint64_t lowSpeedDivider = 1;  // V: Pelto's host decimation (1 elsewhere)
};

// Calls write(j, high) for j = 0 .. samples - 1 and returns the new position. A source that
// has not reached the buffer at all is a fatal assertion ("A protocol analyzer has failed at
// producing enough fake data.").
uint64_t OverlayTransitions(const OverlayRequest& request, uint64_t position,
                            const std::function<void(uint32_t sample, bool high)>& write);

}  // namespace Zelkor
