#include "kez/recorder/TriggerLedger.h"
#include "kez/recorder/DataRecorderChannels.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

void Later(std::optional<GraphTime>& t, const GraphTime& candidate)
{
    if (!t || candidate > *t)
        t = candidate;
}

// Forgets the Common triggers that begin before `t`. They were decided in time order, so they are
// a prefix, found without a walk over those held; none at all costs one look at the first.
void ForgetCommonBefore(std::vector<Trigger>& common, const GraphTime& t)
{
    if (common.empty() || !(common.front().mSpan.mBegin < t))
        return;
    const auto kept = std::partition_point(common.begin(), common.end(),
                                           [&](const Trigger& trigger) { return trigger.mSpan.mBegin < t; });
    common.erase(common.begin(), kept);
}

// Erases list `list`'s waveform of each of `common` (in time order) from `waveforms` (in time
// order) as a search for each would find it among those left: the first that begins at or after
// the trigger's begin, when it begins no later than the trigger's end. One walk over both, and
// the rest moved once. Returns how many of those erased lay before `head`.
size_t EraseWaveformsOf(const std::vector<Trigger>& common, size_t list, std::vector<GraphInterval>& waveforms,
                        size_t head)
{
    std::vector<size_t> erased;  // rising
    size_t at = 0;
    for (const Trigger& trigger : common)
    {
        if ((trigger.mHeldBy >> list & 1) == 0)
            continue;
        // What lies before `at` begins before this trigger or was erased.
        while (at < waveforms.size() && waveforms[at].mBegin < trigger.mSpan.mBegin)
            ++at;
        if (at == waveforms.size() || waveforms[at].mBegin > trigger.mSpan.mEnd)
            continue;
        erased.push_back(at++);
    }
    if (erased.empty())
        return 0;
    size_t to = erased.front();
    auto next = erased.begin();
    for (size_t from = erased.front(); from < waveforms.size(); ++from)
    {
        if (next != erased.end() && *next == from)
        {
            ++next;
            continue;
        }
        waveforms[to++] = waveforms[from];
    }
    waveforms.resize(to);
    return static_cast<size_t>(std::lower_bound(erased.begin(), erased.end(), head) - erased.begin());
}

}  // namespace

TriggerLedger::TriggerLedger(size_t lists, size_t required, double lagFloorSeconds)
    : mWaveforms(lists), mLatestChunkBegin(lists), mRequired(std::max<size_t>(required, 1)), mLag(lagFloorSeconds),
      mLatestChunkEnd(lists), mResumedAt(lists), mHeads(lists, 0), mBeganBeforeFrom(lists, 0), mCameLate(lists, 0)
{
    // The oscilloscope sends nothing between its triggers' waveforms, however far apart: the lag
    // its latest waveform arrived with holds until the next one shows another.
    for (size_t list = 0; list < lists; ++list)
        mLag.SkipsBetweenItsData(list);
}

void TriggerLedger::TakeChunk(size_t list, const GraphInterval& chunk)
{
    // A channel's first chunk may pass every trigger it lacks that was checked before.
    if (!mLatestChunkBegin.at(list))
        mPassedCheckedUpTo.reset();
    // After a gap (between two triggers' waveforms, or a chunk lost) the list's data resumes: the
    // time it skipped did not arrive late.
    if (!mLatestChunkEnd[list] || chunk.mBegin > *mLatestChunkEnd[list])
        mResumedAt[list] = chunk.mBegin;
    Later(mLatestChunkBegin.at(list), chunk.mBegin);
    Later(mLatestChunkEnd[list], chunk.mEnd);
}

