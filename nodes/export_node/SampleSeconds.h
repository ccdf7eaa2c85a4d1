#pragma once
// Seconds from the export's zero time of one channel's sample numbers, for the writers'
// per-transition loops: the same double, to the last bit, as
// `context.SecondsFromZero(ToGraphTime(sample, sampling))`, by the same operations in the
// same order, but inline and with the start and zero times taken apart once. The files
// must not change by a bit, so the division by the rate stays (a multiply by its inverse
// would round differently).

#include "graph_time/GraphTime.h"
#include "graph_time/SamplingConfiguration.h"

#include <cmath>
#include <cstdint>

namespace Zelkor::Graph {

class SampleSeconds
{
public:
    SampleSeconds(const SamplingConfiguration& sampling, const GraphTime& zero)
        : mRate(sampling.mSampleRate), mStartMs(sampling.mStartTime.GetUnixMs().count()),
          mStartFraction(sampling.mStartTime.GetFractionalMs().count()), mZero(zero),
          mAtSampleZero(sampling.mStartTime.GetDifferenceSeconds(zero))
    {
    }

    // Always inline: in the writers' batch loops the divisions of neighbouring samples overlap.
    [[gnu::always_inline]] double operator()(int64_t sample) const
    {
        if (sample == 0)
            return mAtSampleZero;
        const double milliseconds = static_cast<double>(sample) / mRate * 1000.0;
        const double whole = std::trunc(milliseconds);
        const GraphTime time(Detail::AddSaturating(mStartMs, Detail::TruncateToInt64(whole)),
                             mStartFraction + (milliseconds - whole));
        return time.GetDifferenceSeconds(mZero);
    }

private:
    double mRate;
    int64_t mStartMs;
    double mStartFraction;
    GraphTime mZero;
    double mAtSampleZero;  // sample 0 is the start time as stored, not normalised
};

}  // namespace Zelkor::Graph
