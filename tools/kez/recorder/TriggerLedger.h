#pragma once
// A triggered capture's triggers as the capture goes on: the ledger owns every analog channel's
// whole waveforms, applies the rule of TriggerRule.h to each trigger once, and hands out each
// decided trigger once (Common: held by every channel; Lost: let go, with why). Completion, the
// release, the counts behind the notes, the trim and the export read what it decided.
//
//     TriggerLedger ledger(analogCount, minWaveforms, lagFloorSeconds);
//     ledger.TakeChunk(list, chunkSpan);            // every analog chunk taken in
//     ledger.TakeWhole(list, waveformSpan);         // a waveform that came whole
//     for (const Trigger& t : ledger.Update(digitalReaches)) ...   // decided now, in time order
//     if (ledger.IsComplete()) ...                  // minWaveforms Common triggers
//     ledger.ReleaseBefore(point);                  // forgets what was released
//
// A waveform that comes whole after its trigger was let go is let go at once, handed out as a
// Lost trigger of its own with the same why. The Common triggers are those a recording may write
// together: every digital channel covers all of them with one run, since its file holds its data
// from the first to the last one's end. So the Common triggers that no later one can join are
// handed out again, Lost, once a digital channel can no longer cover a trigger after them: when its
// data broke off, or has a gap that has ended, and a trigger lies in it or a later one is Common
// (DigitalBrokeOff), or when it stopped (DigitalStopped), so that nothing holds every other
// channel's data from them on. A channel still moving on, if slow, lets no
// Common trigger go.
// The triggers are decided in time order, and one still open holds up the rest, but for those a
// channel of any kind has passed: they go at once, so that what is held after an open trigger,
// which its bound counts, holds no waveform that can no longer be part of the result.
// Only the triggers from where every digital channel that delivered has data (`From`) count; a
// waveform that begins before it is never walked, whenever its last chunk comes, and a later
// `From` counts afresh. A trigger some channel lacks is held while that channel may still hold
// it (TriggerRule.h's bound): however long a channel stays silent or stopped, the ledger holds
// no more than the latest `required` triggers and those within the lag allowance. The allowance
// and whether a channel has stopped follow what the streams show now (StreamLag, as a timed
// capture's: every analog list and every digital channel is a stream, and the time between a
// list's waveforms or in a channel's gap is skipped, not late; an analog list, silent between its
// waveforms however far apart the triggers are, keeps the lag its latest data arrived with until
// its next data shows another: StreamLag::SkipsBetweenItsData), never less than
// `lagFloorSeconds` (what a channel silent from the start is waited for before any stream has
// shown a lag). A digital channel the capture no longer waits for (StopWaitingFor) counts as
// stopped from then on, however it moves on.
// Not thread-safe: the session's mutex guards it.

#include "kez/recorder/StreamLag.h"
#include "kez/recorder/TriggerRule.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Zelkor {

class TriggerLedger
{
public:
    // At most 64 analog lists (and 64 digital channels); `required` (at least 1) Common triggers
    // complete the capture.
    TriggerLedger(size_t lists, size_t required, double lagFloorSeconds);

    // --- intake ------------------------------------------------------------------------------
    // A chunk of list `list` was taken in (in its time order).
    void TakeChunk(size_t list, const Graph::GraphInterval& chunk);
    // List `list` holds a waveform whole (in its time order). One that begins before the release
    // point (ReleaseBefore) is not stored whole, so it never counts: it is left out (CameLate),
    // unless it goes anyway, with its trigger let go or before `From`, for that reason.
    void TakeWhole(size_t list, const Graph::GraphInterval& waveform);
    // Decides what can be decided now, given each digital channel's reach (one per digital
    // channel, in order) and, for one whose data broke off, where its stream has come to at
    // least (TriggerBound::mPassedTo). Returns the triggers decided now, in time order, each
    // once: the Common ones count towards completion, the Lost ones are gone from the lists.
    std::vector<Trigger> Update(const std::vector<DigitalReach>& digital,
                                std::vector<std::optional<Graph::GraphTime>> passedTo = {});

