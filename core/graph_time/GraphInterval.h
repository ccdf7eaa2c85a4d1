#pragma once
// GraphInterval: a span of time {mBegin, mEnd}, and the operations that convert,
// intersect and merge spans. Every comparison here uses GraphTime's tolerance.
// The zero interval has both ends at the epoch, {GraphTime(), GraphTime()}: it is
// what an empty merge result or an empty list of intervals gives.

#include "graph_time/GraphTime.h"
#include "graph_time/MergePolicy.h"
#include "graph_time/SampleInterval.h"
#include "graph_time/SamplingConfiguration.h"

#include <fmt/format.h>

#include <iosfwd>
#include <optional>
#include <vector>

namespace Zelkor::Graph {

struct GraphInterval
{
    GraphTime mBegin;
    GraphTime mEnd;

    // Each end becomes llround((end - start time) in seconds x rate); the two ends are
    // rounded independently, halves away from zero.
    SampleInterval ToSampleInterval(const SamplingConfiguration& sampling) const
    {
        return ToSampleInterval(sampling.mSampleRate, sampling.mStartTime);
    }
    SampleInterval ToSampleInterval(double sampleRate, const GraphTime& startTime) const
    {
        return {mBegin.GetDifferenceSamples(startTime, sampleRate), mEnd.GetDifferenceSamples(startTime, sampleRate)};
    }

    bool operator==(const GraphInterval& other) const { return mBegin == other.mBegin && mEnd == other.mEnd; }
    bool operator!=(const GraphInterval& other) const { return !(*this == other); }
};

// "{<begin>, <end>}" with both ends in GraphTime's stream form, for test output.
std::ostream& operator<<(std::ostream& stream, const GraphInterval& interval);

// Both ends converted as ToGraphTime converts a sample number.
GraphInterval ToGraphInterval(const SampleInterval& samples, const SamplingConfiguration& sampling);
GraphInterval ToGraphInterval(const SampleInterval& samples, double sampleRate, const GraphTime& startTime);

// The overlap of a and b. Disjoint intervals give an empty interval at the begin of
// the earlier one ({a.mBegin, a.mBegin} when b begins after a ends, else
// {b.mBegin, b.mBegin}); intervals that only touch give an empty interval at the
// touching time.
GraphInterval ComputeIntersection(const GraphInterval& a, const GraphInterval& b);

// The first interval intersected in turn with every interval of the list (itself
// first); an empty list gives the zero interval.
GraphInterval ComputeCommonInterval(std::vector<GraphInterval> intervals);

// Picks each end of a and b by its policy (ties keep a's end); a begin that ends up
// after the end gives the zero interval.
GraphInterval MergeGraphInterval(const GraphInterval& a, const GraphInterval& b, MergePolicy beginPolicy,
                                 MergePolicy endPolicy);
// Both present: merged as above. One present: that interval, or the zero interval
// when its begin is after its end. Neither: no interval.
std::optional<GraphInterval> MergeGraphInterval(const std::optional<GraphInterval>& a,
                                                const std::optional<GraphInterval>& b, MergePolicy beginPolicy,
                                                MergePolicy endPolicy);

// Latest begin and earliest end: disjoint intervals give the zero interval, not none.
std::optional<GraphInterval> IntersectGraphInterval(const std::optional<GraphInterval>& a,
                                                    const std::optional<GraphInterval>& b);

// Earliest begin and latest end: the smallest interval covering both.
GraphInterval UnionGraphInterval(const GraphInterval& a, const GraphInterval& b);
std::optional<GraphInterval> UnionGraphInterval(const std::optional<GraphInterval>& a,
                                                const std::optional<GraphInterval>& b);

}  // namespace Zelkor::Graph

// "(<begin>, <end>)" with both ends in GraphTime's fmt form. Accepts only an empty
// format specifier ("invalid format" otherwise).
template <>
struct fmt::formatter<Zelkor::Graph::GraphInterval> : Zelkor::Graph::Detail::NoFormatOptions
{
    template <class FormatContext>
    auto format(const Zelkor::Graph::GraphInterval& interval, FormatContext& ctx) const
    {
        return fmt::format_to(ctx.out(), "({}, {})", interval.mBegin, interval.mEnd);
    }
};
