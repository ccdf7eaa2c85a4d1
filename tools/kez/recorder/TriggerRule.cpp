#include "kez/recorder/TriggerRule.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

DigitalRuns::DigitalRuns(const GraphTime& begin, std::vector<GraphInterval> runs)
    : mBegin(begin), mRuns(std::move(runs))
{
    if (mRuns.empty())
        mRuns.push_back({begin, begin});
}

std::optional<GraphTime> DigitalRuns::Covering(const GraphInterval& span) const
{
    // The runs do not overlap: only the last that begins by the span's begin can hold it.
    const auto after = std::partition_point(mRuns.begin(), mRuns.end(),
                                            [&](const GraphInterval& run) { return run.mBegin <= span.mBegin; });
    if (after == mRuns.begin() || std::prev(after)->mEnd < span.mEnd)
        return std::nullopt;
    return std::prev(after)->mBegin;
}

bool DigitalRuns::Passed(const GraphInterval& span) const
{
    return mBegin > span.mBegin || mRuns.back().mBegin > span.mBegin;
}

TriggerSequence::TriggerSequence(const std::vector<TriggerList>& lists, const std::vector<DigitalReach>& digital,
                                 Intake intake, TriggerBound bound)
    : mLists(lists), mDigital(digital), mIntake(intake), mBound(std::move(bound))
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
            lacking |= uint64_t{1} << i;
            continue;
        }
        trigger.mSpan = {std::min(trigger.mSpan.mBegin, head(i).mBegin), std::max(trigger.mSpan.mEnd, head(i).mEnd)};
        trigger.mHeldBy |= uint64_t{1} << i;
        ++mHeads[i];
    }
    uint64_t digitalLacking = 0;
    for (size_t j = 0; j < mDigital.size(); ++j)
        if (!mDigital[j] || !mDigital[j]->Covering(trigger.mSpan))
            digitalLacking |= uint64_t{1} << j;
    if (lacking == 0 && digitalLacking == 0)
        return trigger;
    trigger.mFate = TriggerFate::Open;

    const auto lose = [&](LostBecause why, uint64_t digital = 0) {
        trigger.mFate = TriggerFate::Lost;
        trigger.mWhy = why;
        trigger.mDigitalLacking = digital;
        return trigger;
    };
    // A channel that has passed it.
    for (size_t i = 0; i < mLists.size(); ++i)
    {
        if ((lacking >> i & 1) == 0)
            continue;
        // One that delivered would have sent its waveform of it within the lag.
        const std::optional<GraphTime>& latest = mLists[i].mLatestChunkBegin;
        const bool behind = latest && mBound.mReach && trigger.mSpan.mEnd < *mBound.mReach - mBound.mLagSeconds;
        if (!ended(i) || (latest && !(*latest < trigger.mSpan.mEnd)) || behind)
            return lose(LostBecause::AnalogLacked);
    }
    uint64_t begunAfter = 0;
    for (size_t j = 0; j < mDigital.size(); ++j)
    {
        if ((digitalLacking >> j & 1) == 0)
            continue;
        const bool begins = mDigital[j] && mDigital[j]->Passed(trigger.mSpan);
        const bool passed =
            j < mBound.mPassedTo.size() && mBound.mPassedTo[j] && trigger.mSpan.mBegin < *mBound.mPassedTo[j];
        if (begins || passed)
            begunAfter |= uint64_t{1} << j;
    }
    if (begunAfter != 0)
        return lose(LostBecause::DigitalLacked, begunAfter);
    // A channel beyond the bound, or the intake stopped.
    size_t ahead = 0;  // the most whole waveforms any channel holds after it
    for (size_t i = 0; i < mLists.size(); ++i)
        ahead = std::max(ahead, mLists[i].mWaveforms->size() - mHeads[i]);
    if (ahead > mBound.mTriggers)
    {
        // An analog channel first, as it decides for every channel: the oscilloscope has sent
        // more later waveforms than a complete capture keeps, so it sends none of this one.
        for (size_t i = 0; i < mLists.size(); ++i)
            if ((lacking >> i & 1) != 0)
                return lose(mLists[i].mLatestChunkBegin ? LostBecause::AnalogLacked : LostBecause::AnalogSilent);
        // Every digital channel that lacks it has stopped, and it ends beyond that channel's lag.
        bool beyond = true;
        for (size_t j = 0; j < mDigital.size(); ++j)
            if ((digitalLacking >> j & 1) != 0)
            {
                const bool brokenOff = j < mBound.mPassedTo.size() && mBound.mPassedTo[j];
                const bool moving = !brokenOff && mDigital[j] && (mBound.mMoving >> j & 1) != 0;
                const double lag =
                    brokenOff ? mBound.mBrokenOffLagSeconds.value_or(mBound.mLagSeconds) : mBound.mLagSeconds;
                if (moving || (mBound.mReach && !(trigger.mSpan.mEnd < *mBound.mReach - lag)))
                    beyond = false;
            }
        if (beyond)
        {
            uint64_t silent = 0;
            for (size_t j = 0; j < mDigital.size(); ++j)
                if ((digitalLacking >> j & 1) != 0 && !mDigital[j])
                    silent |= uint64_t{1} << j;
            return silent != 0 ? lose(LostBecause::DigitalSilent, silent)
                               : lose(LostBecause::DigitalLacked, digitalLacking);
        }
    }
    if (mIntake == Intake::Stopped)
        return lose(LostBecause::IntakeStopped, digitalLacking);
    return trigger;
}

std::vector<Trigger> TriggersUntilCommon(const std::vector<TriggerList>& lists,
                                         const std::vector<DigitalReach>& digital, Intake intake, size_t commonLimit,
                                         TriggerBound bound)
{
    std::vector<Trigger> triggers;
    TriggerSequence sequence(lists, digital, intake, bound);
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

std::vector<GraphInterval> CommonSpans(const std::vector<Trigger>& triggers)
{
    std::vector<GraphInterval> spans;
    for (const Trigger& trigger : triggers)
        if (trigger.mFate == TriggerFate::Common)
            spans.push_back(trigger.mSpan);
    return spans;
}

std::vector<GraphInterval>::const_iterator FirstWaveformFrom(const std::vector<GraphInterval>& waveforms,
                                                             const std::optional<GraphTime>& from)
{
    if (!from)
        return waveforms.begin();
    return std::partition_point(waveforms.begin(), waveforms.end(),
                                [&](const GraphInterval& waveform) { return waveform.mBegin < *from; });
}

}  // namespace Zelkor
