// The processing thread of a recording session: it stores what the intake accepted, lets the
// stored data before the release point go, and is joined by FinishProcessing.
#include "kez/recorder/Counting.h"
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/Overloaded.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <algorithm>
#include <utility>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// Longer than any capture's data: what lies past a point, to the end.
constexpr double kLongestCaptureSeconds = 1e8;

}  // namespace

// --- processing thread --------------------------------------------------------------------

void DataRecorderSession::StartProcessing()
{
    if (mProcessDataThread.joinable())
        return;
    mProcessDataThread = std::thread([this] { ProcessDataThread(); });
    std::lock_guard lock(mMutex);
    mProcessingStarted = true;
}

void DataRecorderSession::FinishProcessing()
{
    {
        std::lock_guard lock(mMutex);
        mComplete = true;
    }
    mCondition.notify_all();
    mIntakeMayGo.notify_all();
    if (mProcessDataThread.joinable())
        mProcessDataThread.join();
    NoteLagsLetGo();
    if (!mLossesNoted)
        NoteDigitalLosses();
    if (mRefusedItems > 0)
        mNotes.push_back(fmt::format("{} could not be stored and {} left out",
                                     Counting::CountOf(mRefusedItems, "message"), Counting::WasOrWere(mRefusedItems)));
    if (mRefusedChunks > 0)
        mNotes.push_back(fmt::format("{} did not follow on and {} left out",
                                     Counting::CountOf(mRefusedChunks, "waveform chunk"),
                                     Counting::WasOrWere(mRefusedChunks)));
    mRefusedItems = mRefusedChunks = 0;
    if (!mIncompleteNoted)
        NoteAnalogLosses();
    NoteHostFellBehind();
    // What the streams and the host made the recording hold beyond its plan's own span: tools that
    // measure its memory read this line.
    if (std::exchange(mBehindLogged, true))
        return;
    ZLOG_INFO(Loggers::main,
              "held back for a lag of up to {:.3f} s between the streams; storing fell up to {:.3f} s of data ({} "
              "messages) behind the intake",
              mBehind.mAllowance, mBehind.mSeconds, mBehind.mMessages);
}

void DataRecorderSession::NoteHowFarBehind(size_t messages)
{
    // The data of a batch came in while the batch before it was being stored.
    const std::optional<GraphTime>& reach = mTriggerLedger ? mTriggerLedger->Reach() : mStreamLag.Reach();
    if (reach && mBehind.mReachAtSwap)
        mBehind.mSeconds = std::max(mBehind.mSeconds, reach->GetDifferenceSeconds(*mBehind.mReachAtSwap));
    mBehind.mReachAtSwap = reach;
    mBehind.mMessages = std::max<uint64_t>(mBehind.mMessages, messages);
    mBehind.mAllowance =
        std::max(mBehind.mAllowance, mTriggerLedger ? mTriggerLedger->LagAllowance() : mStreamLag.Allowance());
}

