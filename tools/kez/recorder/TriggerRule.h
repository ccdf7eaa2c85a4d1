#pragma once
// The rule of what a triggered capture's channels hold together: which triggers every channel
// holds (Common), which some channel can no longer hold (Lost), and which are still open. The
// TriggerLedger applies it as the capture goes on and hands out what it decided; completion,
// the release, the trim and the export read that.
//
// A trigger is the set of analog waveforms that overlap in time (SameTrigger), one per analog
// channel at most. An analog channel holds it when it holds that waveform whole; a digital
// channel when one gap-free run of its data covers the trigger's span. A channel that lacks it
// may still come to hold it, unless
//   - it has passed it: an analog channel holds a later waveform, or its latest chunk begins at
//     or after the trigger's end (its chunks come in time order), or, once it has delivered, the
//     trigger ends more than `mLagSeconds` before the newest data of any stream (the
//     oscilloscope would have sent the rest of that waveform by then); a digital channel's data
//     begins after the trigger's begin, or a later run of it does (the trigger lies across or
//     inside a gap that has ended), or its stream has come past the trigger's begin where its
//     data has no place (it broke off: a restart begins later still);
//   - it is beyond the bound. Some analog channel holds more than `mTriggers` whole waveforms
//     after the trigger (a complete capture keeps no more): an analog channel that delivered
//     and lacks it then goes, as every analog channel comes on the oscilloscope's one stream;
//     one that has delivered nothing holds it no longer than a capture that does not complete
//     keeps it: until `mTriggers` later triggers are held by the analog channels that delivered
//     and covered by the digital channels that delivered, or until the first later waveform a
//     digital channel that delivered does not cover is one that channel is no longer waited for
//     (below: it stopped short of it); a digital channel goes when it is no longer waited for: it
//     has stopped (it has delivered nothing, or it has not moved on within the lag allowance: not
//     among `mMoving`) and, unless it delivered and its data did not break off, the trigger also
//     ends more than `mLagSeconds` before the newest data of any stream (what a stream that has
//     delivered nothing could still deliver, as the instrument sends; the ledger sets it from the
//     lags the streams show now; for a channel whose data broke off, whose restart may cover
//     later triggers, `mBrokenOffLagSeconds`). One that delivered and stopped covers nothing after
//     its data, so it holds the latest `mTriggers` triggers, no more; one that has delivered
//     nothing, or whose data broke off, those and the ones of the last `mLagSeconds`; one that
//     keeps moving on is waited for however far behind it runs;
//   - the intake has stopped.

#include "kez/recorder/Intake.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "zelkor_base/Enum.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace Zelkor {

ZELKOR_ENUM(TriggerFate, Common, Open, Lost)

// Why a trigger is Lost: the kind of channel that could no longer hold it, and whether that
// channel had delivered any data; a digital channel's data stopped after it, or broke off after it
// and restarted (DigitalStopped, DigitalBrokeOff: a Common trigger that no later one can join,
// TriggerLedger); or the intake stopped while it was open.
ZELKOR_ENUM(LostBecause, AnalogLacked, AnalogSilent, DigitalLacked, DigitalSilent, DigitalStopped, DigitalBrokeOff,
            IntakeStopped)

struct Trigger
{
    Graph::GraphInterval mSpan;  // the span of the channels' waveforms of it
    TriggerFate mFate = TriggerFate::Open;
    uint64_t mHeldBy = 0;  // bit i: analog list i holds it whole
    // Lost: why, and the digital channels that could no longer cover it (bit j: channel j).
    LostBecause mWhy = LostBecause::IntakeStopped;
    uint64_t mDigitalLacking = 0;
};

// One analog channel's whole waveforms as the rule reads them.
struct TriggerList
{
    const std::vector<Graph::GraphInterval>* mWaveforms = nullptr;  // in time order
    size_t mFrom = 0;                                               // the first one placed
    // The begin of the latest chunk the channel delivered; nothing before its first.
    std::optional<Graph::GraphTime> mLatestChunkBegin;
};

