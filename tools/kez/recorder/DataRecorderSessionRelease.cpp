// The release of what can no longer be part of a recording's result, decided under mMutex as
// the intake goes on: the triggers the ledger let go, and the release point.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/Overloaded.h"

#include "zelkor_base/Logging.h"

#include <algorithm>
#include <iterator>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

// --- release of what can no longer be part of the result ------------------------------------

std::optional<GraphTime> DataRecorderSession::ReleasePoint() const
{
    std::lock_guard lock(mMutex);
    return mReleaseBefore;
}

std::vector<DigitalReach> DataRecorderSession::DigitalReaches(ChannelsCounted counted) const
{
    // A channel's reach begins where a restart after a gap began its latest run: a trigger
    // across the gap is not covered, and none before it can join one after it. (The release
    // trims only the first run, so a later run keeps its begin.)
    std::vector<DigitalReach> reaches;
    for (const RecordedChannel& channel : mChannels)
        if (channel.IsDigital())
        {
            if (channel.Delivered())
            {
                GraphInterval reach = channel.CollectedInterval();
                if (const RecordedRuns& runs = channel.CollectedRuns(); runs.size() > 1)
                    reach.mBegin = runs.back().mBegin;
                reaches.emplace_back(reach);
            }
            else if (counted == ChannelsCounted::Every)
                reaches.emplace_back();
        }
    return reaches;
}

void DataRecorderSession::DecideTriggers()
{
    // Lost for good: the ledger forgets their waveforms, and the processing thread does not store
    // them. The Common ones count towards completion inside the ledger.
    std::vector<std::optional<GraphTime>> passedTo;
    for (const RecordedChannel& channel : mChannels)
        if (channel.IsDigital())
            passedTo.push_back(channel.PassedTo());
    std::vector<GraphInterval> lost;
    for (const Trigger& trigger : mTriggerLedger->Update(DigitalReaches(ChannelsCounted::Every), std::move(passedTo)))
        if (trigger.mFate == TriggerFate::Lost)
        {
            lost.push_back(trigger.mSpan);
            mLetGo->Add(trigger);
        }
    mLetGo->Settle(mTriggerLedger->From(), GetDigitalBegin(mChannels).mAllDelivered, mTriggerLedger->Reach(),
                   mTriggerLedger->LagAllowance());
    if (lost.empty())
        return;
    // In time order, as the processing thread looks them up.
    if (mLostTriggers.empty() || !(lost.front().mBegin < mLostTriggers.back().mBegin))
    {
        mLostTriggers.insert(mLostTriggers.end(), lost.begin(), lost.end());
        return;
    }
    std::vector<GraphInterval> merged;
    merged.reserve(mLostTriggers.size() + lost.size());
    std::merge(mLostTriggers.begin(), mLostTriggers.end(), lost.begin(), lost.end(), std::back_inserter(merged),
               [](const GraphInterval& a, const GraphInterval& b) { return a.mBegin < b.mBegin; });
    mLostTriggers = std::move(merged);
}

void DataRecorderSession::AdvanceReleasePoint()
{
    if (mComplete)
        return;
    const std::optional<GraphTime> point =
        std::visit(Overloaded{[&](const TimedCaptureSettings& timed) { return TimedReleasePoint(timed.mDurationSec); },
                              [&](const TriggeredCaptureSettings&) { return TriggeredReleasePoint(); }},
                   mOptions.mCaptureSettings);
    if (!point || (mReleaseBefore && !(*point > *mReleaseBefore)))
        return;
    mReleaseBefore = point;
    // The bookkeeping forgets it too, so that it stays as small as what is held.
    for (RecordedChannel& channel : mChannels)
        channel.DropCollectedRunsBefore(*point);
    if (mTriggerLedger)
        mTriggerLedger->ReleaseBefore(*point);
}

std::optional<GraphTime> DataRecorderSession::TimedReleasePoint(double durationSec) const
{
    // The channels that delivered: a channel that never does must not keep all the others'
    // data in memory until the limit (a recording without it keeps what they hold together).
    const std::optional<CommonProgress> common = GetCommonProgress(mChannels, ChannelsCounted::DeliveredOnly);
    if (!common)
        return std::nullopt;
    // The stretch still growing may yet complete the recording; of those that ended (each
    // shorter than the duration) the longest recent one is what a recording that does not
    // complete keeps.
    const GraphTime oldest = common->mFrontier - kHeldDurations * durationSec;
    RecordedRuns candidates;
    for (const GraphInterval& run : common->mRuns)
        if (!(run.mEnd < common->mFrontier) || !(run.mBegin < oldest))
            candidates.push_back(run);
    const std::optional<GraphInterval> best = LongestRun(candidates);
    if (!best)
        return std::nullopt;
    return best->mBegin;
}

size_t DataRecorderSession::RequiredTriggers() const
{
    return static_cast<size_t>(
        std::max(std::get<TriggeredCaptureSettings>(mOptions.mCaptureSettings).mMinWaveforms, 1));
}

std::optional<GraphTime> DataRecorderSession::TriggeredReleasePoint() const
{
    // The lost triggers are gone from the ledger: what lies before the first trigger it still
    // holds from where every digital channel has data goes on every channel. A waveform still
    // being taken in may yet make one. Without either, nothing taken in can: it all goes, the
    // last chunk of a waveform before the digital channels' data too (kept, it would be a piece
    // of a waveform where whole ones are written), and so does all but what a waveform still to
    // come could span: the oscilloscope lags the newest data by no more than the lag allowance,
    // and a waveform it sends later begins no more than its own length before where it is.
    // A waveform in progress that began before that can no longer be completed either.
    std::optional<GraphTime> toCome;
    if (const std::optional<GraphTime>& reach = mTriggerLedger->Reach())
        toCome = *reach - (mTriggerLedger->LagAllowance() + mWaveformSeconds);
    std::optional<GraphTime> point = mTriggerLedger->HeldFrom();
    const auto keep = [&](const GraphTime& from) { point = point ? std::min(*point, from) : from; };
    for (const auto& entry : mAnalogRecorders)
        if (const auto& inProgress = entry.second.mCollectedChain.WaveformInProgress();
            inProgress && (!toCome || !(*inProgress < *toCome)))
            keep(*inProgress);
    if (point)
        return point;
    if (mLatestChunkEnd && (!toCome || *mLatestChunkEnd > *toCome))
        toCome = mLatestChunkEnd;
    return toCome;
}

void DataRecorderSession::ReleaseStoredBefore(const GraphTime& t)
{
    for (RecordedChannel& channel : mChannels)
        channel.ReleaseStoredBefore(t);
}

}  // namespace Zelkor
