#include "kez/recorder/TriggerLedger.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

bool BeginsEarlier(const TriggerLedger::GoneTrigger& a, const TriggerLedger::GoneTrigger& b)
{
    return a.mSpan.mBegin < b.mSpan.mBegin;
}

}  // namespace

std::vector<GraphInterval> TriggerLedger::LetGo::Spans() const
{
    std::vector<GraphInterval> spans;
    spans.reserve(mTriggers.size());
    for (const GoneTrigger& trigger : mTriggers)
        spans.push_back(trigger.mSpan);
    return spans;
}

TriggerLedger::TriggerLedger(std::vector<List> lists, size_t required)
    : mLists(std::move(lists)), mRequired(std::max<size_t>(required, 1)), mHeads(mLists.size(), 0)
{
}

std::vector<TriggerList> TriggerLedger::Rest() const
{
    std::vector<TriggerList> rest;
    rest.reserve(mLists.size());
    for (size_t i = 0; i < mLists.size(); ++i)
        rest.push_back({mLists[i].mWaveforms, mHeads[i], *mLists[i].mLatestChunkBegin});
    return rest;
}

uint64_t TriggerLedger::SilentLists() const
{
    uint64_t silent = 0;
    for (size_t i = 0; i < mLists.size(); ++i)
        if (!*mLists[i].mLatestChunkBegin)
            silent |= uint64_t{1} << i;
    return silent;
}

void TriggerLedger::Restart(const std::optional<GraphTime>& from)
{
    mStarted = true;
    mFrom = from;
    mSilent = SilentLists();
    mCommon = 0;
    mRequiredEnd.reset();
    mHeldByTheOthers.clear();
    for (size_t i = 0; i < mLists.size(); ++i)
    {
        const auto& waveforms = *mLists[i].mWaveforms;
        mHeads[i] = static_cast<size_t>(FirstWaveformFrom(waveforms, from) - waveforms.begin());
    }
}

void TriggerLedger::SkipWaveformsBeforeFrom()
{
    // A waveform whose last chunk came after `from` was set may still begin before it: it
    // never counts, whatever the channels hold of its trigger. Lists are in time order, so
    // such a one lies at the head of a list whose every waveform begins before `from`.
    if (!mFrom)
        return;
    for (size_t i = 0; i < mLists.size(); ++i)
    {
        const auto& waveforms = *mLists[i].mWaveforms;
        while (mHeads[i] < waveforms.size() && waveforms[mHeads[i]].mBegin < *mFrom)
            ++mHeads[i];
    }
}

TriggerLedger::LetGo TriggerLedger::Update(const std::optional<GraphTime>& from,
                                           const std::optional<GraphTime>& digitalEnd)
{
    LetGo gone;
    gone.mWaveforms.assign(mLists.size(), 0);
    // What a channel's first data decides differs from what its silence did (it may hold what
    // only it lacked), and a later `from` leaves out what was counted: both are rare.
    if (!mStarted || from != mFrom || SilentLists() != mSilent)
        Restart(from);
    SkipWaveformsBeforeFrom();
    const uint64_t every = mLists.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << mLists.size()) - 1;
    // Walked up to the first trigger still undecided: the rest waits for it. Every channel that
    // lacks that one has nothing after it, so none of the rest can be Common yet.
    const std::vector<TriggerList> rest = Rest();
    TriggerSequence sequence(rest, Intake::Running, mRequired);
    std::vector<Trigger> decided;
    std::optional<GraphTime> firstUndecided;
    while (const std::optional<Trigger> trigger = sequence.Next())
    {
        const bool othersHoldIt = trigger->mFate != TriggerFate::Common && (every & ~trigger->mHeldBy & ~mSilent) == 0;
        if (trigger->mFate == TriggerFate::Open && !othersHoldIt)
        {
            firstUndecided = trigger->mSpan.mBegin;
            break;
        }
        decided.push_back(*trigger);
        if (othersHoldIt)
            decided.back().mFate = TriggerFate::Open;
    }
    for (const Trigger& trigger : decided)
    {
        // The walk placed each list's waveform of it at the list's head, in this order.
        for (size_t i = 0; i < mLists.size(); ++i)
        {
            if ((trigger.mHeldBy >> i & 1) == 0)
                continue;
            auto& waveforms = *mLists[i].mWaveforms;
            if (trigger.mFate == TriggerFate::Lost)
            {
                waveforms.erase(waveforms.begin() + static_cast<ptrdiff_t>(mHeads[i]));
                ++gone.mWaveforms[i];
            }
            else
                ++mHeads[i];
        }
        if (trigger.mFate == TriggerFate::Lost)
            gone.mTriggers.push_back({trigger.mSpan, trigger.mHeldBy,
                                      mLetGoWhileSilentBefore && trigger.mSpan.mBegin < *mLetGoWhileSilentBefore});
        else if (trigger.mFate == TriggerFate::Common)
        {
            if (++mCommon == mRequired)
                mRequiredEnd = trigger.mSpan.mEnd;
        }
        else
            mHeldByTheOthers.push_back(trigger);
    }
    LetGoBeyondRequired(digitalEnd, gone);
    if (firstUndecided)
        mDecidedUpTo = firstUndecided;
    else
    {
        // Everything taken in is decided.
        mDecidedUpTo.reset();
        for (const List& list : mLists)
        {
            if (!list.mWaveforms->empty())
                mDecidedUpTo =
                    std::max(mDecidedUpTo.value_or(list.mWaveforms->back().mEnd), list.mWaveforms->back().mEnd);
            if (*list.mLatestChunkBegin)
                mDecidedUpTo = std::max(mDecidedUpTo.value_or(**list.mLatestChunkBegin), **list.mLatestChunkBegin);
        }
    }
    return gone;
}