void TriggerLedger::TakeWhole(size_t list, const GraphInterval& waveform)
{
    // Completion counts only what stays stored: the processing thread let go of what lies before
    // the release point, part of this waveform at least.
    const auto letGo = [&] {
        return (mFrom && waveform.mBegin < *mFrom) ||
               std::any_of(mRecentlyLost.begin(), mRecentlyLost.end(),
                           [&](const Trigger& lost) { return SameTrigger(lost.mSpan, waveform); });
    };
    if (mReleasePoint && waveform.mBegin < *mReleasePoint)
    {
        if (!letGo())
        {
            ++mCameLate.at(list);
            return;
        }
        // One that began before where every digital channel has data goes for that reason, and is
        // not held: nothing stores it (a late oscilloscope's, behind the cables' first data).
        if (mFrom && waveform.mBegin < *mFrom)
        {
            ++mBeganBeforeFrom.at(list);
            return;
        }
    }
    mWaveforms.at(list).push_back(waveform);
    // One of a trigger already checked (it came after the others had passed it): checked afresh.
    if (mPassedCheckedUpTo && waveform.mBegin < *mPassedCheckedUpTo)
        mPassedCheckedUpTo = waveform.mBegin;
}

std::vector<TriggerList> TriggerLedger::Rest() const
{
    std::vector<TriggerList> rest;
    rest.reserve(mWaveforms.size());
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        rest.push_back({&mWaveforms[i], mHeads[i], mLatestChunkBegin[i]});
    return rest;
}

void TriggerLedger::SkipWaveformsBeforeFrom()
{
    // What begins before `from` never counts: a waveform whose last chunk came after `from` was
    // set may still begin before it, and lists are in time order, so such a one lies at the head
    // of a list. `from` only moves later (a digital channel's first data), and no trigger is
    // Common while a digital channel has delivered nothing, so what was decided stays decided.
    if (!mFrom)
        return;
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        while (mHeads[i] < mWaveforms[i].size() && mWaveforms[i][mHeads[i]].mBegin < *mFrom)
        {
            ++mHeads[i];
            ++mBeganBeforeFrom[i];
        }
    ForgetCommonBefore(mCommon, *mFrom);
}

