// The release of what can no longer be part of a recording's result, decided under mMutex as
// the intake goes on: the triggers the ledger let go, and the release point.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/Overloaded.h"

#include "zelkor_base/Exceptions.h"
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

std::optional<GraphInterval> DataRecorderSession::HeldStretch() const
{
    std::lock_guard lock(mMutex);
    return mHeldStretch;
}

void DataRecorderSession::SetWaveformSeconds(double seconds)
{
    std::lock_guard lock(mMutex);
    mWaveformSeconds = std::max(seconds, 0.0);
}

std::vector<DigitalReach> DataRecorderSession::DigitalReaches(ChannelsCounted counted) const
{
    // A channel's gap-free runs from its first data: one run covers a trigger, none covers one
    // across or inside a gap, and a restart after a trigger's begin means none will. (The release
    // cuts only what lies before it, so a later run keeps its begin.)
    std::vector<DigitalReach> reaches;
    for (const RecordedChannel& channel : mChannels)
        if (channel.IsDigital())
        {
            if (channel.Delivered())
                reaches.emplace_back(DigitalRuns(channel.CollectedInterval().mBegin, channel.CollectedRuns()));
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
    DropCollectedRuns();
    if (mTriggerLedger)
        mTriggerLedger->ReleaseBefore(*point);
}

void DataRecorderSession::DropCollectedRuns()
{
    // A timed capture's held stretch stays in the bookkeeping: the account reads the runs the
    // files hold.
    for (RecordedChannel& channel : mChannels)
        if (mHeldStretch && mKeepFrom)
            channel.DropCollectedRunsOutside(*mHeldStretch, std::min(*mKeepFrom, *mReleaseBefore));
        else
            channel.DropCollectedRunsBefore(*mReleaseBefore);
}

std::optional<GraphTime> DataRecorderSession::TimedReleasePoint(double durationSec)
{
    // The channels that delivered: a channel that never does must not keep all the others'
    // data in memory until the limit (a recording without it keeps what they hold together).
    const std::optional<CommonProgress> common = GetCommonProgress(mChannels, ChannelsCounted::DeliveredOnly);
    if (!common)
        return std::nullopt;
    // A channel has stopped once the others' data has gone on more than the streams' lag (the
    // session's one allowance, mStreamLagSeconds) since its own last grew; one that keeps
    // delivering is waited for however far behind it runs.
    const double lag = mTimings.mStreamLagSeconds;
    GraphTime newest = common->mFrontier;
    size_t delivered = 0;
    for (const RecordedChannel& channel : mChannels)
        if (channel.Delivered())
        {
            newest = std::max(newest, channel.CollectedInterval().mEnd);
            ++delivered;
        }
    mChannelEnds.resize(mChannels.size());
    std::optional<GraphTime> liveFrontier;
    bool frontierLive = true;
    bool oneOut = false;  // a channel that has delivered nothing yet, or has stopped
    for (size_t i = 0; i < mChannels.size(); ++i)
    {
        if (!mChannels[i].Delivered())
        {
            oneOut = true;
            continue;
        }
        const GraphTime end = mChannels[i].CollectedInterval().mEnd;
        ChannelEnd& seen = mChannelEnds[i];
        if (!seen.mEnd || !(*seen.mEnd == end))
            seen = {end, newest};
        const bool live = !(newest.GetDifferenceSeconds(seen.mNewestThen) > lag);
        if (live)
            liveFrontier = liveFrontier ? std::min(*liveFrontier, end) : end;
        else
        {
            oneOut = true;
            if (!(common->mFrontier < end))
                frontierLive = false;
        }
    }
    // A channel that delivers for the first time must hold the stretch too: what the others
    // held without it is no longer what the recording writes.
    if (delivered != mHeldAmong)
    {
        mHeldStretch.reset();
        mHeldAmong = delivered;
    }
    const bool lastGrows = frontierLive && !common->mRuns.empty() && !(common->mRuns.back().mEnd < common->mFrontier);
    mHeldStretch = Zelkor::HeldStretch(mHeldStretch, common->mRuns, durationSec);
    // Held: the stretch a recording that does not complete writes, and what could still
    // complete it. Of the stretches they hold together, one that ended shorter than the duration
    // can complete nothing, nor can the time between two of them: what could still complete
    // begins at the first one that still grows or holds the duration (at the frontier without
    // one), and no earlier than the latest duration and the lag before the channels that still
    // deliver.
    const GraphTime windowStart = liveFrontier.value_or(newest) - (durationSec + lag);
    GraphTime open = common->mFrontier;
    for (size_t i = 0; i < common->mRuns.size(); ++i)
    {
        const GraphInterval& run = common->mRuns[i];
        const bool grows = lastGrows && i + 1 == common->mRuns.size();
        if (run.mEnd > windowStart && (grows || HoldsDuration(run, durationSec)))
        {
            open = run.mBegin;
            break;
        }
    }
    GraphTime keepFrom = std::max(windowStart, open);
    // A recording completes only with every channel. One that has delivered nothing yet, or
    // has stopped, begins (again) no more than the lag before the newest data once it comes:
    // what could complete begins no earlier. Until a stretch holds the duration, the one still
    // growing may yet become what the recording writes.
    if (oneOut)
    {
        GraphTime from = newest - lag;
        if (lastGrows && !(mHeldStretch && HoldsDuration(*mHeldStretch, durationSec)))
            from = std::min(from, common->mRuns.back().mBegin);
        keepFrom = std::max(keepFrom, from);
    }
    mKeepFrom = keepFrom;
    mSkip.reset();
    if (mHeldStretch && mHeldStretch->mEnd < keepFrom)
        mSkip = GraphInterval{mHeldStretch->mEnd, keepFrom};
    const GraphTime withHeld = mHeldStretch ? std::min(mHeldStretch->mBegin, keepFrom) : keepFrom;
    // The channels hold the held stretch in place until the processing thread has set it
    // aside; then nothing between it and what could still complete.
    const bool copied = mHeldStretch && mHeldCopied && mHeldCopied->mBegin == mHeldStretch->mBegin &&
                        mHeldCopied->mEnd == mHeldStretch->mEnd;
    const GraphTime point = copied ? keepFrom : withHeld;
    // Without a stretch held, the digital channels keep what they hold: their data is small, and
    // the files still hold what the others recorded.
    if (mHeldStretch && (!mDigitalReleaseBefore || point > *mDigitalReleaseBefore))
        mDigitalReleaseBefore = point;
    return point;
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

void DataRecorderSession::ReleaseStoredBefore(const GraphTime& analog, const std::optional<GraphTime>& digital)
{
    for (RecordedChannel& channel : mChannels)
        if (channel.Analog())
            channel.ReleaseStoredBefore(analog);
        else if (digital)
            channel.ReleaseStoredBefore(std::min(analog, *digital));
}

std::optional<GraphTime> DataRecorderSession::CopyHeldStretch()
{
    std::optional<GraphInterval> held;
    std::vector<bool> delivered;  // in the order of mChannels
    {
        std::lock_guard lock(mMutex);
        const bool copied = mHeldStretch && mHeldCopied && mHeldCopied->mBegin == mHeldStretch->mBegin &&
                            mHeldCopied->mEnd == mHeldStretch->mEnd;
        // Only a stretch that what could still complete no longer holds is set aside.
        if (!mHeldStretch || copied || !mKeepFrom || !(*mKeepFrom > mHeldStretch->mBegin))
            return std::nullopt;
        held = mHeldStretch;
        for (const RecordedChannel& channel : mChannels)
            delivered.push_back(channel.Delivered());
    }
    // Once every channel that delivered has stored the whole stretch: one that has stored
    // nothing yet has not (its data may still be queued behind another's).
    for (size_t i = 0; i < mChannels.size(); ++i)
        if (delivered[i] && !mChannels[i].StoresUpTo(held->mEnd))
            return std::nullopt;
    std::vector<RecordedChannel::HeldPart> parts;
    try
    {
        for (const RecordedChannel& channel : mChannels)
            parts.push_back(channel.PrepareHeld(*held));
    }
    catch (const std::exception& error)
    {
        // Not set aside: the channels go on holding it in place.
        ZLOG_ERROR(Loggers::main, "the stretch held for the result could not be set aside: {}", MessageOf(error));
        return std::nullopt;
    }
    for (size_t i = 0; i < mChannels.size(); ++i)
        mChannels[i].SetHeldAside(*held, std::move(parts[i]));
    std::lock_guard lock(mMutex);
    mHeldCopied = held;
    // The channels may let go at once, not only with the next data taken in.
    if (mComplete || (mReleaseBefore && !(*mKeepFrom > *mReleaseBefore)))
        return std::nullopt;
    mReleaseBefore = mKeepFrom;
    mDigitalReleaseBefore = mKeepFrom;
    DropCollectedRuns();
    return mReleaseBefore;
}

}  // namespace Zelkor