void TriggerLedger::LetGoBeyondRequired(const std::optional<GraphTime>& digitalEnd, LetGo& gone)
{
    // No more than a complete recording would keep: the latest `required` that the digital
    // channels cover. Those they do not cover yet stay until they do.
    if (mHeldByTheOthers.size() <= mRequired)
        return;
    const auto covered =
        std::partition_point(mHeldByTheOthers.begin(), mHeldByTheOthers.end(), [&](const Trigger& trigger) {
            return !digitalEnd || !(trigger.mSpan.mEnd > *digitalEnd);
        });
    const size_t coveredCount = static_cast<size_t>(covered - mHeldByTheOthers.begin());
    if (coveredCount <= mRequired)
        return;
    const size_t count = coveredCount - mRequired;
    // Every waveform between the first of them and the first kept is theirs: the lost ones in
    // between are gone already.
    const GraphTime firstGone = mHeldByTheOthers.front().mSpan.mBegin;
    const GraphTime firstKept = mHeldByTheOthers[count].mSpan.mBegin;
    mLetGoWhileSilentBefore = firstKept;
    for (size_t i = 0; i < mLists.size(); ++i)
    {
        auto& waveforms = *mLists[i].mWaveforms;
        const auto begin = FirstWaveformFrom(waveforms, firstGone);
        const auto end = FirstWaveformFrom(waveforms, firstKept);
        const auto erased = static_cast<size_t>(end - begin);
        waveforms.erase(begin, end);
        mHeads[i] -= std::min(mHeads[i], erased);
        gone.mWaveforms[i] += erased;
    }
    const size_t lost = gone.mTriggers.size();
    for (size_t k = 0; k < count; ++k)
        gone.mTriggers.push_back({mHeldByTheOthers[k].mSpan, mHeldByTheOthers[k].mHeldBy, true});
    mHeldByTheOthers.erase(mHeldByTheOthers.begin(), mHeldByTheOthers.begin() + static_cast<ptrdiff_t>(count));
    std::inplace_merge(gone.mTriggers.begin(), gone.mTriggers.begin() + static_cast<ptrdiff_t>(lost),
                       gone.mTriggers.end(), BeginsEarlier);
}

void TriggerLedger::ErasedFront(size_t list, size_t count) { mHeads[list] -= std::min(mHeads[list], count); }

TriggerLedger::CommonCount TriggerLedger::CountCommon() const { return {mCommon, mRequiredEnd}; }

std::optional<GraphTime> TriggerLedger::DecidedUpTo() const { return mDecidedUpTo; }

}  // namespace Zelkor