std::vector<Trigger> TriggerLedger::Update(const std::vector<DigitalReach>& digital,
                                           std::vector<std::optional<GraphTime>> passedTo)
{
    std::optional<GraphTime> from;
    std::vector<std::optional<GraphTime>> ends = mLatestChunkEnd;
    std::vector<std::optional<GraphTime>> resumedAt = mResumedAt;
    for (const DigitalReach& reach : digital)
    {
        if (reach)
            Later(from, reach->mBegin);
        ends.push_back(reach ? std::optional<GraphTime>(reach->End()) : std::nullopt);
        resumedAt.push_back(reach ? std::optional<GraphTime>(reach->mRuns.back().mBegin) : std::nullopt);
    }
    mLag.Update(ends, resumedAt);
    mFrom = from;
    SkipWaveformsBeforeFrom();

    // A channel still moving on is waited for however far behind; one that stopped within the
    // bound.
    uint64_t moving = 0;
    for (size_t j = 0; j < digital.size() && j < 64; ++j)
        if (digital[j] && !mLag.Stopped(mWaveforms.size() + j))
            moving |= uint64_t{1} << j;
    // First the triggers an analog channel has passed, wherever they lie: none of them counts
    // among the waveforms held after an earlier one.
    std::vector<Trigger> passed = mCommon.size() < mRequired ? LetGoPassed() : std::vector<Trigger>{};
    if (mCommon.size() < mRequired)
    {
        std::vector<Trigger> gone = LetGoPassedByDigital(digital, passedTo);
        std::vector<Trigger> both;
        both.reserve(passed.size() + gone.size());
        std::merge(passed.begin(), passed.end(), gone.begin(), gone.end(), std::back_inserter(both),
                   [](const Trigger& a, const Trigger& b) { return a.mSpan.mBegin < b.mSpan.mBegin; });
        passed = std::move(both);
    }
    const std::vector<TriggerList> rest = Rest();
    TriggerSequence sequence(rest, digital, Intake::Running,
                             {mRequired, LagAllowance(), Reach(), passedTo, ShownLag(), moving});
    std::vector<Trigger> decided;
    std::optional<GraphTime> firstUndecided;
    // Walked up to the first trigger still open: the rest waits for it. Once the capture is
    // complete nothing after it matters.
    size_t common = mCommon.size();
    while (common < mRequired)
    {
        const std::optional<Trigger> trigger = sequence.Next();
        if (!trigger)
            break;
        if (trigger->mFate == TriggerFate::Open)
        {
            firstUndecided = trigger->mSpan.mBegin;
            break;
        }
        common += trigger->mFate == TriggerFate::Common ? 1 : 0;
        decided.push_back(*trigger);
    }
    std::vector<Trigger> handedOut;
    handedOut.reserve(decided.size());
    // The walk placed each list's waveform of a decided trigger at the list's head, in this order:
    // a Common one stays and the head moves past it, a Lost one goes. Those that go leave a gap
    // from the head to `placed` (the next waveform the walk placed), closed once at the end: a
    // capture that stops waiting for a long lag lets go of its triggers in one update, and one
    // erase each would cost the square of them.
    std::vector<size_t> placed = mHeads;
    std::vector<size_t> heads;
    for (const Trigger& trigger : decided)
    {
        for (size_t i = 0; i < mWaveforms.size(); ++i)
        {
            if ((trigger.mHeldBy >> i & 1) == 0)
                continue;
            if (trigger.mFate == TriggerFate::Common)
            {
                if (placed[i] != mHeads[i])
                    mWaveforms[i][mHeads[i]] = mWaveforms[i][placed[i]];
                ++mHeads[i];
            }
            ++placed[i];
        }
        // What it lets go of lies before the heads: the gaps move with them.
        heads = mHeads;
        LetGoWhatCannotJoin(trigger, digital, passedTo, handedOut);
        for (size_t i = 0; i < mWaveforms.size(); ++i)
            placed[i] -= heads[i] - mHeads[i];
        if (trigger.mFate == TriggerFate::Common)
            mCommon.push_back(trigger);
        handedOut.push_back(trigger);
    }
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        mWaveforms[i].erase(mWaveforms[i].begin() + static_cast<ptrdiff_t>(mHeads[i]),
                            mWaveforms[i].begin() + static_cast<ptrdiff_t>(placed[i]));
    // Once complete, nothing after the triggers that completed it was decided.
    if (IsComplete())
        std::erase_if(passed,
                      [&](const Trigger& lost) { return lost.mSpan.mBegin > mCommon[mRequired - 1].mSpan.mBegin; });
    // In time order.
    decided.clear();
    std::merge(handedOut.begin(), handedOut.end(), passed.begin(), passed.end(), std::back_inserter(decided),
               [](const Trigger& a, const Trigger& b) { return a.mSpan.mBegin < b.mSpan.mBegin; });
    // A straggler of a trigger let go in an earlier update: those let go in this one are each
    // decided once.
    const auto earlierEnd = static_cast<ptrdiff_t>(mRecentlyLost.size());
    for (Trigger& trigger : decided)
    {
        if (trigger.mFate != TriggerFate::Lost)
            continue;
        const auto earlier = std::find_if(mRecentlyLost.begin(), mRecentlyLost.begin() + earlierEnd,
                                          [&](const Trigger& lost) { return SameTrigger(lost.mSpan, trigger.mSpan); });
        if (earlier == mRecentlyLost.begin() + earlierEnd)
            mRecentlyLost.push_back(trigger);
        else
        {
            trigger.mWhy = earlier->mWhy;
            trigger.mDigitalLacking = earlier->mDigitalLacking;
        }
    }
    ForgetWhatNoChannelCanStillDeliver();
    if (firstUndecided)
        mDecidedUpTo = firstUndecided;
    else
    {
        // Everything taken in is decided.
        mDecidedUpTo.reset();
        for (size_t i = 0; i < mWaveforms.size(); ++i)
        {
            if (!mWaveforms[i].empty())
                Later(mDecidedUpTo, mWaveforms[i].back().mEnd);
            if (mLatestChunkBegin[i])
                Later(mDecidedUpTo, *mLatestChunkBegin[i]);
        }
    }
    return decided;
}

