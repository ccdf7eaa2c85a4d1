// The release of what can no longer be part of a recording's result, decided under mMutex as
// the intake goes on: the triggers the ledger let go, and the release point.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/LagBudget.h"
#include "kez/recorder/Overloaded.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

// --- release of what can no longer be part of the result ------------------------------------

std::optional<GraphTime> DataRecorderSession::ReleasePoint() const
{
    std::lock_guard lock(mMutex);
    return mTriggerLedger ? mReleasePoint : mTimedHold.mKeepFrom;
}

std::optional<GraphInterval> DataRecorderSession::HeldStretch() const
{
    std::lock_guard lock(mMutex);
    return mTimedHold.mHeld;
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

void DataRecorderSession::KeepLagWithinBudget()
{
    // Judged only on what the storage held once the processing thread carried out the latest
    // plan: one made before streams were let go held what their lag no longer holds (LagBudget.h).
    // The ledger's own bookkeeping grows with the waveforms it waits with (a tenth of what they
    // hold, measured). The unit decides; this only spares gathering its inputs at every message
    // where it could not choose.
    if (!mStorageHeld || mStorageHeld->mGeneration != mPlanGeneration)
        return;
    const uint64_t held =
        MemoryBudget::WithAllocatorShare(mStorageHeld->mBytes + (mTriggerLedger ? mTriggerLedger->HeldBytes() : 0));
    if (!(held > mLagBudget))
        return;
    // The channels that may hold a capture back, by their index in the lag, where each is a stream
    // of its own (TimedViews). A triggered capture waits for a digital channel however far behind
    // it runs, and for an analog one no longer than the bound of TriggerRule.h: its digital
    // channels, after the lists. A timed capture waits for every channel.
    const StreamLag& lag = mTriggerLedger ? mTriggerLedger->Lag() : mStreamLag;
    LagBudgetInputs inputs{held, mStorageHeld->mGeneration, mPlanGeneration, mLagBudget, lag.Floor(), {}};
    std::vector<const RecordedChannel*> channels;  // by candidate
    size_t digital = 0;
    const auto candidate = [&](size_t stream, const RecordedChannel& channel) {
        inputs.mCandidates.push_back({stream, lag.Delivered(stream) && !lag.Stopped(stream), lag.Behind(stream)});
        channels.push_back(&channel);
    };
    for (size_t k = 0; k < mChannels.size(); ++k)
    {
        if (!mTriggerLedger)
            candidate(k, mChannels[k]);
        else if (mChannels[k].IsDigital())
            candidate(mAnalogRecorders.size() + digital++, mChannels[k]);
    }
    const std::optional<LagBudgetChoice> choice = StreamsPastTheBudget(inputs);
    if (!choice)
        return;
    LagLetGo letGo{{}, choice->mFurthestSeconds, held, std::nullopt};
    for (const size_t stream : choice->mStreams)
    {
        const auto chosen = std::find_if(inputs.mCandidates.begin(), inputs.mCandidates.end(),
                                         [&](const LagCandidate& c) { return c.mStream == stream; });
        letGo.mNames.push_back(channels[static_cast<size_t>(chosen - inputs.mCandidates.begin())]->Name());
        if (mTriggerLedger)
            mTriggerLedger->StopWaitingFor(stream - mAnalogRecorders.size());
        else
            mStreamLag.StopWaitingFor(stream);
    }
    // A stream lies more than the floor behind the newest data, so there is some.
    if (mTriggerLedger)
        letGo.mBytesPerSecond = BytesPerSecondHeld(held, *lag.Reach(), mReleasePoint);
    else
        letGo.mBytesPerSecond = BytesPerSecondHeld(held, *lag.Reach(), mTimedHold.mKeepFrom, mTimedHold.mHeld);
    ZLOG_WARN(
        Loggers::main,
        "holding {} bytes, past the memory budget of {}: no longer waiting for {}, {:.3f} s behind the newest data",
        letGo.mHeldBytes, mLagBudget, fmt::join(letGo.mNames, ", "), letGo.mBehindSeconds);
    mLagsLetGo.push_back(std::move(letGo));
    ++mPlanGeneration;
    // A triggered capture covers its triggers with every digital channel: one it no longer waits
    // for covers none after its data, so no later trigger can complete it, and it ends now with
    // what it holds rather than wait out its limit. Its intake ends here too: what comes later
    // could only be let go.
    if (mTriggerLedger && !mCannotComplete)
    {
        mCannotComplete = true;
        mComplete = true;
        mCondition.notify_all();
        mIntakeMayGo.notify_all();
        ZLOG_WARN(Loggers::main, "the capture can no longer complete without {}: it ends with what it holds",
                  fmt::join(mLagsLetGo.back().mNames, ", "));
        EndTheWait();
    }
}

void DataRecorderSession::DecideTriggers()
{
    KeepLagWithinBudget();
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
    mLetGo->Settle(mTriggerLedger->From(), EveryDigitalChannelDelivered(mChannels), mTriggerLedger->Reach(),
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

std::vector<TimedChannelView> DataRecorderSession::TimedViews() const
{
    // Each channel is a stream of its own in the lag, as in the ledger: channels of one of the
    // instrument's streams that arrive together show its lag alike, and one that falls behind the
    // others of its stream, or stops while they go on, is judged by its own data.
    std::vector<TimedChannelView> views;
    views.reserve(mChannels.size());
    for (const RecordedChannel& channel : mChannels)
        views.push_back({&channel.CollectedRuns(), channel.CollectedInterval(), channel.Analog() != nullptr});
    return views;
}

void DataRecorderSession::AdvanceReleasePoint()
{
    if (mComplete)
        return;
    if (const auto* timed = std::get_if<TimedCaptureSettings>(&mOptions.mCaptureSettings))
    {
        const std::vector<TimedChannelView> views = TimedViews();
        // Each channel's end, and where its newest gap-free stretch begins when its runs reach that
        // end. A clip moves no run's begin past where the channel had got to, so only a gap shows
        // here.
        std::vector<std::optional<GraphTime>> ends(views.size());
        std::vector<std::optional<GraphTime>> resumedAt(views.size());
        for (size_t i = 0; i < views.size(); ++i)
        {
            const TimedChannelView& view = views[i];
            if (!HasLength(view.mCollected))
                continue;
            ends[i] = view.mCollected.mEnd;
            if (!view.mRuns->empty() && view.mRuns->back().mEnd == view.mCollected.mEnd)
                resumedAt[i] = view.mRuns->back().mBegin;
        }
        mStreamLag.Update(ends, resumedAt);
        KeepLagWithinBudget();
        mTimedHold = PlanTimedHold(mTimedHold, views, timed->mDurationSec, mStreamLag);
        // Completion counts only what stays stored. Every plan clips the bookkeeping as it is made,
        // and the processing thread stores each message under a plan made after it and lets go of
        // what a plan names only in data that plan has already clipped: an older plan it is still
        // carrying out lets go of nothing the bookkeeping counts.
        for (RecordedChannel& channel : mChannels)
            channel.ClipCollectedRuns(mTimedHold);
        return;
    }
    TriggeredHoldInputs inputs{mTriggerLedger->HeldFrom(),
                               mTriggerLedger->Reach(),
                               mTriggerLedger->LagAllowance(),
                               mWaveformSeconds,
                               {},
                               mLatestChunkEnd};
    for (const auto& entry : mAnalogRecorders)
        if (const auto& inProgress = entry.second.mCollectedChain.WaveformInProgress())
            inputs.mInProgress.push_back(*inProgress);
    const std::optional<GraphTime> point = TriggeredReleasePoint(inputs);
    const bool moves = point && (!mReleasePoint || *point > *mReleasePoint);
    if (moves)
        mReleasePoint = point;
    if (!mReleasePoint)
        return;
    // The bookkeeping forgets it too, the data just taken in behind it included (the processing
    // thread lets go of it once stored): completion counts only what stays stored.
    for (RecordedChannel& channel : mChannels)
        channel.DropCollectedRunsBefore(*mReleasePoint);
    if (moves)
        mTriggerLedger->ReleaseBefore(*mReleasePoint);
}

size_t DataRecorderSession::RequiredTriggers() const
{
    return static_cast<size_t>(
        std::max(std::get<TriggeredCaptureSettings>(mOptions.mCaptureSettings).mMinWaveforms, 1));
}

}  // namespace Zelkor
