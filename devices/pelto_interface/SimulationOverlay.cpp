/*
 * Walks a buffer sample by sample alongside a list of toggle points, flipping the level at each
 * point it meets and passing every sample to the caller's writer.
 */
#include "pelto_interface/SimulationOverlay.h"

#include "pelto_interface/Contract.h"

namespace Zelkor {

uint64_t OverlayTransitions(const OverlayRequest& request, uint64_t position,
                            const std::function<void(uint32_t sample, bool high)>& write)
{
    const auto& t = request.transitions;
    const uint64_t count = t.size();
    const uint64_t b = request.firstSample;
    const uint64_t m = request.multiplier;
    const uint64_t v = request.lowSpeedDivider;
    uint64_t i = position;
    uint64_t p = i >= count ? b + request.samples : v * m * t[i];
    if (i < count && p < b)
    {
        PELTO_REQUIRE(m * t[count - 1] > b, "A protocol analyzer has failed at producing enough fake data.");
        while (m * t[i] < b)
            ++i;
        p = v * m * t[i];
    }
    // The level is not stored between buffers but follows from how many transitions were applied:
    // after two it is initialHigh again, after three its opposite.
    bool high = (i % 2 == 0) ? request.initialHigh : !request.initialHigh;
    for (uint32_t j = 0; j < request.samples; ++j)
    {
        if (i < count && b + j == p)
        {
            ++i;
            high = !high;
            if (i < count)
                p = v * m * t[i];
        }
        write(j, high);
    }
    return i;
}

}  // namespace Zelkor