std::vector<Trigger> TriggerLedger::LetGoPassed()
{
    // The first undecided trigger begins with the earliest waveform at a list's head.
    std::optional<GraphTime> first;
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        if (mHeads[i] < mWaveforms[i].size() && (!first || mWaveforms[i][mHeads[i]].mBegin < *first))
            first = mWaveforms[i][mHeads[i]].mBegin;
    if (!first)
        return {};
    // A channel has passed no trigger that ends after the latest chunk any channel delivered, unless
    // it ends more than the lag allowance before the newest data.
    std::optional<GraphTime> furthest;
    for (const std::optional<GraphTime>& latest : mLatestChunkBegin)
        if (latest)
            Later(furthest, *latest);
    if (!furthest)
        return {};
    const std::optional<GraphTime>& reach = Reach();
    const double lag = LagAllowance();
    const auto mayBePassed = [&](const GraphInterval& span) {
        return !(*furthest < span.mEnd) || (reach && span.mEnd < *reach - lag);
    };
    // Walked by the analog lists alone: with no digital channel and no bound, a trigger is Lost only
    // when an analog channel has passed it. From where a walk before left off: before it every
    // trigger is held by every analog channel, or lacks only analog channels that have delivered
    // nothing (the first chunk of one walks from the first undecided trigger again).
    const GraphTime from = mPassedCheckedUpTo && *mPassedCheckedUpTo > *first ? *mPassedCheckedUpTo : *first;
    std::vector<TriggerList> lists;
    lists.reserve(mWaveforms.size());
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        lists.push_back({&mWaveforms[i],
                         static_cast<size_t>(FirstWaveformFrom(mWaveforms[i], from) - mWaveforms[i].begin()),
                         mLatestChunkBegin[i]});
    const std::vector<DigitalReach> noDigital;
    TriggerSequence sequence(lists, noDigital, Intake::Running, {std::numeric_limits<size_t>::max(), lag, reach, {}});
    std::vector<Trigger> passed;
    bool settled = true;  // every trigger walked so far
    for (std::optional<Trigger> trigger = sequence.Next(); trigger && mayBePassed(trigger->mSpan);
         trigger = sequence.Next())
    {
        if (trigger->mFate == TriggerFate::Lost)
            passed.push_back(*trigger);
        if (trigger->mFate == TriggerFate::Open)
            for (size_t i = 0; i < mWaveforms.size() && i < 64; ++i)
                settled = settled && ((trigger->mHeldBy >> i & 1) != 0 || !mLatestChunkBegin[i]);
        if (settled)
            mPassedCheckedUpTo = trigger->mSpan.mEnd;
    }
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        mHeads[i] -= EraseWaveformsOf(passed, i, mWaveforms[i], mHeads[i]);
    return passed;
}