    // --- what it decided ---------------------------------------------------------------------
    size_t CommonCount() const { return mCommon.size(); }
    bool IsComplete() const { return mCommon.size() >= mRequired; }
    // Where every digital channel that delivered has data (as of the last update).
    const std::optional<Graph::GraphTime>& From() const { return mFrom; }
    // The newest data of any stream (as of the last update).
    const std::optional<Graph::GraphTime>& Reach() const { return mLag.Reach(); }
    // How far behind the newest data a stream is waited for (as of the last update): what the
    // streams show now, at least the floor (StreamLag::Allowance).
    double LagAllowance() const { return mLag.Allowance(); }
    // The same without the floor: what the streams show (TriggerBound::mBrokenOffLagSeconds).
    double ShownLag() const { return mLag.Shown(); }
    // The streams as the ledger follows them: the analog lists, then the digital channels.
    const StreamLag& Lag() const { return mLag; }
    // What its own bookkeeping takes on the heap (its lists' storage), which grows with the
    // waveforms a capture waits with: the capture's budget counts it.
    uint64_t HeldBytes() const;
    // From the next update on, digital channel `digital` is no longer waited for: it counts as
    // stopped, and its lag no longer widens the allowance.
    void StopWaitingFor(size_t digital) { mLag.StopWaitingFor(mWaveforms.size() + digital); }
    // The begin of the first whole waveform held from `From` on; nothing without one.
    std::optional<Graph::GraphTime> HeldFrom() const;
    // The triggers that end at or before it are decided (for the processing thread's verdict):
    // the begin of the first undecided trigger, or, with none, the end of everything taken in.
    std::optional<Graph::GraphTime> DecidedUpTo() const { return mDecidedUpTo; }
    // The whole waveforms held, by list (for tests and benchmarks).
    const std::vector<Graph::GraphInterval>& Waveforms(size_t list) const { return mWaveforms.at(list); }
    // The whole waveforms of list `list` that came after where every digital channel has data
    // was known, but began before it, so never counted.
    uint64_t BeganBeforeFrom(size_t list) const { return mBeganBeforeFrom.at(list); }
    // Forgets the whole waveforms that begin before `t` (the release point), and counts none that
    // begins before it from now on.
    void ReleaseBefore(const Graph::GraphTime& t);
    // List `list`'s whole waveforms left out as they came after the release point had passed their
    // begin (they came more than the lag allowance behind the newest data of another stream).
    uint64_t CameLate(size_t list) const { return mCameLate.at(list); }

    // --- after the intake stopped ------------------------------------------------------------
    // The triggers that completed the capture: the first `required` Common ones (none before).
    std::vector<Graph::GraphInterval> Completing() const;
    // What a capture that did not complete keeps: the latest `required` triggers that the channels
    // that delivered hold together (`delivered`: bit i for list i; `digital`: the reaches of the
    // digital channels that delivered), every digital channel covering them with one run, no more
    // than a complete capture keeps.
    std::vector<Graph::GraphInterval> HeldTogether(uint64_t delivered, const std::vector<DigitalReach>& digital) const;

private:
    std::vector<TriggerList> Rest() const;
    void SkipWaveformsBeforeFrom();
    void ForgetWhatNoChannelCanStillDeliver();
    // Hands out the Common triggers that begin before `before` (all without it) as Lost, `why`,
    // and lets go of their waveforms.
    void LetCommonGo(LostBecause why, uint64_t digital, std::vector<Trigger>& handedOut,
                     const std::optional<Graph::GraphTime>& before = std::nullopt);
    // Decides the undecided triggers that an analog channel has passed (TriggerRule.h): they can
    // no longer be part of the result, so their waveforms go now, wherever they lie, rather than
    // count as held after an earlier one still open. Returns them, Lost, in time order.
    std::vector<Trigger> LetGoPassed();
    // The same for the undecided triggers a digital channel has passed (TriggerRule.h: its
    // latest run, or its stream while its data is broken off, began after them and it does not
    // cover them). Returns them, Lost, in time order.
    std::vector<Trigger> LetGoPassedByDigital(const std::vector<DigitalReach>& digital,
                                              const std::vector<std::optional<Graph::GraphTime>>& passedTo);
    // Lets go of the Common triggers that no later one can join, now that `trigger` was decided.
    void LetGoWhatCannotJoin(const Trigger& trigger, const std::vector<DigitalReach>& digital,
                             const std::vector<std::optional<Graph::GraphTime>>& passedTo,
                             std::vector<Trigger>& handedOut);

    std::vector<std::vector<Graph::GraphInterval>> mWaveforms;
    std::vector<std::optional<Graph::GraphTime>> mLatestChunkBegin;

    size_t mRequired;
    // The streams: the analog lists, then the digital channels.
    StreamLag mLag;
    std::vector<std::optional<Graph::GraphTime>> mLatestChunkEnd;  // by list, as taken in
    std::vector<std::optional<Graph::GraphTime>> mResumedAt;       // by list: its newest gap-free stretch's begin
    // The decided prefix: each list's first undecided waveform.
    std::vector<size_t> mHeads;
    std::optional<Graph::GraphTime> mFrom;
    std::vector<Trigger> mCommon;            // the Common triggers from mFrom
    std::vector<uint64_t> mBeganBeforeFrom;  // by list
    std::vector<uint64_t> mCameLate;         // by list
    std::optional<Graph::GraphTime> mReleasePoint;
    // The triggers let go that a channel may still deliver a waveform of (it had not passed them):
    // such a straggler goes for the same reason. Forgotten once no channel can.
    std::vector<Trigger> mRecentlyLost;
    std::optional<Graph::GraphTime> mDecidedUpTo;
    // The undecided triggers that end by it lack only analog channels that have delivered nothing,
    // or no analog channel at all (LetGoPassed): they are not walked again for it.
    std::optional<Graph::GraphTime> mPassedCheckedUpTo;
};

}  // namespace Zelkor
