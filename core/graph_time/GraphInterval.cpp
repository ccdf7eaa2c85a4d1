/*
 * Converts sample intervals to time intervals and combines time intervals in two ways.
 * ComputeIntersection always yields an interval placed at one of its inputs' times, and
 * ComputeCommonInterval folds a list through it. The merge family picks each end by policy through
 * PickEnd and falls back to the zero interval when the ends cross. The intersect and union
 * functions only choose the policies.
 */
#include "graph_time/GraphInterval.h"

#include <ostream>

namespace Zelkor::Graph {

namespace {

// Ties keep a's end.
const GraphTime& PickEnd(const GraphTime& a, const GraphTime& b, MergePolicy policy)
{
    // Any policy other than Earliest is handled as Latest. The result refers to an argument, so it
    // must not outlive a and b.
    if (policy == MergePolicy::Earliest)
        return b < a ? b : a;
    return a < b ? b : a;
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const SampleInterval& interval)
{
    return stream << fmt::format("{}", interval);
}

std::ostream& operator<<(std::ostream& stream, const GraphInterval& interval)
{
    // Braces here, parentheses in the fmt form: the two texts of one interval differ.
    return stream << "{" << interval.mBegin << ", " << interval.mEnd << "}";
}

GraphInterval ToGraphInterval(const SampleInterval& samples, const SamplingConfiguration& sampling)
{
    return ToGraphInterval(samples, sampling.mSampleRate, sampling.mStartTime);
}

GraphInterval ToGraphInterval(const SampleInterval& samples, double sampleRate, const GraphTime& startTime)
{
    return {ToGraphTime(samples.mBegin, sampleRate, startTime), ToGraphTime(samples.mEnd, sampleRate, startTime)};
}

GraphInterval ComputeIntersection(const GraphInterval& a, const GraphInterval& b)
{
    // Strict comparison lets touching intervals through: {1, 5} and {5, 9} reach the last line and
    // give {5, 5}, while {1, 2} and {5, 9} stop here with {1, 1}.
    if (b.mBegin > a.mEnd)
        return {a.mBegin, a.mBegin};
    if (a.mBegin > b.mEnd)
        return {b.mBegin, b.mBegin};
    return {a.mBegin < b.mBegin ? b.mBegin : a.mBegin, b.mEnd < a.mEnd ? b.mEnd : a.mEnd};
}

GraphInterval ComputeCommonInterval(std::vector<GraphInterval> intervals)
{
    if (intervals.empty())
        return {};
    GraphInterval common = intervals.front();
    // Meeting itself first leaves an ordered interval unchanged, but turns a reversed one such as
    // {5, 2} into {5, 5}.
    for (const GraphInterval& interval : intervals)
        common = ComputeIntersection(common, interval);
    return common;
}

GraphInterval MergeGraphInterval(const GraphInterval& a, const GraphInterval& b, MergePolicy beginPolicy,
                                 MergePolicy endPolicy)
{
    const GraphTime& begin = PickEnd(a.mBegin, b.mBegin, beginPolicy);
    const GraphTime& end = PickEnd(a.mEnd, b.mEnd, endPolicy);
    // With Latest and Earliest, {1, 2} and {5, 9} pick begin 5 and end 2, which lands here.
    if (begin > end)
        return {};
    return {begin, end};
}

std::optional<GraphInterval> MergeGraphInterval(const std::optional<GraphInterval>& a,
                                                const std::optional<GraphInterval>& b, MergePolicy beginPolicy,
                                                MergePolicy endPolicy)
{
    if (a && b)
        return MergeGraphInterval(*a, *b, beginPolicy, endPolicy);
    // When a is absent this is b, which may be absent as well; the check below then fails and the
    // empty optional is returned.
    const std::optional<GraphInterval>& present = a ? a : b;
    if (present && present->mBegin > present->mEnd)
        return GraphInterval{};
    return present;
}

std::optional<GraphInterval> IntersectGraphInterval(const std::optional<GraphInterval>& a,
                                                    const std::optional<GraphInterval>& b)
{
    // An absent side sets no limit: the other interval comes back whole.
    return MergeGraphInterval(a, b, MergePolicy::Latest, MergePolicy::Earliest);
}

GraphInterval UnionGraphInterval(const GraphInterval& a, const GraphInterval& b)
{
    // A gap is covered too: {1, 2} and {5, 9} give {1, 9}. A zero interval counts as a real one
    // and pulls the begin back to the epoch if the other starts later.
    return MergeGraphInterval(a, b, MergePolicy::Earliest, MergePolicy::Latest);
}

std::optional<GraphInterval> UnionGraphInterval(const std::optional<GraphInterval>& a,
                                                const std::optional<GraphInterval>& b)
{
    return MergeGraphInterval(a, b, MergePolicy::Earliest, MergePolicy::Latest);
}

}  // namespace Zelkor::Graph
