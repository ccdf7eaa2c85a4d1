/*
 * Builds the channel recorders from the options, bounds the wait for a recording to complete, and
 * afterwards judges, trims and exports what was stored. The constructor fills one recorder map per
 * kind of channel and lays a single list of views over them, which the completion test, the trim
 * and the export all read. WaitForCompletion blocks on two promises fulfilled from other threads.
 * Its outcome passes through JudgeStored and TrimmedAs, which decide how Trim cuts the data; Trim
 * then leaves the account that Export writes from, so Export has to come last.
 */
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/Counting.h"
#include "kez/recorder/Overloaded.h"
#include "kez/recorder/RecordingExport.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

uint64_t DefaultMemoryBudgetBytes()
{
    // sysconf gives -1 for a value it cannot determine. Both results stay signed until they are
    // checked, since a cast first would turn -1 into an enormous size.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return uint64_t{1} << 30;
    // Dividing before multiplying keeps the full memory size out of the arithmetic, at the cost of
    // up to three pages. With 4,194,304 pages of 4096 bytes (16 GiB) this gives 1,048,576 * 4096,
    // or 4 GiB.
    return static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(pageSize);
}

// The initialisers build on each other, so the declaration order in the class matters: mTimings
// before mStreamLag and mLagBudget, then mBudget, then mQueue. mTrim receives mChannels while it
// is still empty; the body fills it below.
DataRecorderSession::DataRecorderSession(RecordDataOptions options, DataRecorderTimings timings)
    : mOptions(std::move(options)), mTimings(timings), mStreamLag(mTimings.mStreamLagSeconds),
      mLagBudget(mTimings.mMemoryBudgetBytes.value_or(DefaultMemoryBudgetBytes())),
      mBudget(MemoryBudget::Of(mLagBudget)), mQueue(mBudget.mQueue), mTrim(mOptions.mCaptureSettings, mChannels)
{
    for (const EnabledChannel& entry : mOptions.mEnabledChannels)
    {
        // The last, generic lambda takes whatever kind of entry the two specific ones do not, so a
        // new kind added to the variant would be treated as analog unless it gets a lambda of its
        // own.
        std::visit(Overloaded{[&](const LogicAnalyzerChannel& la) {
                                  // Indexing creates the port's recorder on first use, so the
                                  // channels of one port share a single recorder and differ only
                                  // in their entry of mChannelSettings.
                                  mLogicAnalyzerPortRecorders[la.mPort].mChannelSettings[la.mChannel] = la;
                              },
                              [&](const DerivedDigitalChannel& derived) {
                                  mDerivedDigitalRecorders[derived.mChannel].mSettings = derived;
                              },
                              [&](const auto& analog) { mAnalogRecorders[analog.mChannel].mSettings = analog; }},
                   entry);
    }
    // Waveforms of a triggered capture lie apart by design: it keeps whole ones only.
    const bool triggered = std::holds_alternative<TriggeredCaptureSettings>(mOptions.mCaptureSettings);
    size_t list = 0;
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        recorder.mWholeWaveformsOnly = triggered;
        // Lists are numbered in ascending channel order, not in the order of the options: analog
        // channels 1 and 3 get lists 0 and 1. The ledger, the let-go account and the bit mask in
        // TriggersKeptIfIncomplete all use this number.
        recorder.mList = list++;
    }
    mChannels = ListRecordedChannels(mLogicAnalyzerPortRecorders, mDerivedDigitalRecorders, mAnalogRecorders);
    // This vector and mReleasedTo run parallel to mChannels by index, so the channel list must not
    // be reordered or resized after this point.
    mHeldAside.resize(mChannels.size());
    mReleasedTo.resize(mChannels.size());
    if (triggered)
    {
        // These two exist for a triggered capture alone. Trim tells the kinds of capture apart by
        // whether the ledger is there, and other methods dereference it without asking once they
        // know the capture is triggered.
        mTriggerLedger.emplace(mAnalogRecorders.size(), RequiredTriggers(), mTimings.mStreamLagSeconds);
        mLetGo.emplace(mAnalogRecorders.size());
    }
}

DataRecorderSession::~DataRecorderSession() { FinishProcessing(); }