void DataRecorderSession::ProcessDataThread()
{
    Utilities::SetThreadName("ProcessDataThread");
    const bool triggered = std::holds_alternative<TriggeredCaptureSettings>(mOptions.mCaptureSettings);
    const auto guarded = [this](auto&& store) { StoreGuarded(store); };
    // What the storage held once the last batch was through, told at the next lock.
    std::optional<StorageHeld> held;
    for (;;)
    {
        std::deque<WorkItem> batch;
        bool complete = false;
        Plan plan;
        // The triggers found lost up to the swap: every chunk of them is in this batch or
        // before it, so the batch's verdict needs no older ones.
        std::vector<GraphInterval> lost;
        StoreVerdict verdict;
        std::optional<GraphTime> completedUpTo;
        std::optional<std::vector<GraphInterval>> keptIfIncomplete;
        {
            std::unique_lock lock(mMutex);
            if (held)
                mStorageHeld = *std::exchange(held, std::nullopt);
            if (mWorkQueue.empty() && !mComplete)
            {
                mProcessingIdle = true;
                mIdleCondition.notify_all();
                mCondition.wait(lock, [this] { return !mWorkQueue.empty() || mComplete; });
                mProcessingIdle = false;
            }
            complete = mComplete;
            batch.swap(mWorkQueue);
            NoteHowFarBehind(batch.size());
            plan = CurrentPlan();
            lost.swap(mLostTriggers);
            // Only a triggered capture's waveforms wait for a verdict (mAllDecided below).
            if (mTriggerLedger)
                verdict.mDecidedUpTo = mTriggerLedger->DecidedUpTo();
            // A complete triggered capture writes the triggers that completed it: the backlog
            // after them is not stored.
            if (complete && mTriggerLedger && mTriggerLedger->IsComplete())
                completedUpTo = mTriggerLedger->Completing().back().mEnd;
            // One that did not complete writes the triggers the trim keeps: of the whole waveforms
            // that still wait for a verdict (all of them once a stream it waited for fell far
            // behind), only those are stored, rather than every one only for the trim to let most
            // of them go. Decided now: the intake has ended, so nothing the trim reads moves.
            else if (complete && mTriggerLedger)
                keptIfIncomplete = TriggersKeptIfIncomplete();
        }
        if (mTimings.mBeforeStoring)
            mTimings.mBeforeStoring();
        VerdictOf(plan, verdict);
        if (completedUpTo)
            verdict.mSkip = GraphInterval{*completedUpTo, *completedUpTo + kLongestCaptureSeconds};
        if (keptIfIncomplete)
            KeepOnlyTriggers(*keptIfIncomplete, verdict);
        verdict.mAllDecided = complete || !triggered;
        verdict.mLost = &lost;
        // Each item lets go of its read buffers once stored, not with the whole batch: a
        // batch that grew during a stall would otherwise be held twice, once here and once
        // again as the queue that fills while it is worked off. A timed capture carries out the
        // plan as it goes, too.
        // What the storage holds is told as the batch goes, too: a batch worked off slowly (the
        // thread fell behind its stream) would leave the lag budget judged on what was held before.
        constexpr size_t kItemsBetweenReleases = 16;
        constexpr size_t kItemsBetweenHoldings = 256;
        bool storedDigital = false;
        for (size_t stored = 1; !batch.empty(); ++stored)
        {
            storedDigital |= !std::holds_alternative<AnalogTarget>(batch.front().mTarget);
            ProcessItem(batch.front(), verdict);
            Stored(batch.front());
            batch.pop_front();
            const bool release = !triggered && stored % kItemsBetweenReleases == 0;
            const bool tell = stored % kItemsBetweenHoldings == 0;
            if (batch.empty() || (!release && !tell))
                continue;
            const std::optional<StorageHeld> now =
                tell ? std::optional<StorageHeld>(StorageHeldNow(plan.mGeneration)) : std::nullopt;
            {
                std::lock_guard lock(mMutex);
                if (now)
                    mStorageHeld = now;
                if (release)
                    plan = CurrentPlan();
            }
            if (release)
            {
                VerdictOf(plan, verdict);
                ApplyPlan(plan, std::exchange(storedDigital, false));
            }
        }
        // Not a structured binding: some compilers cannot capture one.
        for (auto& entry : mAnalogRecorders)
            guarded([&] { entry.second.Settle(verdict); });
        // A triggered capture's release point was set for data up to this batch, which is stored
        // now; a timed capture's plan may have moved on meanwhile.
        if (!triggered)
        {
            std::lock_guard lock(mMutex);
            plan = CurrentPlan();
        }
        ApplyPlan(plan, storedDigital);
        held = StorageHeldNow(plan.mGeneration);
        if (complete)
        {
            {
                std::lock_guard lock(mMutex);
                mProcessingEnded = true;
                mIdleCondition.notify_all();
            }
            mIntakeMayGo.notify_all();
            return;
        }
    }
}

