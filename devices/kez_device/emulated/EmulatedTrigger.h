#pragma once
// Where the FPGA's analog trigger fires on the trigger channel's output samples, as its
// trigger control register (0x070) and pulse limits (0x0A0, 0x0A4) set it:
//
// - edge types (1 rising, 2 falling, 3 either) fire at the sample k where the signal crosses
//   the threshold between k - 1 and k: rising when x[k-1] <= T < x[k], falling when
//   x[k-1] >= T > x[k];
// - pulse types (4 positive, 5 negative, 6 either) fire at the crossing that ends a pulse (a
//   positive pulse runs from a rising crossing to the next falling one), and only when the
//   pulse's width in ADC samples (output samples times the downsample ratio) meets the
//   condition of bits 11..10: 0 at least the minimum, 1 at most the maximum, 2 both, 3 held
//   for at least the minimum. A condition no pulse meets never fires.
//
// Hysteresis levels are not applied. Any other type fires as a rising edge.

#include "kez_device/emulated/EmulatedCaptureSettings.h"

#include <cstdint>
#include <vector>

namespace Zelkor {

// The offsets within one period `x` of the trigger channel's output samples (the signal
// repeats it) where the trigger fires, in ascending order.
std::vector<uint64_t> EmulatedTriggerPoints(const std::vector<int16_t>& x, const EmulatedCaptureSettings& settings);

}  // namespace Zelkor
