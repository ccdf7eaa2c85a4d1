// The processing thread of a recording session: it stores what the intake accepted, lets the
// stored data before the release point go, and is joined by FinishProcessing.
#include "kez/recorder/Counting.h"
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/Overloaded.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <algorithm>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

// --- processing thread --------------------------------------------------------------------

void DataRecorderSession::StartProcessing()
{
    if (!mProcessDataThread.joinable())
        mProcessDataThread = std::thread([this] { ProcessDataThread(); });
}

void DataRecorderSession::FinishProcessing()
{
    {
        std::lock_guard lock(mMutex);
        mComplete = true;
    }
    mCondition.notify_all();
    if (mProcessDataThread.joinable())
        mProcessDataThread.join();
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
}

void DataRecorderSession::ProcessDataThread()
{
    Utilities::SetThreadName("ProcessDataThread");
    const bool triggered = std::holds_alternative<TriggeredCaptureSettings>(mOptions.mCaptureSettings);
    const auto guarded = [this](auto&& store) { StoreGuarded(store); };
    for (;;)
    {
        std::deque<WorkItem> batch;
        bool complete = false;
        std::optional<GraphTime> releaseBefore;
        std::optional<GraphTime> digitalReleaseBefore;
        // The triggers found lost up to the swap: every chunk of them is in this batch or
        // before it, so the batch's verdict needs no older ones.
        std::vector<GraphInterval> lost;
        StoreVerdict verdict;
        {
            std::unique_lock lock(mMutex);
            mCondition.wait(lock, [this] { return !mWorkQueue.empty() || mComplete; });
            complete = mComplete;
            batch.swap(mWorkQueue);
            releaseBefore = mReleaseBefore;
            digitalReleaseBefore = triggered ? mReleaseBefore : mDigitalReleaseBefore;
            verdict.mSkip = mSkip;
            lost.swap(mLostTriggers);
            verdict.mDecidedUpTo = mTriggerLedger ? mTriggerLedger->DecidedUpTo() : mLatestChunkBegin;
        }
        verdict.mReleaseBefore = releaseBefore;
        verdict.mAllDecided = complete || !triggered;
        verdict.mLost = &lost;
        // Each item lets go of its read buffers once stored, not with the whole batch: a
        // batch that grew during a stall would otherwise be held twice, once here and once
        // again as the queue that fills while it is worked off. A timed capture lets go of what
        // it stored as it goes, too.
        constexpr size_t kItemsBetweenReleases = 16;
        const bool storedDigital = std::any_of(batch.begin(), batch.end(), [](const WorkItem& item) {
            return !std::holds_alternative<AnalogTarget>(item.mTarget);
        });
        for (size_t stored = 1; !batch.empty(); ++stored)
        {
            ProcessItem(batch.front(), verdict);
            batch.pop_front();
            if (!triggered && !batch.empty() && stored % kItemsBetweenReleases == 0)
                ReleaseAsTheCaptureGoesOn(verdict, digitalReleaseBefore);
        }
        releaseBefore = verdict.mReleaseBefore;
        // Not a structured binding: some compilers cannot capture one.
        for (auto& entry : mAnalogRecorders)
            guarded([&] { entry.second.Settle(verdict); });
        if (!triggered)
            if (const std::optional<GraphTime> point = CopyHeldStretch())
                releaseBefore = digitalReleaseBefore = point;
        // The release point was set for data up to this batch, which is stored now. The digital
        // channels store what comes behind it too (their items are not judged against it), so a
        // batch that held any lets go of it even where the point did not move.
        const bool analogMoves = releaseBefore && (!mReleasedBefore || *releaseBefore > *mReleasedBefore);
        const bool digitalMoves =
            digitalReleaseBefore &&
            (!mDigitalReleasedBefore || *digitalReleaseBefore > *mDigitalReleasedBefore || storedDigital);
        if (releaseBefore && (analogMoves || digitalMoves))
        {
            try
            {
                ReleaseStoredBefore(*releaseBefore, digitalReleaseBefore);
            }
            catch (const std::exception& error)
            {
                ZLOG_ERROR(Loggers::main, "recorded data could not be released: {}", MessageOf(error));
            }
            mReleasedBefore = releaseBefore;
            mDigitalReleasedBefore = digitalReleaseBefore;
        }
        if (complete)
            return;
    }
}

void DataRecorderSession::ReleaseAsTheCaptureGoesOn(StoreVerdict& verdict,
                                                    std::optional<GraphTime>& digitalReleaseBefore)
{
    if (const std::optional<GraphTime> point = CopyHeldStretch())
        verdict.mReleaseBefore = point;
    {
        std::lock_guard lock(mMutex);
        if (mReleaseBefore && (!verdict.mReleaseBefore || *mReleaseBefore > *verdict.mReleaseBefore))
            verdict.mReleaseBefore = mReleaseBefore;
        digitalReleaseBefore = mDigitalReleaseBefore;
        verdict.mSkip = mSkip;
    }
    if (!verdict.mReleaseBefore || (mReleasedBefore && !(*verdict.mReleaseBefore > *mReleasedBefore)))
        return;
    try
    {
        ReleaseStoredBefore(*verdict.mReleaseBefore, digitalReleaseBefore);
    }
    catch (const std::exception& error)
    {
        ZLOG_ERROR(Loggers::main, "recorded data could not be released: {}", MessageOf(error));
    }
    mReleasedBefore = verdict.mReleaseBefore;
    mDigitalReleasedBefore = digitalReleaseBefore;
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
