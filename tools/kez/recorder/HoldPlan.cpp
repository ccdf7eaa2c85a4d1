#include "kez/recorder/HoldPlan.h"

#include <algorithm>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

bool HoldsTime(const GraphInterval& interval) { return !(interval.mBegin == interval.mEnd); }

bool Contains(const GraphInterval& outer, const GraphInterval& inner)
{
    return !(inner.mBegin < outer.mBegin) && !(outer.mEnd < inner.mEnd);
}

// Whether the last of the runs the channels (`among`) hold together still grows: it reaches the
// time up to which all of them delivered, and no channel among them that has stopped holds that
// time back.
bool LastRunGrows(const std::vector<TimedChannelView>& channels, const std::vector<bool>& among,
                  const CommonProgress& common, const StreamLag& lag)
{
    if (common.mRuns.empty() || common.mRuns.back().mEnd < common.mFrontier)
        return false;
    for (size_t i = 0; i < channels.size(); ++i)
        if (among[i] && lag.Stopped(i) && !(common.mFrontier < channels[i].mCollected.mEnd))
            return false;
    return true;
}

}  // namespace

std::optional<GraphTime> TimedHold::Begin() const
{
    if (!mKeepFrom)
        return std::nullopt;
    return mHeld ? std::min(mHeld->mBegin, *mKeepFrom) : *mKeepFrom;
}

std::optional<GraphInterval> TimedHold::LetGoBetween() const
{
    if (!mKeepFrom || !mHeld || mHeldOpenEnded || !(mHeld->mEnd < *mKeepFrom))
        return std::nullopt;
    return GraphInterval{mHeld->mEnd, *mKeepFrom};
}

bool TimedHold::HeldMayGoAside() const { return mHeld && !mHeldOpenEnded && mKeepFrom && !(*mKeepFrom < mHeld->mEnd); }

std::vector<bool> CountedForTheSpan(const std::vector<TimedChannelView>& channels, const StreamLag* lag)
{
    std::optional<GraphTime> analogBegin;  // the latest begin of an analog channel's data
    for (const TimedChannelView& channel : channels)
        if (channel.mAnalog && HoldsTime(channel.mCollected))
            analogBegin = analogBegin ? std::max(*analogBegin, channel.mCollected.mBegin) : channel.mCollected.mBegin;
    std::vector<bool> counted;
    counted.reserve(channels.size());
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const TimedChannelView& channel = channels[i];
        counted.push_back(
            HoldsTime(channel.mCollected) &&
            (channel.mAnalog || !analogBegin || channel.mCollected.mEnd > *analogBegin || (lag && !lag->Stopped(i))));
    }
    return counted;
}

std::optional<CommonProgress> CommonProgressOf(const std::vector<TimedChannelView>& channels,
                                               const std::vector<bool>& counted)
{
    std::optional<CommonProgress> common;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const TimedChannelView& channel = channels[i];
        if (!counted[i])
            continue;
        if (!common)
            common = CommonProgress{*channel.mRuns, channel.mCollected.mEnd};
        else
        {
            common->mRuns = IntersectRuns(common->mRuns, *channel.mRuns);
            common->mFrontier = std::min(common->mFrontier, channel.mCollected.mEnd);
        }
    }
    return common;
}

