/*
 * Finds where a trigger fires within one period of a repeating signal, as ascending sample
 * offsets. Neighbouring samples are compared with the threshold, the last sample standing before
 * the first. Edge types report matching crossings directly; pulse types test the width between
 * successive opposite crossings.
 */
#include "kez_device/emulated/EmulatedTrigger.h"

#include <optional>

namespace Zelkor {

namespace {

enum class Crossing
{
    None,
    Rising,
    Falling
};

// A sample equal to the threshold has not crossed it yet: at threshold 10, samples 9, 10, 11 rise
// once, at 11.
Crossing CrossingAt(int16_t threshold, int16_t before, int16_t after)
{
    if (before <= threshold && threshold < after)
        return Crossing::Rising;
    if (before >= threshold && threshold > after)
        return Crossing::Falling;
    return Crossing::None;
}

bool EdgeFires(uint8_t type, Crossing crossing)
{
    switch (type)
    {
    case 2: return crossing == Crossing::Falling;
    case 3: return crossing != Crossing::None;
    default: return crossing == Crossing::Rising;
    }
}

bool WidthMeets(const EmulatedCaptureSettings& s, uint64_t width)
{
    switch (s.pulseCondition)
    {
    case 1: return width <= s.pulseMaxSamples;
    case 2: return s.pulseMinSamples <= width && width <= s.pulseMaxSamples;
    default: return width >= s.pulseMinSamples;
    }
}

}  // namespace

std::vector<uint64_t> EmulatedTriggerPoints(const std::vector<int16_t>& x, const EmulatedCaptureSettings& s)
{
    std::vector<uint64_t> points;
    const uint64_t q = x.size();
    if (q == 0)
        return points;
    const bool pulse = s.triggerType >= 4 && s.triggerType <= 6;
    if (!pulse)
    {
        for (uint64_t i = 0; i < q; ++i)
            if (EdgeFires(s.triggerType, CrossingAt(s.threshold, x[(i + q - 1) % q], x[i])))
                points.push_back(i);
        return points;
    }
    // Two periods: a pulse that ends in the second may have begun in the first.
    std::optional<uint64_t> pulseStart;
    bool pulseHigh = false;
    // Only pulses ending at i >= q are reported, so no offset comes twice: with q = 100, a pulse
    // from 95 to 103 gives 3.
    for (uint64_t i = 0; i < 2 * q; ++i)
    {
        const Crossing crossing = CrossingAt(s.threshold, x[(i + q - 1) % q], x[i % q]);
        if (crossing == Crossing::None)
            continue;
        const bool rising = crossing == Crossing::Rising;
        // A rising crossing ends a negative pulse, a falling one a positive pulse.
        if (pulseStart && pulseHigh != rising && i >= q)
        {
            // Type 4 wants positive pulses, 5 negative ones, 6 both.
            const bool wanted = s.triggerType == 6 || (s.triggerType == 4) == pulseHigh;
            // The limits count samples before downsampling: at ratio 4, a pulse of 5 output
            // samples has width 20.
            if (wanted && WidthMeets(s, (i - *pulseStart) * s.ratio))
                points.push_back(i - q);
        }
        pulseStart = i;
        pulseHigh = rising;
    }
    return points;
}

}  // namespace Zelkor