void DataRecorderSession::KeepOnlyTriggers(const std::vector<GraphInterval>& kept, StoreVerdict& verdict) const
{
    // The trim keeps the whole waveforms from the first kept trigger's begin to the last one's end.
    const std::optional<GraphTime>& reach = mTriggerLedger->Reach();
    if (kept.empty())
    {
        // Nothing: every waveform ends before this.
        if (reach)
            verdict.mReleasePoint = *reach + kLongestCaptureSeconds;
        return;
    }
    if (!verdict.mReleasePoint || kept.front().mBegin > *verdict.mReleasePoint)
        verdict.mReleasePoint = kept.front().mBegin;
    verdict.mSkip = GraphInterval{kept.back().mEnd, kept.back().mEnd + kLongestCaptureSeconds};
}

DataRecorderSession::Plan DataRecorderSession::CurrentPlan() const
{
    if (mTriggerLedger)
        return {TimedHold{}, mReleasePoint, mPlanGeneration};
    return {mTimedHold, std::nullopt, mPlanGeneration};
}

void DataRecorderSession::CountDecodeBacklog(std::function<uint64_t()> bytes) { mDecodeBacklog = std::move(bytes); }

void DataRecorderSession::NoteReadsWaited(double seconds) { mReadsWaited = seconds; }

void DataRecorderSession::Stored(const WorkItem& item)
{
    if (!mQueue.Stored(item.mBytes))
        return;
    // Taken once after the change the intake waits for: it either sees it or is asleep already.
    {
        std::lock_guard lock(mMutex);
    }
    mIntakeMayGo.notify_all();
}

DataRecorderSession::StorageHeld DataRecorderSession::StorageHeldNow(uint64_t generation) const
{
    // What the capture holds on its way to the files: stored, waiting to be stored, and waiting to
    // be decoded (MemoryBudget.h).
    StorageHeld held{mQueue.Held() + (mDecodeBacklog ? mDecodeBacklog() : 0), generation};
    for (const RecordedChannel& channel : mChannels)
        held.mBytes += channel.HeldBytes();
    return held;
}

void DataRecorderSession::VerdictOf(const Plan& plan, StoreVerdict& verdict) const
{
    // A waveform that lies wholly outside what the plan holds is not stored.
    if (mTriggerLedger)
    {
        verdict.mReleasePoint = plan.mReleasePoint;
        return;
    }
    verdict.mReleasePoint = plan.mTimed.Begin();
    verdict.mSkip = plan.mTimed.LetGoBetween();
}

void DataRecorderSession::ApplyPlan(const Plan& plan, bool storedDigital)
{
    if (!mTriggerLedger)
    {
        ApplyTimedHold(plan.mTimed);
        return;
    }
    if (!plan.mReleasePoint)
        return;
    // The digital channels store what comes behind the point too (their items are not judged
    // against it), so a batch that held any lets go of it even where the point did not move.
    for (size_t i = 0; i < mChannels.size(); ++i)
    {
        std::optional<GraphTime>& released = mReleasedTo[i];
        const bool moves = !released || *plan.mReleasePoint > *released;
        if (!moves && !(storedDigital && mChannels[i].IsDigital()))
            continue;
        try
        {
            mChannels[i].ReleaseStoredBefore(*plan.mReleasePoint);
        }
        catch (const std::exception& error)
        {
            ZLOG_ERROR(Loggers::main, "recorded data could not be released: {}", MessageOf(error));
        }
        released = plan.mReleasePoint;
    }
}

void DataRecorderSession::ApplyTimedHold(const TimedHold& hold)
{
    for (size_t i = 0; i < mChannels.size(); ++i)
    {
        RecordedChannel& channel = mChannels[i];
        std::optional<GraphInterval>& aside = mHeldAside[i];
        // A copy of what the plan no longer holds: the bookkeeping no longer counts it.
        if (aside && DropsAside(hold, *aside))
        {
            channel.DropHeldCopy();
            aside.reset();
        }
        // Each channel sets the stretch aside once it stores all of it: its data comes in time
        // order, so nothing of the stretch is still to come. A copy the plan still holds some of
        // stays (the stretch is then held in place).
        if (!aside && SetsAside(hold, aside) && channel.StoresUpTo(hold.mHeld->mEnd))
        {
            try
            {
                channel.SetHeldAside(*hold.mHeld, channel.PrepareHeld(*hold.mHeld));
                aside = hold.mHeld;
            }
            catch (const std::exception& error)
            {
                // Not set aside: the channel goes on holding it in place.
                ZLOG_ERROR(Loggers::main, "the stretch held for the result could not be set aside: {}",
                           MessageOf(error));
            }
        }
        // A digital channel is released each time: the plan may be newer than what it has stored,
        // so a point it already had may let go of more now.
        const std::optional<GraphTime> point = LiveReleasePoint(hold, aside);
        std::optional<GraphTime>& released = mReleasedTo[i];
        if (!point || (released && !(*point > *released) && !channel.IsDigital()))
            continue;
        try
        {
            channel.ReleaseStoredBefore(*point);
        }
        catch (const std::exception& error)
        {
            ZLOG_ERROR(Loggers::main, "recorded data could not be released: {}", MessageOf(error));
        }
        released = point;
    }
}