TimedHold PlanTimedHold(const TimedHold& before, const std::vector<TimedChannelView>& channels, double durationSec,
                        const StreamLag& lag)
{
    TimedHold hold = before;
    // Every channel that may still deliver what completes the recording: a digital channel whose
    // data ended before the oscilloscope's first waveform among them while it may only lag.
    const std::vector<bool> counted = CountedForTheSpan(channels, &lag);
    // What the counted channels hold together, and the time up to which all of them delivered.
    const std::optional<CommonProgress> common = CommonProgressOf(channels, counted);
    if (!common)
        return hold;
    // The stretch held for the result is the one a recording that ended now writes: such a channel
    // holds nothing of it (CountedForTheSpan without the lag). Should it come to cover the
    // oscilloscope's data, it counts from then on and the stretch is chosen again; should it have
    // stopped, what the others held together from their first data on is still there.
    const std::vector<bool> holding = CountedForTheSpan(channels);
    const std::optional<CommonProgress> together = CommonProgressOf(channels, holding);
    if (!together)
        return hold;
    const RecordedRuns& runs = common->mRuns;
    const GraphTime& frontier = common->mFrontier;
    std::optional<GraphTime> newest;  // set: a counted channel holds time
    for (const TimedChannelView& channel : channels)
        if (HoldsTime(channel.mCollected))
            newest = newest ? std::max(*newest, channel.mCollected.mEnd) : channel.mCollected.mEnd;

    // One that keeps delivering is waited for however far behind it runs.
    const double lagSeconds = lag.Allowance();
    std::optional<GraphTime> liveFrontier;  // the earliest end of the counted channels still delivering
    bool oneNotDelivering = false;          // a channel that has delivered nothing of the span yet, or has stopped
    bool oneUncounted = false;              // a channel that may yet come to count
    for (size_t i = 0; i < channels.size(); ++i)
    {
        if (!counted[i])
        {
            oneNotDelivering = oneUncounted = true;
            continue;
        }
        const GraphTime end = channels[i].mCollected.mEnd;
        if (!lag.Stopped(i))
            liveFrontier = liveFrontier ? std::min(*liveFrontier, end) : end;
        else
            oneNotDelivering = true;
    }
    // A channel that delivers for the first time must hold the stretch too: what the others held
    // without it is no longer what the recording writes.
    if (holding != hold.mHeldAmong)
    {
        hold.mHeld.reset();
        hold.mHeldAmong = holding;
    }
    const RecordedRuns& heldRuns = together->mRuns;
    const bool heldLastGrows = LastRunGrows(channels, holding, *together, lag);
    hold.mHeld = HeldStretch(hold.mHeld, heldRuns, durationSec);
    const bool heldHoldsDuration = hold.mHeld && HoldsDuration(*hold.mHeld, durationSec);
    hold.mHeldOpenEnded =
        heldLastGrows && hold.mHeld && !heldHoldsDuration && hold.mHeld->mBegin == heldRuns.back().mBegin;

    // What could still complete the recording begins at the first stretch they hold together that
    // still grows or holds the duration (at the frontier without one; a stretch that ended shorter
    // can complete nothing, nor can the time between two, and the held stretch is at least as long),
    // and no earlier than the latest duration and the lag before the channels that still deliver.
    const bool lastGrows = LastRunGrows(channels, counted, *common, lag);
    const GraphTime windowStart = liveFrontier.value_or(*newest) - (durationSec + lagSeconds);
    GraphTime open = frontier;
    for (size_t i = 0; i < runs.size(); ++i)
    {
        const GraphInterval& run = runs[i];
        const bool grows = lastGrows && i + 1 == runs.size();
        if (run.mEnd > windowStart && (grows || HoldsDuration(run, durationSec)))
        {
            open = run.mBegin;
            break;
        }
    }
    GraphTime keepFrom = std::max(windowStart, open);
    // A recording completes only with every channel, and one not delivering begins (again) no more
    // than the lag before the newest data once its data comes. Until a stretch holds the duration,
    // the one still growing may yet become what the recording writes. A channel that does not count
    // yet may still come to: the held stretch is then chosen again among all that lies from where
    // its data begins, stretches that complete nothing included.
    if (oneNotDelivering)
    {
        GraphTime from = *newest - lagSeconds;
        if (heldLastGrows && !heldHoldsDuration)
            from = std::min(from, heldRuns.back().mBegin);
        keepFrom = std::max(oneUncounted ? windowStart : keepFrom, from);
    }
    hold.mKeepFrom = keepFrom;
    return hold;
}

