#include "kez/recorder/ChannelsTogether.h"

#include <algorithm>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

std::optional<CommonProgress> GetCommonProgress(const std::vector<RecordedChannel>& channels, ChannelsCounted counted)
{
    // Every enabled channel of every kind counts from the start: one that has delivered
    // nothing holds nothing, whatever its kind.
    std::optional<CommonProgress> common;
    for (const RecordedChannel& channel : channels)
    {
        const GraphInterval collected = channel.CollectedInterval();
        if (counted == ChannelsCounted::DeliveredOnly && !HasLength(collected))
            continue;
        if (!common)
            common = CommonProgress{channel.CollectedRuns(), collected.mEnd};
        else
        {
            common->mRuns = IntersectRuns(common->mRuns, channel.CollectedRuns());
            common->mFrontier = std::min(common->mFrontier, collected.mEnd);
        }
    }
    return common;
}

std::optional<GraphInterval> CompletingStretch(const std::vector<RecordedChannel>& channels, double durationSec,
                                               Intake intake)
{
    const std::optional<CommonProgress> common = GetCommonProgress(channels, ChannelsCounted::Every);
    if (!common)
        return std::nullopt;
    // The last chunk of a whole waveform closes the stretch it ends: the next waveform may
    // come much later, and the one that ended is as long as the duration.
    const auto endsWithWholeWaveform = [&](const GraphInterval& run) {
        return std::any_of(channels.begin(), channels.end(), [&](const RecordedChannel& channel) {
            const AnalogRecorder* analog = channel.Analog();
            return analog && !analog->mWholeWaveforms.empty() && analog->mWholeWaveforms.back().mEnd == run.mEnd;
        });
    };
    const GraphTime::FractionalMilliseconds duration(durationSec * 1000.0);
    for (const GraphInterval& run : common->mRuns)
    {
        if (run.mEnd.GetDifferenceSeconds(run.mBegin) > durationSec)
            return run;
        // A stretch that a later one follows ended at a gap and cannot grow any more, nor can
        // any once the intake has stopped: one as long as the duration (the trim's measure)
        // holds what was asked for. Waiting on would only wait out the limit.
        const bool closed = intake == Intake::Stopped || &run != &common->mRuns.back() || endsWithWholeWaveform(run);
        if (closed && !(run.mBegin + duration > run.mEnd))
            return run;
    }
    return std::nullopt;
}

DigitalBegin GetDigitalBegin(const std::vector<RecordedChannel>& channels)
{
    DigitalBegin result;
    for (const RecordedChannel& channel : channels)
    {
        if (!channel.IsDigital())
            continue;
        const GraphInterval collected = channel.CollectedInterval();
        if (!HasLength(collected))
        {
            result.mAllDelivered = false;
            continue;
        }
        result.mBegin = result.mBegin ? std::max(*result.mBegin, collected.mBegin) : collected.mBegin;
    }
    return result;
}

std::optional<GraphTime> BrokenOffEnd(const std::vector<RecordedChannel>& channels, ChannelsCounted counted)
{
    std::optional<GraphTime> end;
    for (const RecordedChannel& channel : channels)
    {
        const std::optional<GraphTime> at = channel.BrokenOffAt();
        if (!at || (counted == ChannelsCounted::DeliveredOnly && !channel.Delivered()))
            continue;
        end = end ? std::min(*end, *at) : *at;
    }
    return end;
}

GraphInterval CommonCollectedInterval(const std::vector<RecordedChannel>& channels, ChannelsCounted counted)
{
    std::vector<GraphInterval> intervals;
    for (const RecordedChannel& channel : channels)
    {
        const GraphInterval collected = channel.CollectedInterval();
        if (counted == ChannelsCounted::Every || HasLength(collected))
            intervals.push_back(collected);
    }
    return Graph::ComputeCommonInterval(intervals);
}

std::vector<GraphInterval>::const_iterator FirstWaveformFrom(const std::vector<GraphInterval>& waveforms,
                                                             const std::optional<GraphTime>& from)
{
    if (!from)
        return waveforms.begin();
    return std::partition_point(waveforms.begin(), waveforms.end(),
                                [&](const GraphInterval& waveform) { return waveform.mBegin < *from; });
}

