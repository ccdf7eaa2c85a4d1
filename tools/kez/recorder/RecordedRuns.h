#pragma once
// The gap-free stretches ("runs") of a channel's recorded data, in time order, and the time
// that several channels hold together.
//
//     RecordedRuns runs;
//     ExtendRuns(runs, {t0, t1}, halfSample);   // a first piece: one run
//     ExtendRuns(runs, {t1, t2}, halfSample);   // follows on: the run grows to t2
//     ExtendRuns(runs, {t3, t4}, halfSample);   // t3 later than t2 by more than halfSample: a second run
//     IntersectRuns(a, b), ClipRuns(runs, span), TotalSeconds(runs)
//
// A recording may only be called complete when one run of every channel covers the span it
// asked for; the runs also say how much of a short recording's span its files really hold.

#include "graph_time/GraphInterval.h"

#include <optional>
#include <vector>

namespace Zelkor {

using RecordedRuns = std::vector<Graph::GraphInterval>;

// Appends `piece`: it extends the last run when it begins no later than `toleranceSec`
// after that run's end (the run then ends at the later of both ends), and starts a new run
// otherwise. An empty list starts with the piece.
void ExtendRuns(RecordedRuns& runs, const Graph::GraphInterval& piece, double toleranceSec);
// Starts a new run at `piece` whatever the last run's end (the data in between is missing).
void StartRun(RecordedRuns& runs, const Graph::GraphInterval& piece);

// The times both lists hold, as runs (pieces of no length left out).
RecordedRuns IntersectRuns(const RecordedRuns& a, const RecordedRuns& b);
// The runs cut to `span`.
RecordedRuns ClipRuns(const RecordedRuns& runs, const Graph::GraphInterval& span);
// The seconds the runs hold together.
double TotalSeconds(const RecordedRuns& runs);
// Drops what lies before `t` (the data there was released). The last run stays, as an empty
// run at its end when it ends before `t`: the list still says where the channel has got to.
void DropRunsBefore(RecordedRuns& runs, const Graph::GraphTime& t);
// Whether `stretch` is at least `durationSec` long, by the trim's measure (its begin plus the
// duration does not pass its end).
bool HoldsDuration(const Graph::GraphInterval& stretch, double durationSec);

// What a timed capture that cannot complete writes of the stretches its channels hold together
// without a gap: the first `durationSec` of the first stretch that long, whole; while there is
// none, the longest stretch (the earliest of equal ones; one still growing as far as it has
// come). `held` is what an earlier call chose (of runs since dropped); `runs` are the stretches
// in time order. A stretch that holds the duration is final: later calls keep it.
std::optional<Graph::GraphInterval> HeldStretch(const std::optional<Graph::GraphInterval>& held,
                                                const RecordedRuns& runs, double durationSec);

}  // namespace Zelkor
