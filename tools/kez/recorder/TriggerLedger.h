#pragma once
// What a triggered capture's intake has decided of its triggers, kept so that each message
// costs only what it can change. The rule is TriggerSequence::Next's (ChannelsTogether.h); the
// ledger applies it once to each trigger: the triggers from the first one every channel has data for
// fall into a decided prefix and an undecided rest, and a message walks only the rest. A
// trigger is decided once it is Common, once it is Lost, or once only channels that have
// delivered nothing lack it (every channel that delivered holds it whole: what a recording
// that cannot complete keeps). The prefix forgets nothing it decided: the count of Common
// triggers and where the required-th of them ends, and the triggers the channels that delivered
// hold together. A channel behind is waited for by no more than `required` triggers (the lag
// limit of TriggerSequence): a capture holds no more for it than a complete one keeps. A waveform
// that begins before `from` is never walked, whenever its last chunk comes.
//
//     TriggerLedger ledger({{&channel0.mWholeWaveforms, &channel0.mLatestChunkBegin}, ...}, minWaveforms);
//     ... the intake appends whole waveforms and moves the latest chunks ...
//     TriggerLedger::LetGo gone = ledger.Update(digitalBegin, digitalEnd);  // erased from the lists
//     if (ledger.CountCommon().mRequiredEnd) ...                             // enough to complete
//
// Lists only grow at their ends, between updates, and lose waveforms only through the ledger
// (Update) or from their fronts (ErasedFront). Not thread-safe: the session's mutex guards it.

#include "kez/recorder/ChannelsTogether.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Zelkor {

class TriggerLedger
{
public:
    struct List
    {
        std::vector<Graph::GraphInterval>* mWaveforms = nullptr;  // the channel's whole waveforms
        const std::optional<Graph::GraphTime>* mLatestChunkBegin = nullptr;
    };
    // At most 64 lists; `required` (at least 1) Common triggers complete the capture.
    TriggerLedger(std::vector<List> lists, size_t required);

    // A trigger an update let go on every channel: found lost (some channel can no longer hold
    // it whole), or one that the channels that delivered hold together beyond the latest
    // `required` that the digital channels cover while another had delivered nothing
    // (`mWhileSilent`; so is a trigger found lost only because they let theirs go).
    struct GoneTrigger
    {
        Graph::GraphInterval mSpan;
        uint64_t mLists = 0;  // bit i: list i's waveform of it went
        bool mWhileSilent = false;
    };
    // What an update let go, in time order; its waveforms are gone from the lists, counted by list.
    struct LetGo
    {
        std::vector<GoneTrigger> mTriggers;
        std::vector<uint64_t> mWaveforms;
        std::vector<Graph::GraphInterval> Spans() const;
    };
    // Decides what the lists let it decide now. `from`: where every digital channel has data (the
    // triggers that begin before it do not count); `digitalEnd`: where the first of them ends
    // (nothing without a digital channel). A new `from`, or a channel's first data, decides
    // everything afresh.
    LetGo Update(const std::optional<Graph::GraphTime>& from, const std::optional<Graph::GraphTime>& digitalEnd);

    // `count` waveforms were erased from the front of list `list` (the release point); none of
    // them after the first trigger from `from`.
    void ErasedFront(size_t list, size_t count);

    // The Common triggers as of the last update (none of the undecided rest can be Common yet),
    // and the end of the required-th once there are that many.
    struct CommonCount
    {
        size_t mCount = 0;
        std::optional<Graph::GraphTime> mRequiredEnd;
    };
    CommonCount CountCommon() const;

    // The triggers that end at or before it are decided (for the processing thread's verdict):
    // the begin of the first undecided trigger, or, with none, the end of everything taken in.
    std::optional<Graph::GraphTime> DecidedUpTo() const;

private:
    std::vector<TriggerList> Rest() const;
    uint64_t SilentLists() const;
    void Restart(const std::optional<Graph::GraphTime>& from);
    void SkipWaveformsBeforeFrom();
    void LetGoBeyondRequired(const std::optional<Graph::GraphTime>& digitalEnd, LetGo& gone);

    std::vector<List> mLists;
    size_t mRequired;
    // The decided prefix: each list's first undecided waveform, what it held, and for what.
    std::vector<size_t> mHeads;
    bool mStarted = false;
    std::optional<Graph::GraphTime> mFrom;
    uint64_t mSilent = 0;  // the lists whose channel had delivered nothing when it was decided
    size_t mCommon = 0;
    std::optional<Graph::GraphTime> mRequiredEnd;
    // The decided triggers that only silent channels lack, in time order.
    std::deque<Trigger> mHeldByTheOthers;
    // The begin of the first trigger kept when some were last let go beyond the latest
    // `required`: a trigger before it found lost went with them.
    std::optional<Graph::GraphTime> mLetGoWhileSilentBefore;
    std::optional<Graph::GraphTime> mDecidedUpTo;
};

}  // namespace Zelkor