TriggerSequence::TriggerSequence(const std::vector<TriggerList>& lists, Intake intake, size_t lagLimit)
    : mLists(lists), mIntake(intake), mLagLimit(lagLimit)
{
    mHeads.reserve(lists.size());
    for (const TriggerList& list : lists)
        mHeads.push_back(std::min(list.mFrom, list.mWaveforms->size()));
}

std::optional<Trigger> TriggerSequence::Next()
{
    const auto ended = [&](size_t i) { return mHeads[i] == mLists[i].mWaveforms->size(); };
    const auto head = [&](size_t i) -> const GraphInterval& { return (*mLists[i].mWaveforms)[mHeads[i]]; };
    // The earliest waveform not yet placed begins the next trigger.
    std::optional<size_t> earliest;
    for (size_t i = 0; i < mLists.size(); ++i)
        if (!ended(i) && (!earliest || head(i).mBegin < head(*earliest).mBegin))
            earliest = i;
    if (!earliest)
        return std::nullopt;
    const GraphInterval first = head(*earliest);
    Trigger trigger{first, TriggerFate::Common};
    uint64_t lacking = 0;
    for (size_t i = 0; i < mLists.size(); ++i)
    {
        if (ended(i) || !SameTrigger(head(i), first))
        {
            trigger.mFate = TriggerFate::Open;
            lacking |= uint64_t{1} << i;
            continue;
        }
        trigger.mSpan = {std::min(trigger.mSpan.mBegin, head(i).mBegin), std::max(trigger.mSpan.mEnd, head(i).mEnd)};
        trigger.mHeldBy |= uint64_t{1} << i;
        ++mHeads[i];
    }
    if (trigger.mFate == TriggerFate::Common)
        return trigger;
    // Some channel without it can no longer hold it: it has passed it (its next waveform is a
    // later one), its data has come past the trigger's end, or it is too far behind.
    size_t ahead = 0;  // the most whole waveforms any channel holds after it
    for (size_t i = 0; i < mLists.size(); ++i)
        ahead = std::max(ahead, mLists[i].mWaveforms->size() - mHeads[i]);
    bool decided = mIntake == Intake::Stopped || ahead > mLagLimit;
    for (size_t i = 0; i < mLists.size() && !decided; ++i)
    {
        const std::optional<GraphTime>& latest = mLists[i].mLatestChunkBegin;
        decided = (lacking >> i & 1) != 0 && (!ended(i) || (latest && !(*latest < trigger.mSpan.mEnd)));
    }
    if (decided)
        trigger.mFate = TriggerFate::Lost;
    return trigger;
}

std::vector<Trigger> TriggersUntilCommon(const std::vector<TriggerList>& lists, Intake intake, size_t commonLimit,
                                         size_t lagLimit)
{
    std::vector<Trigger> triggers;
    TriggerSequence sequence(lists, intake, lagLimit);
    size_t common = 0;
    while (common < commonLimit)
    {
        const std::optional<Trigger> trigger = sequence.Next();
        if (!trigger)
            break;
        common += trigger->mFate == TriggerFate::Common ? 1 : 0;
        triggers.push_back(*trigger);
    }
    return triggers;
}

std::vector<Trigger> TriggersFrom(const std::vector<const std::vector<GraphInterval>*>& lists,
                                  const std::optional<GraphTime>& from, Intake intake)
{
    std::vector<TriggerList> walked;
    walked.reserve(lists.size());
    for (const auto* list : lists)
        walked.push_back({list, static_cast<size_t>(FirstWaveformFrom(*list, from) - list->begin()), std::nullopt});
    return TriggersUntilCommon(walked, intake, std::numeric_limits<size_t>::max());
}

std::vector<GraphInterval> CommonSpans(const std::vector<Trigger>& triggers)
{
    std::vector<GraphInterval> spans;
    for (const Trigger& trigger : triggers)
        if (trigger.mFate == TriggerFate::Common)
            spans.push_back(trigger.mSpan);
    return spans;
}

}  // namespace Zelkor
