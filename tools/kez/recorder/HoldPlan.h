#pragma once
// What a capture holds while it runs, decided in one place: pure values and functions, no lock,
// no collection, no thread. The session takes a snapshot of its bookkeeping under its lock, asks
// the plan, clips the bookkeeping to what the plan holds (so that completion counts only what
// stays stored) and hands the plan to the processing thread, which sets aside and releases what
// the plan names and nothing else.
//
//     TimedHold hold;                                       // before the first plan: the region is everything
//     ... after each message taken in, under the lock:
//     lag.Update(channelEnds, resumedAt);                   // a stream per view, in their order
//     hold = PlanTimedHold(hold, views, durationSec, lag);  // the next plan, from the one before
//     for (RecordedRuns& runs : bookkeeping) ClipRunsToHold(runs, hold, &cutEnds);  // once per plan
//     ... processing thread, by channel, with the plan it last read and the stretch it set aside:
//     DropsAside(hold, aside), SetsAside(hold, aside), LiveReleasePoint(hold, aside) ...
//
// Timed capture. The plan holds a region of time: the stretch a recording that does not complete
// writes (`mHeld`: HeldStretch of what the counted channels hold together; while it still grows,
// everything from its begin) and everything from `mKeepFrom` on (what could still complete it:
// the latest duration and the lag before the channels that still deliver; beside a channel that
// has delivered nothing or has stopped only the lag, since such a channel's data begins no earlier
// once it comes). What lies outside the region goes, on every channel. The session clips the
// bookkeeping to each plan as it makes it, so what a plan lets go stays out of the bookkeeping
// even where a later plan holds more again (a late channel's first data, a stopped one that goes
// on), and the processing thread, which may still carry out an older plan, lets go of nothing the
// bookkeeping counts.
//
// Each channel sets the held stretch aside on its own, once it has stored all of it and the
// stretch lies wholly before what could still complete (nothing of it can still grow): its copy
// holds the stretch, and its live collection lets go of what lies before `mKeepFrom`. A channel
// that has not set it aside keeps its live collection from the region's begin; a copy goes once
// it lies wholly outside the region.
//
// Triggered capture: everything before one point goes (TriggeredReleasePoint).

#include "kez/recorder/RecordedRuns.h"
#include "kez/recorder/StreamLag.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace Zelkor {

// One enabled channel as the timed plan reads it, in the session's channel order.
struct TimedChannelView
{
    const RecordedRuns* mRuns = nullptr;  // its bookkeeping, clipped to the plan before
    Graph::GraphInterval mCollected;      // first to last data (not clipped); no length: none yet
    bool mAnalog = false;
};

// The plan of a timed capture, and the state the next plan starts from.
struct TimedHold
{
    std::optional<Graph::GraphInterval> mHeld;
    // The begin of what could still complete the recording; nothing before the first plan (the
    // region is everything).
    std::optional<Graph::GraphTime> mKeepFrom;
    // Whether the held stretch is the one still growing, shorter than the duration: its end is
    // open, and the region holds everything from its begin.
    bool mHeldOpenEnded = false;
    // The channels counted without the lag (CountedForTheSpan) when mHeld was chosen: a channel that
    // delivers for the first time must hold it too, and one that no longer counts no longer chooses it.
    std::vector<bool> mHeldAmong;

    // Where the region begins (nothing: it holds everything).
    std::optional<Graph::GraphTime> Begin() const;
    // The time between the held stretch and what could still complete, which goes.
    std::optional<Graph::GraphInterval> LetGoBetween() const;
    // Whether a channel may set the held stretch aside: it is not open-ended and lies wholly
    // before what could still complete, so nothing of it can grow any more.
    bool HeldMayGoAside() const;
};

// Which channels count towards what a timed recording that does not complete writes: those that
// delivered, except a digital channel whose data ended before every analog channel's began (it
// holds nothing of any span the recording can write, as one that delivered nothing). While the
// capture runs (`lag` given, a stream per view in their order), only once it has stopped: one behind
// may still come to hold it, so what could still complete is held for it. The held stretch is chosen
// without it all the same (no `lag`): it is what a recording that ended now writes, and the others'
// first stretch is still there should it turn out to have stopped.
std::vector<bool> CountedForTheSpan(const std::vector<TimedChannelView>& channels, const StreamLag* lag = nullptr);

// The gap-free runs the counted channels (`counted`, by channel) hold together and the time up to
// which every one of them has delivered; nothing without a counted channel. One that has delivered
// nothing leaves no run.
struct CommonProgress
{
    RecordedRuns mRuns;
    Graph::GraphTime mFrontier;
};
std::optional<CommonProgress> CommonProgressOf(const std::vector<TimedChannelView>& channels,
                                               const std::vector<bool>& counted);

// The next plan, from the one before and what the channels hold now. `lag`: how far the streams
// lag one another now and which have stopped, updated with what the channels hold now (a stream
// per view, in their order: each channel is judged by its own data).
TimedHold PlanTimedHold(const TimedHold& before, const std::vector<TimedChannelView>& channels, double durationSec,
                        const StreamLag& lag);

// Cuts `runs` to what the plan holds. The list still says where the channel's data has got to:
// when its end was cut away, an empty run at that end stays last. Returns whether it changed.
// A run that went on past the held stretch's end is cut there: that end is added to `cutEnds`
// (once), so that it is not taken for a gap of the channel's own.
bool ClipRunsToHold(RecordedRuns& runs, const TimedHold& hold, std::vector<Graph::GraphTime>* cutEnds = nullptr);

// Processing thread, by channel: `aside` is the stretch it has set aside (nothing before).
// Whether its copy holds what the plan holds of the held stretch.
bool AsideHoldsHeld(const TimedHold& hold, const std::optional<Graph::GraphInterval>& aside);
// Whether it should set the held stretch aside now (once it stores all of it).
bool SetsAside(const TimedHold& hold, const std::optional<Graph::GraphInterval>& aside);
// Whether a copy of `aside` may go: the region holds none of it, so the bookkeeping counts none.
bool DropsAside(const TimedHold& hold, const Graph::GraphInterval& aside);
// Where its live collection may let go up to (nothing: keep everything).
std::optional<Graph::GraphTime> LiveReleasePoint(const TimedHold& hold,
                                                 const std::optional<Graph::GraphInterval>& aside);

// What a triggered capture's release point is made of, as the ledger and the recorders give it.
struct TriggeredHoldInputs
{
    // The begin of the first whole waveform the ledger holds from where every digital channel
    // has data (TriggerLedger::HeldFrom).
    std::optional<Graph::GraphTime> mHeldFrom;
    std::optional<Graph::GraphTime> mReach;  // the newest data of any stream
    double mLagAllowance = 0.0;
    double mWaveformSeconds = 0.0;  // pre- and post-trigger samples at the sampling rate
    // The begins of the waveforms still being taken in that can still become whole.
    std::vector<Graph::GraphTime> mInProgress;
    std::optional<Graph::GraphTime> mLatestChunkEnd;  // of any analog chunk taken in
};

// Where a triggered capture's data that can no longer be part of the result ends: the begin of
// the first trigger the ledger still holds, or of a waveform still being taken in that can still
// be completed, whichever is earlier. Without either, what a waveform still to come could span:
// the lag allowance and the waveform's length behind the newest data (no earlier than the end of
// the latest chunk taken in, which is then a piece of a waveform that cannot count).
std::optional<Graph::GraphTime> TriggeredReleasePoint(const TriggeredHoldInputs& inputs);

}  // namespace Zelkor