bool ClipRunsToHold(RecordedRuns& runs, const TimedHold& hold, std::vector<GraphTime>* cutEnds)
{
    if (runs.empty() || !hold.mKeepFrom)
        return false;
    const GraphTime end = runs.back().mEnd;
    const GraphTime keepFrom = *hold.mKeepFrom;
    // The region as pieces in time order: the held stretch joins what could still complete when
    // they meet, so that a stretch across both stays one run.
    RecordedRuns region;
    if (hold.mHeld && hold.mHeld->mBegin < keepFrom)
    {
        if (hold.mHeld->mEnd < keepFrom && !hold.mHeldOpenEnded)
            region.push_back(*hold.mHeld);
        else
            region.push_back({hold.mHeld->mBegin, std::max(end, keepFrom)});
    }
    if (region.empty() || region.back().mEnd < keepFrom)
        region.push_back({keepFrom, std::max(end, keepFrom)});
    const auto inRegion = [&](const GraphInterval& run) {
        return run.mBegin == run.mEnd || std::any_of(region.begin(), region.end(),
                                                     [&](const GraphInterval& piece) { return Contains(piece, run); });
    };
    if (std::all_of(runs.begin(), runs.end(), inRegion))
        return false;
    if (cutEnds && region.size() > 1)
    {
        const GraphTime heldEnd = region.front().mEnd;
        const bool goesOn = std::any_of(runs.begin(), runs.end(), [&](const GraphInterval& run) {
            return run.mBegin < heldEnd && heldEnd < run.mEnd;
        });
        if (goesOn && std::find(cutEnds->begin(), cutEnds->end(), heldEnd) == cutEnds->end())
            cutEnds->push_back(heldEnd);
    }
    RecordedRuns clipped = IntersectRuns(runs, region);
    // Where the channel's data has got to stays known: the intake goes on from there.
    if (clipped.empty() || !(clipped.back().mEnd == end))
        clipped.push_back({end, end});
    runs = std::move(clipped);
    return true;
}

bool AsideHoldsHeld(const TimedHold& hold, const std::optional<GraphInterval>& aside)
{
    return hold.mHeld && !hold.mHeldOpenEnded && aside && Contains(*aside, *hold.mHeld);
}

bool DropsAside(const TimedHold& hold, const GraphInterval& aside)
{
    if (!hold.mKeepFrom)
        return false;
    const bool meetsHeld =
        hold.mHeld && hold.mHeld->mBegin < aside.mEnd && (hold.mHeldOpenEnded || aside.mBegin < hold.mHeld->mEnd);
    return !meetsHeld && !(*hold.mKeepFrom < aside.mEnd);
}

bool SetsAside(const TimedHold& hold, const std::optional<GraphInterval>& aside)
{
    return hold.HeldMayGoAside() && !AsideHoldsHeld(hold, aside);
}

std::optional<GraphTime> LiveReleasePoint(const TimedHold& hold, const std::optional<GraphInterval>& aside)
{
    return AsideHoldsHeld(hold, aside) ? hold.mKeepFrom : hold.Begin();
}

std::optional<GraphTime> TriggeredReleasePoint(const TriggeredHoldInputs& inputs)
{
    // A waveform the oscilloscope sends later begins no more than its own length before where it
    // is, and it lags the newest data by no more than the lag allowance.
    std::optional<GraphTime> toCome;
    if (inputs.mReach)
        toCome = *inputs.mReach - (inputs.mLagAllowance + inputs.mWaveformSeconds);
    std::optional<GraphTime> point = inputs.mHeldFrom;
    // A waveform in progress that began before what is to come can no longer be completed.
    for (const GraphTime& begin : inputs.mInProgress)
        if (!toCome || !(begin < *toCome))
            point = point ? std::min(*point, begin) : begin;
    if (point)
        return point;
    if (inputs.mLatestChunkEnd && (!toCome || *inputs.mLatestChunkEnd > *toCome))
        toCome = inputs.mLatestChunkEnd;
    return toCome;
}

}  // namespace Zelkor