// Sorts the views back into maps by kind. The pointers lead into the session's own recorders and
// own nothing; a channel that has neither an analog recorder nor a digital collection is left out.
DataRecorderSession::Collections DataRecorderSession::GetCollections()
{
    Collections collections;
    for (const RecordedChannel& channel : mChannels)
    {
        if (AnalogRecorder* analog = channel.Analog())
            collections.mAnalog[channel.Number()] = &analog->Stored();
        else if (Graph::DigitalDataCollection2* digital = channel.DigitalCollection())
        {
            // Channel numbers repeat from one port to the next, so a smart-cable channel needs its
            // port in the key, while a derived channel is identified by its number alone.
            if (channel.GetKind() == RecordedChannel::Kind::SmartCable)
                collections.mSmartCable[{channel.Port(), channel.Number()}] = digital;
            else
                collections.mDerived[channel.Number()] = digital;
        }
    }
    return collections;
}

std::optional<GraphInterval> DataRecorderSession::CompletingStretch(Intake intake) const
{
    const auto* timed = std::get_if<TimedCaptureSettings>(&mOptions.mCaptureSettings);
    if (!timed)
        return std::nullopt;
    // The namespace qualifier is needed: inside the class the plain name finds this member
    // function and hides the free one.
    return Zelkor::CompletingStretch(mChannels, timed->mDurationSec, intake);
}

bool DataRecorderSession::IsCollectionComplete() const
{
    if (std::holds_alternative<TimedCaptureSettings>(mOptions.mCaptureSettings))
    {
        // Every channel must hold the whole duration without a gap.
        return CompletingStretch().has_value();
    }
    const auto& triggered = std::get<TriggeredCaptureSettings>(mOptions.mCaptureSettings);
    // Refused before a recording starts; without analog channels nothing could complete it.
    if (mAnalogRecorders.empty() || triggered.mMinWaveforms < 1)
        return false;
    // minWaveforms triggers that every analog channel holds whole and every digital channel
    // covers: the export writes those alone.
    if (!mTriggerLedger->IsComplete())
        return false;
    ZLOG_INFO(Loggers::main, "complete");
    return true;
}

// Only a wait that ran out can be upgraded, and only to Complete. The timed test is asked with
// Intake::Stopped, since no further data can extend a stretch now, whereas IsCollectionComplete
// asks it for a running intake.
CompletionOutcome DataRecorderSession::JudgeStored(CompletionOutcome waited) const
{
    if (waited != CompletionOutcome::CompletionTimedOut)
        return waited;
    const bool holds = std::holds_alternative<TimedCaptureSettings>(mOptions.mCaptureSettings)
                           ? CompletingStretch(Intake::Stopped).has_value()
                           : IsCollectionComplete();
    const double limit = CompletionLimit().count();
    if (!holds)
    {
        ZLOG_ERROR(Loggers::main, "the recording did not complete within {} seconds; keeping what was recorded", limit);
        return waited;
    }
    ZLOG_INFO(Loggers::main,
              "the limit of {} seconds passed, and the data stored after it holds what was asked for: the recording "
              "is complete",
              limit);
    return CompletionOutcome::Complete;
}

Completeness DataRecorderSession::TrimmedAs(CompletionOutcome outcome) const
{
    std::lock_guard lock(mMutex);
    // The flag outranks the outcome: a recording that ended as DeviceFailed but was completed
    // during the drain is trimmed as Complete, while callers still see DeviceFailed.
    return mCompletedByIntake ? Completeness::Complete : CompletenessOf(outcome);
}

// --- completion -----------------------------------------------------------------------------

std::chrono::duration<double> DataRecorderSession::CompletionLimit() const
{
    // Beyond this a wait is as good as unbounded (and the clock arithmetic stays in range).
    constexpr double kLongestSeconds = 1e8;
    // The timeout of a triggered capture counts once per required waveform, and at least once.
    // With a timeout of 5 s, 3 waveforms and a margin of 10 s, the limit is 5 * 3 + 10 = 25 s.
    double seconds =
        std::visit(Overloaded{[](const TimedCaptureSettings& timed) { return timed.mDurationSec; },
                              [](const TriggeredCaptureSettings& triggered) {
                                  return triggered.mTimeoutSec * std::max<double>(1.0, triggered.mMinWaveforms);
                              }},
                   mOptions.mCaptureSettings);
    // A length that is not finite or is negative counts as zero, which leaves the margin alone as
    // the limit.
    if (!std::isfinite(seconds) || seconds < 0.0)
        seconds = 0.0;
    seconds += std::chrono::duration<double>(mTimings.mCompletionMargin).count();
    return std::chrono::duration<double>(std::min(seconds, kLongestSeconds));
}