std::vector<Trigger> TriggerLedger::LetGoPassedByDigital(const std::vector<DigitalReach>& digital,
                                                         const std::vector<std::optional<GraphTime>>& passedTo)
{
    // A digital channel passes the triggers before where its latest run began, or, while its
    // data is broken off, where its stream has come to, that it does not cover: no trigger from
    // the latest of those on, so nothing is walked while no channel has a gap.
    std::optional<GraphTime> passing;
    for (size_t j = 0; j < digital.size(); ++j)
    {
        if (digital[j])
            Later(passing, digital[j]->mRuns.back().mBegin);
        if (j < passedTo.size() && passedTo[j])
            Later(passing, *passedTo[j]);
    }
    std::optional<GraphTime> first;
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        if (mHeads[i] < mWaveforms[i].size() && (!first || mWaveforms[i][mHeads[i]].mBegin < *first))
            first = mWaveforms[i][mHeads[i]].mBegin;
    if (!passing || !first || !(*first < *passing))
        return {};
    const std::vector<TriggerList> rest = Rest();
    TriggerSequence sequence(rest, digital, Intake::Running,
                             {std::numeric_limits<size_t>::max(), LagAllowance(), Reach(), passedTo});
    std::vector<Trigger> passed;
    for (std::optional<Trigger> trigger = sequence.Next(); trigger && trigger->mSpan.mBegin < *passing;
         trigger = sequence.Next())
        if (trigger->mFate == TriggerFate::Lost && trigger->mWhy == LostBecause::DigitalLacked)
            passed.push_back(*trigger);
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        mHeads[i] -= EraseWaveformsOf(passed, i, mWaveforms[i], mHeads[i]);
    return passed;
}

void TriggerLedger::LetGoWhatCannotJoin(const Trigger& trigger, const std::vector<DigitalReach>& digital,
                                        const std::vector<std::optional<GraphTime>>& passedTo,
                                        std::vector<Trigger>& handedOut)
{
    if (mCommon.empty())
        return;
    if (trigger.mFate == TriggerFate::Common)
    {
        // Covered by a later run of some digital channel than the Common ones before it: that
        // channel's data has a gap between them, which its file cannot hold.
        std::optional<GraphTime> run;
        uint64_t restarted = 0;
        for (size_t j = 0; j < digital.size() && j < 64; ++j)
            if (const std::optional<GraphTime> begin = digital[j] ? digital[j]->Covering(trigger.mSpan) : std::nullopt;
                begin && *begin > mCommon.back().mSpan.mBegin)
            {
                Later(run, *begin);
                restarted |= uint64_t{1} << j;
            }
        if (run)
            LetCommonGo(LostBecause::DigitalBrokeOff, restarted, handedOut, run);
        return;
    }
    if (trigger.mWhy != LostBecause::DigitalLacked)
        return;
    // A digital channel can no longer cover it: it lies in a gap of that channel's data that has
    // ended, or the channel broke off or stopped before it. Its data goes on, if ever, after a gap,
    // so the Common triggers before it can complete the capture with no later one. Held, they
    // would keep every other channel's data from them on.
    uint64_t brokeOff = 0;
    for (size_t j = 0; j < digital.size() && j < 64; ++j)
        if ((trigger.mDigitalLacking >> j & 1) != 0 &&
            ((digital[j] && digital[j]->mRuns.back().mBegin > trigger.mSpan.mBegin) ||
             (j < passedTo.size() && passedTo[j])))
            brokeOff |= uint64_t{1} << j;
    if (brokeOff != 0)
        LetCommonGo(LostBecause::DigitalBrokeOff, brokeOff, handedOut);
    else
        LetCommonGo(LostBecause::DigitalStopped, trigger.mDigitalLacking, handedOut);
}

void TriggerLedger::LetCommonGo(LostBecause why, uint64_t digital, std::vector<Trigger>& handedOut,
                                const std::optional<GraphTime>& before)
{
    // They were decided in time order: those that go are a prefix.
    const auto kept = before
                          ? std::partition_point(mCommon.begin(), mCommon.end(),
                                                 [&](const Trigger& common) { return common.mSpan.mBegin < *before; })
                          : mCommon.end();
    if (kept == mCommon.begin())
        return;
    const std::vector<Trigger> gone(mCommon.begin(), kept);
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        mHeads[i] -= EraseWaveformsOf(gone, i, mWaveforms[i], mHeads[i]);
    for (Trigger common : gone)
    {
        common.mFate = TriggerFate::Lost;
        common.mWhy = why;
        common.mDigitalLacking = digital;
        handedOut.push_back(common);
    }
    mCommon.erase(mCommon.begin(), kept);
}