// One digital channel's data: where its first data began, and its gap-free runs since (those let
// go as the capture went on may be gone, and the first cut where that ended).
struct DigitalRuns
{
    // One run from its first data to its last.
    DigitalRuns(const Graph::GraphInterval& run) : mBegin(run.mBegin), mRuns{run} {}
    // `runs` in time order; none stands for an empty run at `begin`.
    DigitalRuns(const Graph::GraphTime& begin, std::vector<Graph::GraphInterval> runs);

    const Graph::GraphTime& End() const { return mRuns.back().mEnd; }
    // The begin of the run that holds `span` whole; nothing when none does.
    std::optional<Graph::GraphTime> Covering(const Graph::GraphInterval& span) const;
    // Whether no run can come to hold `span`: its data, or a later run, began after the span's
    // begin.
    bool Passed(const Graph::GraphInterval& span) const;

    Graph::GraphTime mBegin;
    std::vector<Graph::GraphInterval> mRuns;  // at least one
};

// One digital channel; nothing before it delivered.
using DigitalReach = std::optional<DigitalRuns>;

// How long a channel that lacks a trigger is waited for (see the head of this file). The
// default waits without end.
struct TriggerBound
{
    size_t mTriggers = std::numeric_limits<size_t>::max();
    double mLagSeconds = 0.0;
    std::optional<Graph::GraphTime> mReach;  // the newest data of any stream
    // By digital channel (none past the end): where a channel whose data broke off has come to
    // at least, though its data has no place there.
    std::vector<std::optional<Graph::GraphTime>> mPassedTo;
    // In place of mLagSeconds for such a channel: the lag the streams have shown, without the
    // floor that stands in for a lag no stream has shown yet (this one delivered before it broke
    // off). Nothing: mLagSeconds.
    std::optional<double> mBrokenOffLagSeconds = std::nullopt;
    // Bit j: digital channel j has moved on within the lag allowance (it delivers, if slowly), so it
    // is waited for however far behind it runs. Not read for a channel whose data broke off.
    uint64_t mMoving = 0;
};

// Whether two waveforms (or a waveform and a trigger's span) belong to one trigger: waveforms
// of one trigger overlap in time on every channel, those of different triggers do not. The one
// rule that completion, the release, the trim and the export match channels by.
inline bool SameTrigger(const Graph::GraphInterval& a, const Graph::GraphInterval& b)
{
    return a.mBegin < b.mEnd && b.mBegin < a.mEnd;
}

// The triggers of the lists from each list's mFrom on, one at a time, in time order, each with
// its fate by the rule above. The lists and the digital channels must outlive the sequence. At
// most 64 lists and 64 digital channels.
class TriggerSequence
{
public:
    TriggerSequence(const std::vector<TriggerList>& lists, const std::vector<DigitalReach>& digital, Intake intake,
                    TriggerBound bound = {});
    TriggerSequence(std::vector<TriggerList>&&, const std::vector<DigitalReach>&, Intake, TriggerBound = {}) = delete;
    TriggerSequence(const std::vector<TriggerList>&, std::vector<DigitalReach>&&, Intake, TriggerBound = {}) = delete;
    // The next trigger; nothing once every list is walked.
    std::optional<Trigger> Next();

private:
    const std::vector<TriggerList>& mLists;
    const std::vector<DigitalReach>& mDigital;
    Intake mIntake;
    TriggerBound mBound;
    std::vector<size_t> mHeads;
};

// Every trigger of the sequence until `commonLimit` of them are Common. Nothing without a list.
std::vector<Trigger> TriggersUntilCommon(const std::vector<TriggerList>& lists,
                                         const std::vector<DigitalReach>& digital, Intake intake, size_t commonLimit,
                                         TriggerBound bound = {});

// The spans of the Common ones among `triggers`.
std::vector<Graph::GraphInterval> CommonSpans(const std::vector<Trigger>& triggers);

// The first of the waveforms (in time order) that begins at or after `from` (the first of all
// without it).
std::vector<Graph::GraphInterval>::const_iterator FirstWaveformFrom(const std::vector<Graph::GraphInterval>& waveforms,
                                                                    const std::optional<Graph::GraphTime>& from);

}  // namespace Zelkor
