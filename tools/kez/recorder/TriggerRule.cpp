#include "kez/recorder/TriggerRule.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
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

namespace {

// The triggers after the lists' heads as the channels that delivered hold them together: every
// analog list but those of `silent` (bit i: list i) holds it whole and every digital channel that
// delivered covers it, counted up to `limit`.
size_t HeldTogetherAfter(const std::vector<TriggerList>& lists, const std::vector<size_t>& heads,
                         const std::vector<DigitalReach>& digital, uint64_t silent, size_t limit)
{
    const auto covered = [&](const GraphInterval& waveform) {
        return std::all_of(digital.begin(), digital.end(),
                           [&](const DigitalReach& runs) { return !runs || runs->Covering(waveform); });
    };
    std::vector<size_t> at;  // by list: the next waveform not yet matched
    std::optional<size_t> lead;
    for (size_t i = 0; i < lists.size(); ++i)
    {
        at.push_back(heads[i]);
        if ((silent >> i & 1) == 0)
            lead = lead.value_or(i);
    }
    size_t triggers = 0;
    if (!lead)
        return triggers;
    // The lead list's waveforms in turn, each matched on the other lists (all in time order).
    for (const std::vector<GraphInterval>& waveforms = *lists[*lead].mWaveforms;
         at[*lead] < waveforms.size() && triggers < limit; ++at[*lead])
    {
        const GraphInterval& waveform = waveforms[at[*lead]];
        bool held = covered(waveform);
        for (size_t i = 0; i < lists.size() && held; ++i)
        {
            if ((silent >> i & 1) != 0 || i == *lead)
                continue;
            const std::vector<GraphInterval>& others = *lists[i].mWaveforms;
            while (at[i] < others.size() && !(others[at[i]].mEnd > waveform.mBegin))
                ++at[i];
            held = at[i] < others.size() && SameTrigger(others[at[i]], waveform);
        }
        triggers += held ? 1 : 0;
    }
    return triggers;
}

// The earliest end of a whole waveform after the heads of the lists but those of `silent` that
// `runs` does not cover; nothing without one. The waveforms of a list are walked run by run: those
// a run holds are passed over at once, so that the cost follows the runs, not the waveforms.
std::optional<GraphTime> FirstUncoveredEnd(const std::vector<TriggerList>& lists, const std::vector<size_t>& heads,
                                           const DigitalRuns& runs, uint64_t silent)
{
    std::optional<GraphTime> first;
    for (size_t i = 0; i < lists.size(); ++i)
    {
        if ((silent >> i & 1) != 0)
            continue;
        const std::vector<GraphInterval>& waveforms = *lists[i].mWaveforms;
        auto it = waveforms.begin() + static_cast<ptrdiff_t>(heads[i]);
        while (it != waveforms.end())
        {
            const std::optional<GraphTime> begin = runs.Covering(*it);
            if (!begin)
                break;
            // The run that holds this waveform holds every later one up to its end.
            const auto run = std::prev(std::partition_point(
                runs.mRuns.begin(), runs.mRuns.end(), [&](const GraphInterval& r) { return r.mBegin <= *begin; }));
            it = std::partition_point(it, waveforms.end(),
                                      [&](const GraphInterval& waveform) { return !(waveform.mEnd > run->mEnd); });
        }
        if (it != waveforms.end() && (!first || it->mEnd < *first))
            first = it->mEnd;
    }
    return first;
}

}  // namespace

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
        // An analog channel that delivered first, as it decides for every channel: the oscilloscope
        // has sent more later waveforms than a complete capture keeps, so it sends none of this one.
        for (size_t i = 0; i < mLists.size(); ++i)
            if ((lacking >> i & 1) != 0 && mLists[i].mLatestChunkBegin)
                return lose(LostBecause::AnalogLacked);
        // How long a digital channel is waited for: one that moves on however far behind it runs;
        // one whose data broke off within the lag it had shown.
        const auto brokenOff = [&](size_t j) { return j < mBound.mPassedTo.size() && mBound.mPassedTo[j]; };
        const auto moving = [&](size_t j) { return !brokenOff(j) && mDigital[j] && (mBound.mMoving >> j & 1) != 0; };
        const auto lagOf = [&](size_t j) {
            return brokenOff(j) ? mBound.mBrokenOffLagSeconds.value_or(mBound.mLagSeconds) : mBound.mLagSeconds;
        };
        // Whether a digital channel that does not cover something ending at `end` may still come
        // to: one that moves on, however far behind; one that has delivered nothing, or whose data
        // broke off (a restart may cover it), within its lag. One that delivered and stopped covers
        // nothing after its data.
        const auto waitedFor = [&](size_t j, const GraphTime& end) {
            if (moving(j))
                return true;
            if (mDigital[j] && !brokenOff(j))
                return false;
            return mBound.mReach && !(end < *mBound.mReach - lagOf(j));
        };
        // One that has delivered nothing cannot complete the capture with it either, but a capture
        // that does not complete keeps the latest triggers that the channels that delivered hold
        // together, which a digital channel still behind may yet cover: it goes once as many of
        // those as a complete capture keeps come after it, or once the first later waveform that a
        // digital channel does not cover is one it is no longer waited for.
        if (lacking != 0)
        {
            bool stopped = false;
            for (size_t j = 0; j < mDigital.size() && mBound.mReach && !stopped; ++j)
                if (mDigital[j] && !moving(j))
                {
                    const std::optional<GraphTime> end = FirstUncoveredEnd(mLists, mHeads, *mDigital[j], lacking);
                    stopped = end && !waitedFor(j, *end);
                }
            if (stopped || HeldTogetherAfter(mLists, mHeads, mDigital, lacking, mBound.mTriggers) >= mBound.mTriggers)
                return lose(LostBecause::AnalogSilent);
        }
        // A digital channel that lacks it and is no longer waited for can never hold it, whoever
        // else is still waited for: one that delivered, or, beside analog channels that all hold
        // it, one that has delivered nothing (its first data, when it comes, lies within the lag
        // behind the newest data). One that delivered is named first: its data stopped short of
        // the trigger, so the Common ones before it can join no later one.
        uint64_t givenUp = 0;
        uint64_t silentGivenUp = 0;
        for (size_t j = 0; j < mDigital.size(); ++j)
            if ((digitalLacking >> j & 1) != 0 && !waitedFor(j, trigger.mSpan.mEnd))
            {
                if (mDigital[j])
                    givenUp |= uint64_t{1} << j;
                else if (lacking == 0)
                    silentGivenUp |= uint64_t{1} << j;
            }
        if (givenUp != 0)
            return lose(LostBecause::DigitalLacked, givenUp);
        if (silentGivenUp != 0)
            return lose(LostBecause::DigitalSilent, silentGivenUp);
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
