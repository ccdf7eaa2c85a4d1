#pragma once
// What the enabled channels of a recording hold together, measured over one list of
// RecordedChannel views, so that every kind of channel counts by the same rule. Completion,
// the release point and the trim ask these; they read the intake's bookkeeping, so they
// follow its lock (the session's mutex, or the intake has stopped).

#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/RecordedRuns.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "zelkor_base/Enum.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace Zelkor {

// Which channels a measure of what the channels hold together counts: every enabled one (a
// channel that holds nothing leaves them nothing together), or only those that delivered data
// (what a recording that does not complete keeps, and may release around).
ZELKOR_ENUM(ChannelsCounted, Every, DeliveredOnly)

// Whether the intake may still take data in: a stretch cannot grow once it has stopped.
ZELKOR_ENUM(Intake, Running, Stopped)

// The gap-free runs the counted channels hold together and the time up to which every one of
// them has delivered; nothing without a counted channel. With ChannelsCounted::Every one that
// has delivered nothing leaves no run.
struct CommonProgress
{
    RecordedRuns mRuns;
    Graph::GraphTime mFrontier;
};
std::optional<CommonProgress> GetCommonProgress(const std::vector<RecordedChannel>& channels, ChannelsCounted counted);

// A timed capture's first stretch that every enabled channel holds without a gap and that is
// longer than `durationSec`; nothing before there is one. A stretch that is closed holds what
// was asked for when it is exactly as long as the duration: one that a later one follows, one
// that ends with the last chunk of a whole waveform (a timed capture's waveform is as long as
// its duration), and any once the intake has stopped.
std::optional<Graph::GraphInterval> CompletingStretch(const std::vector<RecordedChannel>& channels, double durationSec,
                                                      Intake intake);

// The latest begin of the digital channels that delivered data (nothing without any), and
// whether all of them did.
struct DigitalBegin
{
    std::optional<Graph::GraphTime> mBegin;
    bool mAllDelivered = true;
};
DigitalBegin GetDigitalBegin(const std::vector<RecordedChannel>& channels);

// The earliest of the channels' BrokenOffAt (with ChannelsCounted::DeliveredOnly only of those
// that delivered data): none of them can hold anything after it until its stream restarts.
// Nothing while none broke off.
std::optional<Graph::GraphTime> BrokenOffEnd(const std::vector<RecordedChannel>& channels, ChannelsCounted counted);

// The time every counted channel's collected interval covers (holes and all).
Graph::GraphInterval CommonCollectedInterval(const std::vector<RecordedChannel>& channels, ChannelsCounted counted);

// The first of the waveforms (in time order) that begins at or after `from` (the first of
// all without it).
std::vector<Graph::GraphInterval>::const_iterator FirstWaveformFrom(const std::vector<Graph::GraphInterval>& waveforms,
                                                                    const std::optional<Graph::GraphTime>& from);

// What "a trigger that every analog channel holds" means, which completion, the release, the
// trim and the export all ask (TriggerSequence::Next decides it): waveforms of one trigger
// overlap in time (SameTrigger). A trigger is Common once every channel holds it whole; Lost
// once some channel can no longer hold it whole (it can never be exported, and goes on every
// channel); Open while every channel that lacks it may still complete it.
ZELKOR_ENUM(TriggerFate, Common, Open, Lost)

struct Trigger
{
    Graph::GraphInterval mSpan;  // the span of the channels' waveforms of it
    TriggerFate mFate = TriggerFate::Open;
    uint64_t mHeldBy = 0;  // bit i: list i holds it whole
};

// One analog channel's whole waveforms as a trigger walk reads them.
struct TriggerList
{
    const std::vector<Graph::GraphInterval>* mWaveforms = nullptr;  // in time order
    size_t mFrom = 0;                                               // the first one the walk places
    // The begin of the latest chunk the channel delivered; nothing before its first. A channel's
    // chunks come in time order, so it can no longer complete a trigger that ends at or before it.
    std::optional<Graph::GraphTime> mLatestChunkBegin;
};

// The lists' triggers from each list's mFrom on, one at a time, in time order; Next holds the
// rule of what every analog channel holds, which everything else asks through it. A trigger that
// some channel lacks is Lost once that channel can no longer hold it: it holds a later waveform,
// or its latest chunk begins at or after the trigger's end, or it has fallen more than
// `lagLimit` triggers behind (another channel holds more than that many whole waveforms after
// it): a capture waits on a channel behind for no more than it keeps. Once the intake has
// stopped every trigger is decided. At most 64 lists.
class TriggerSequence
{
public:
    TriggerSequence(const std::vector<TriggerList>& lists, Intake intake,
                    size_t lagLimit = std::numeric_limits<size_t>::max());
    // The next trigger; nothing once every list is walked.
    std::optional<Trigger> Next();

private:
    const std::vector<TriggerList>& mLists;
    Intake mIntake;
    size_t mLagLimit;
    std::vector<size_t> mHeads;
};

// Every trigger of the sequence until `commonLimit` of them are Common. Nothing without a list.
std::vector<Trigger> TriggersUntilCommon(const std::vector<TriggerList>& lists, Intake intake, size_t commonLimit,
                                         size_t lagLimit = std::numeric_limits<size_t>::max());

// Every trigger from the first waveform of each list that begins at or after `from` (a waveform
// that begins before it never counts), as the channels hold them once `intake` is as given.
std::vector<Trigger> TriggersFrom(const std::vector<const std::vector<Graph::GraphInterval>*>& lists,
                                  const std::optional<Graph::GraphTime>& from, Intake intake);

// The spans of the Common ones among `triggers`.
std::vector<Graph::GraphInterval> CommonSpans(const std::vector<Trigger>& triggers);

}  // namespace Zelkor