std::vector<DataRecorderSession::ChannelHolding> DataRecorderSession::HoldingOnceStored()
{
    std::unique_lock lock(mMutex);
    ++mLooksPending;
    struct LookEnds
    {
        DataRecorderSession& mSession;
        ~LookEnds()
        {
            --mSession.mLooksPending;
            mSession.mIntakeMayGo.notify_all();
        }
    } lookEnds{*this};
    // While the processing thread waits for work it touches no collection: it needs the lock to
    // take its next batch.
    mIdleCondition.wait(
        lock, [this] { return mProcessingEnded || !mProcessingStarted || (mProcessingIdle && mWorkQueue.empty()); });
    std::vector<ChannelHolding> holding;
    // Once complete, the triggers that completed it: what comes after them is not stored. Once an
    // incomplete one has ended, those it keeps: only they were stored of what waited.
    const std::vector<GraphInterval> completing = mTriggerLedger ? mTriggerLedger->Completing() : RecordedRuns{};
    const bool endedShort = mTriggerLedger && mProcessingEnded && completing.empty();
    const std::vector<GraphInterval> kept = endedShort ? TriggersKeptIfIncomplete() : RecordedRuns{};
    for (const RecordedChannel& channel : mChannels)
    {
        RecordedRuns counted = channel.CollectedRuns();
        if (const AnalogRecorder* analog = channel.Analog(); mTriggerLedger && analog)
        {
            counted = mTriggerLedger->Waveforms(analog->mList);
            if (!completing.empty())
                std::erase_if(counted, [&](const GraphInterval& waveform) {
                    return std::none_of(completing.begin(), completing.end(),
                                        [&](const GraphInterval& trigger) { return SameTrigger(trigger, waveform); });
                });
            if (endedShort)
                std::erase_if(counted, [&](const GraphInterval& waveform) {
                    return kept.empty() || !(waveform.mEnd > kept.front().mBegin) ||
                           !(waveform.mBegin < kept.back().mEnd);
                });
        }
        holding.push_back({std::move(counted), channel.StoredStretches()});
    }
    return holding;
}

template <class Store>
void DataRecorderSession::StoreGuarded(Store&& store)
{
    // Device data the collections refuse is left out; the rest of the recording goes on.
    try
    {
        store();
    }
    catch (const std::exception& error)
    {
        ++mRefusedItems;
        ZLOG_ERROR(Loggers::main, "recorded data could not be stored: {}", MessageOf(error));
    }
}

void DataRecorderSession::ProcessItem(const WorkItem& item, const StoreVerdict& verdict)
{
    const auto guarded = [this](auto&& store) { StoreGuarded(store); };
    std::visit(Overloaded{[&](LogicAnalyzerPortRecorder* port) { guarded([&] { port->ProcessData(*item.mDigital); }); },
                          [&](int32_t channel) {
                              guarded([&] { mDerivedDigitalRecorders.at(channel).ProcessData(*item.mDigital); });
                          },
                          [&](AnalogTarget) {
                              // Not a structured binding: some compilers cannot capture one.
                              for (auto& entry : mAnalogRecorders)
                                  guarded(
                                      [&] { mRefusedChunks += entry.second.ProcessData(*item.mWaveforms, verdict); });
                          }},
               item.mTarget);
}

}  // namespace Zelkor