// Waits in two stages for a triggered capture, first waveform and then completion, and in the
// second stage alone for a timed one. Each promise can also be fulfilled by a device error, so a
// ready future only says that the wait is over; the checks after it find out why.
CompletionOutcome DataRecorderSession::WaitForCompletion(const TakeInWhatArrived& takeIn)
{
    const auto started = std::chrono::steady_clock::now();
    if (const auto* triggered = std::get_if<TriggeredCaptureSettings>(&mOptions.mCaptureSettings))
    {
        // The clamp keeps the value within what an int32_t can hold, so the cast below is defined.
        // NaN passes through a clamp unchanged, hence the isfinite check that turns it into 0. A
        // timeout of 0.25 s becomes 250 ms; a negative one becomes at least -1 ms and is raised to
        // 0 at the wait, which then merely polls.
        const double timeoutMs = std::clamp(triggered->mTimeoutSec * 1000.0, -1.0, 2147483647.0);
        const auto waitMs = std::chrono::milliseconds(std::isfinite(timeoutMs) ? static_cast<int32_t>(timeoutMs) : 0);
        std::future<void> first = mFirstWaveformPromise.get_future();
        ZLOG_INFO(Loggers::main, "Waiting up to {} seconds for the first waveform...", triggered->mTimeoutSec);
        auto status = first.wait_for(std::max(waitMs, std::chrono::milliseconds(0)));
        if (status != std::future_status::ready && takeIn)
        {
            // It may have come in time and wait on the host behind other data (a stream without
            // pace, busy cables): what had arrived by now is looked at before the capture ends.
            ZLOG_INFO(Loggers::main,
                      "no waveform within the {} seconds of timeoutSec; taking in what had reached the host by then",
                      triggered->mTimeoutSec);
            takeIn(std::chrono::steady_clock::now() + mTimings.mFirstWaveformTakeIn,
                   [this] { return FirstWaveformCame(); });
            // A wait of zero only reads the state again: the promise may have been fulfilled
            // during takeIn or just as it ended.
            status = first.wait_for(std::chrono::seconds(0));
            if (status == std::future_status::ready && !GetDeviceError())
                ZLOG_INFO(Loggers::main, "the first waveform came from what had waited on the host");
        }
        if (status != std::future_status::ready)
        {
            ZLOG_ERROR(Loggers::main, "failed to trigger in time");
            return CompletionOutcome::FirstWaveformTimedOut;
        }
        if (GetDeviceError())
            return CompletionOutcome::DeviceFailed;
        ZLOG_INFO(
            Loggers::main, "first object received after {} milliseconds",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }
    std::future<void> complete = mCompletePromise.get_future();
    const auto limit = CompletionLimit();
    // Counted from before the first-waveform wait, so time spent there, takeIn included, uses up
    // the same limit. The cap of 1e8 seconds is 1e17 in nanoseconds, well within a signed 64-bit
    // count.
    const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    std::future_status status = std::future_status::timeout;
    for (;;)
    {
        // A test may end the wait once what it checks is there.
        auto until = deadline;
        // With a test's condition set, the wait is cut into slices of 5 ms so that the condition
        // is asked between them; otherwise one wait runs to the deadline.
        if (mTimings.mWaitEndsOnce)
            until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        status = complete.wait_until(until);
        // The order of these tests matters. Without a condition, until equals the deadline and the
        // second test ends the loop before the empty std::function is called, which would throw. A
        // condition that holds leaves the status at timeout, so the method returns
        // CompletionTimedOut.
        if (status == std::future_status::ready || !(until < deadline) || mTimings.mWaitEndsOnce(*this))
            break;
    }
    if (status != std::future_status::ready)
    {
        // An error only if what is stored once the backlog is in does not hold it (JudgeStored).
        ZLOG_INFO(Loggers::main, "the limit of {} seconds passed before the recording completed", limit.count());
        return CompletionOutcome::CompletionTimedOut;
    }
    // The device error is asked first, so it is the outcome reported even if the capture had also
    // become unable to complete.
    if (GetDeviceError())
        return CompletionOutcome::DeviceFailed;
    if (CannotComplete())
    {
        ZLOG_INFO(Loggers::main, "a channel the capture needs was let go past its budget before it completed");
        return CompletionOutcome::CompletionTimedOut;
    }
    return CompletionOutcome::Complete;
}

bool DataRecorderSession::CannotComplete() const
{
    std::lock_guard lock(mMutex);
    // Completion wins over the other flag, so a recording that the intake completed is never
    // reported as unable to complete.
    return mCannotComplete && !mCompletedByIntake;
}

bool DataRecorderSession::FirstWaveformCame() const
{
    std::lock_guard lock(mMutex);
    return mFirstWaveformReceived;
}

// --- trim and export -------------------------------------------------------------------------

void DataRecorderSession::TrimAndSummarise(Completeness completeness)
{
    mTrim.PrintChannelSummary();
    Trim(completeness);
    mTrim.PrintChannelSummary();
    if (const auto* triggered = std::get_if<TriggeredCaptureSettings>(&mOptions.mCaptureSettings);
        triggered && completeness == Completeness::Incomplete)
    {
        // This has to follow Trim, which fills mAccount. These notes are replaced by Export, which
        // is why the explanations below go into mNotes instead.
        mFileNotes = ShortTriggeredNotes(mAccount, mChannels, triggered->mMinWaveforms);
        // Why a waveform that came whole is not among them (a note of the recording: the
        // export's notes replace the account's).
        bool beganBefore = false;
        // Adds the waveforms the ledger counts to those already let go, since one that began too
        // early may have been released while the capture ran.
        for (const auto& [channel, recorder] : mAnalogRecorders)
            if (const uint64_t before =
                    mTriggerLedger->BeganBeforeFrom(recorder.mList) + mLetGo->BeganBefore(recorder.mList);
                before > 0)
            {
                beganBefore = true;
                mNotes.push_back(fmt::format("analog channel {}: {} began before every digital channel had "
                                             "data, so {} could not count",
                                             channel, Counting::CountOf(before, "whole waveform"),
                                             Counting::ItOrThey(before)));
            }
        // A capture of one waveform has the oscilloscope trigger once: no later one comes.
        if (beganBefore && triggered->mMinWaveforms == 1)
            mNotes.push_back("a capture of 1 whole waveform has the oscilloscope trigger once, and that waveform began "
                             "before every digital channel had data, so the capture could never complete");
    }
}

void DataRecorderSession::Trim(Completeness completeness)
{
    if (!mTriggerLedger)
    {
        // Read once, so that the choice of copies and the trim work from the same stretch. A copy
        // is written only if it covers the whole kept stretch, ends included: for 2 to 5 s, a copy
        // of 1.5 to 5 s qualifies and one of 2.5 to 6 s does not.
        const std::optional<GraphInterval> held = HeldStretch();
        // A channel that set aside the stretch the trim keeps writes its copy: its live
        // collection let go of it.
        if (const std::optional<GraphInterval> kept = mTrim.TimedStretch(completeness, held))
            for (size_t i = 0; i < mChannels.size(); ++i)
                if (mHeldAside[i] && !(kept->mBegin < mHeldAside[i]->mBegin) && !(mHeldAside[i]->mEnd < kept->mEnd))
                    mChannels[i].WriteHeldCopy();
        mTrim.Trim(completeness, {}, held);
        mAccount = AccountRecording(mOptions.mCaptureSettings, mChannels, mTrim.GetRecordedInterval(),
                                    mTrim.LongestStretchKept());
        return;
    }
    // What the ledger decided the files keep.
    const std::vector<GraphInterval> kept = completeness == Completeness::Complete && mTriggerLedger->IsComplete()
                                                ? mTriggerLedger->Completing()
                                                : TriggersKeptIfIncomplete();
    // The trim and the account get the same list, so the account describes the triggers the trim
    // was told to keep. The ledger's completing triggers are used only if both the caller and the
    // ledger call the capture complete.
    mTrim.Trim(completeness, kept);
    mAccount = AccountRecording(mOptions.mCaptureSettings, mChannels, mTrim.GetRecordedInterval(),
                                mTrim.LongestStretchKept(), &kept);
}

std::vector<GraphInterval> DataRecorderSession::TriggersKeptIfIncomplete() const
{
    // What the channels that delivered hold together, no more than a complete capture keeps.
    uint64_t delivered = 0;
    // Sets one bit per analog channel that delivered, at its list number: lists 0 and 2 give
    // binary 101, or 5. A list number must stay below 64 for the shift to be defined.
    for (const RecordedChannel& channel : mChannels)
        if (const AnalogRecorder* analog = channel.Analog(); analog && channel.Delivered())
            delivered |= uint64_t{1} << analog->mList;
    // Digital channels are filtered by the same rule as the mask, so a channel that delivered
    // nothing does not keep the others from holding a trigger together.
    return mTriggerLedger->HeldTogether(delivered, DigitalReaches(ChannelsCounted::DeliveredOnly));
}

std::vector<std::filesystem::path> DataRecorderSession::Export()
{
    // Works from the account, so the trim must have run. A failure comes back in the result's
    // mError next to the files, and both are taken over below.
    ExportedRecording exported = ExportRecording(mOptions, mChannels, mAccount);
    mExportError = std::move(exported.mError);
    mFileNotes = std::move(exported.mNotes);
    // A member of a local object is not moved implicitly on return, so without std::move the list
    // of paths would be copied.
    return std::move(exported.mFiles);
}

}  // namespace Zelkor