void TriggerLedger::ForgetWhatNoChannelCanStillDeliver()
{
    // A channel's chunks come in time order: once its latest begins at or after a trigger's end it
    // can deliver no waveform of it. One that has delivered nothing may begin anywhere: for it the
    // latest `required` are remembered, no more.
    const bool silent = std::any_of(mLatestChunkBegin.begin(), mLatestChunkBegin.end(),
                                    [](const std::optional<GraphTime>& latest) { return !latest; });
    const auto passed = [&](const Trigger& lost) {
        return std::all_of(
            mLatestChunkBegin.begin(), mLatestChunkBegin.end(),
            [&](const std::optional<GraphTime>& latest) { return !latest || !(*latest < lost.mSpan.mEnd); });
    };
    const size_t keep = silent ? std::min(mRecentlyLost.size(), mRequired) : 0;
    const auto older = mRecentlyLost.end() - static_cast<ptrdiff_t>(keep);
    mRecentlyLost.erase(std::remove_if(mRecentlyLost.begin(), older, passed), older);
}

std::optional<GraphTime> TriggerLedger::HeldFrom() const
{
    std::optional<GraphTime> first;
    for (const auto& waveforms : mWaveforms)
        if (const auto held = FirstWaveformFrom(waveforms, mFrom); held != waveforms.end())
            first = first ? std::min(*first, held->mBegin) : held->mBegin;
    return first;
}

void TriggerLedger::ReleaseBefore(const GraphTime& t)
{
    Later(mReleasePoint, t);
    for (size_t i = 0; i < mWaveforms.size(); ++i)
    {
        auto& waveforms = mWaveforms[i];
        const auto kept = FirstWaveformFrom(waveforms, t);
        const auto erased = static_cast<size_t>(kept - waveforms.cbegin());
        waveforms.erase(waveforms.cbegin(), kept);
        mHeads[i] -= std::min(mHeads[i], erased);
    }
    ForgetCommonBefore(mCommon, t);
}

std::vector<GraphInterval> TriggerLedger::Completing() const
{
    if (!IsComplete())
        return {};
    std::vector<GraphInterval> spans;
    for (size_t k = 0; k < mRequired; ++k)
        spans.push_back(mCommon[k].mSpan);
    return spans;
}

std::vector<GraphInterval> TriggerLedger::HeldTogether(uint64_t delivered,
                                                       const std::vector<DigitalReach>& digital) const
{
    std::vector<TriggerList> lists;
    for (size_t i = 0; i < mWaveforms.size(); ++i)
        if ((delivered >> i & 1) != 0)
            lists.push_back({&mWaveforms[i],
                             static_cast<size_t>(FirstWaveformFrom(mWaveforms[i], mFrom) - mWaveforms[i].begin()),
                             mLatestChunkBegin[i]});
    std::vector<GraphInterval> kept =
        CommonSpans(TriggersUntilCommon(lists, digital, Intake::Stopped, std::numeric_limits<size_t>::max()));
    // The latest, back to the first that some digital channel covers with an earlier run than the
    // latest one: its file cannot hold the gap between them.
    const auto sameRuns = [&](const GraphInterval& earlier) {
        return std::all_of(digital.begin(), digital.end(), [&](const DigitalReach& reach) {
            return !reach || reach->Covering(earlier) == reach->Covering(kept.back());
        });
    };
    size_t first = kept.size();
    while (first > 0 && kept.size() - first < mRequired && sameRuns(kept[first - 1]))
        --first;
    kept.erase(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(first));
    return kept;
}

uint64_t TriggerLedger::HeldBytes() const
{
    uint64_t bytes = (mCommon.capacity() + mRecentlyLost.capacity()) * sizeof(Trigger);
    for (const std::vector<Graph::GraphInterval>& list : mWaveforms)
        bytes += list.capacity() * sizeof(Graph::GraphInterval);
    return bytes;
}

}  // namespace Zelkor
