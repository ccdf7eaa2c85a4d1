/*
 * Works on lists of intervals that the caller owns, with no state of its own. Pieces are added at
 * the back only and are not sorted, so they must arrive in time order; the intersection and the
 * dropping of old runs rely on that order.
 */
#include "kez/recorder/RecordedRuns.h"

#include <algorithm>
#include <cstddef>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

void ExtendRuns(RecordedRuns& runs, const GraphInterval& piece, double toleranceSec)
{
    // With a tolerance of 0.5 and a run that ends at 10, a piece from 10.4 joins it and one from
    // 10.6 starts a new run. An overlapping piece gives a negative difference and joins.
    if (runs.empty() || piece.mBegin.GetDifferenceSeconds(runs.back().mEnd) > toleranceSec)
    {
        StartRun(runs, piece);
        return;
    }
    if (piece.mEnd > runs.back().mEnd)
        runs.back().mEnd = piece.mEnd;
}

void StartRun(RecordedRuns& runs, const GraphInterval& piece) { runs.push_back(piece); }

RecordedRuns IntersectRuns(const RecordedRuns& a, const RecordedRuns& b)
{
    RecordedRuns result;
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size())
    {
        const GraphTime begin = std::max(a[i].mBegin, b[j].mBegin);
        const GraphTime end = std::min(a[i].mEnd, b[j].mEnd);
        if (begin < end)
            result.push_back({begin, end});
        // The run that ends first cannot meet anything later in the other list, so it is passed.
        // [0, 4] and [6, 9] against [3, 7] give [3, 4] and [6, 7].
        if (a[i].mEnd < b[j].mEnd)
            ++i;
        else
            ++j;
    }
    return result;
}

RecordedRuns ClipRuns(const RecordedRuns& runs, const GraphInterval& span) { return IntersectRuns(runs, {span}); }

double TotalSeconds(const RecordedRuns& runs)
{
    double seconds = 0.0;
    for (const GraphInterval& run : runs)
        seconds += run.mEnd.GetDifferenceSeconds(run.mBegin);
    return seconds;
}

void DropRunsBefore(RecordedRuns& runs, const GraphTime& t)
{
    if (runs.empty())
        return;
    size_t dropped = 0;
    // Stops short of the last run, so front() below exists. Runs [0, 2] and [3, 5] with `t` at 6
    // leave [5, 5].
    while (dropped + 1 < runs.size() && runs[dropped].mEnd <= t)
        ++dropped;
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(dropped));
    GraphInterval& first = runs.front();
    if (first.mEnd <= t)
        first.mBegin = first.mEnd;
    else if (first.mBegin < t)
        first.mBegin = t;
}

bool HoldsDuration(const GraphInterval& stretch, double durationSec)
{
    // HeldStretch forms the end of its result with the same sum, so a stretch it returned as whole
    // passes this test again on the next call.
    return !(stretch.mBegin + GraphTime::FractionalMilliseconds(durationSec * 1000.0) > stretch.mEnd);
}

std::optional<GraphInterval> HeldStretch(const std::optional<GraphInterval>& held, const RecordedRuns& runs,
                                         double durationSec)
{
    // Runs of the same length differ in the last bits of their time arithmetic: the one held
    // first stays, so that an equal one found later does not replace it.
    constexpr double kSameSeconds = 1e-12;
    if (held && HoldsDuration(*held, durationSec))
        return held;
    const auto seconds = [](const GraphInterval& run) { return run.mEnd.GetDifferenceSeconds(run.mBegin); };
    std::optional<GraphInterval> best = held;
    for (size_t i = 0; i < runs.size(); ++i)
    {
        const GraphInterval& run = runs[i];
        if (HoldsDuration(run, durationSec))
            return GraphInterval{run.mBegin, run.mBegin + GraphTime::FractionalMilliseconds(durationSec * 1000.0)};
        // One still growing only gets longer: once longer than any that ended, it is the one
        // held as far as it goes.
        if (seconds(run) > 0.0 && (!best || seconds(run) > seconds(*best) + kSameSeconds))
            best = run;
    }
    return best;
}

}  // namespace Zelkor
