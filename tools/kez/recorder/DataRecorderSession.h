#pragma once
// The part of a recording that does not talk to the instrument: the channel recorders and
// their collections, the intake of published messages, the completion test, the release of
// what can no longer be part of the result, the processing thread that stores what was
// accepted and the bounded completion wait. The trim (RecordingTrim), the account of what the
// files hold, the recorded span with it (RecordingAccount), and the export (RecordingExport)
// are units of their own, which the session drives once the intake has stopped. Every enabled
// channel is seen through one RecordedChannel view (mChannels), so that completion, the
// release, the trim and the span judge every kind of channel by one rule; only the waveform
// rules stay with the analog recorders. DataRecorder drives it from the instrument's side;
// tests feed it fabricated messages directly.
//
//     DataRecorderSession session(options);          // builds the channel recorders
//     session.ExpectPortConfiguration(0, 7);         // accept port 0's data of configuration 7
//     session.StartProcessing();                     // "ProcessDataThread"
//     ... the instruments' callbacks call OnLogicAnalyzerData / OnDerivedDigitalData / OnWaveformData ...
//     switch (session.WaitForCompletion()) { ... }   // first waveform, then completion, both bounded
//     ... DeviceFailed: until session.DrainEnd(), the device delivers what had reached the host ...
//     session.FinishProcessing();                    // stores the last batch, joins the thread
//     session.TrimAndSummarise(session.TrimmedAs(session.JudgeStored(outcome)));  // one common span
//     auto files = session.Export();
//
// Completion (timed capture): the gap-free runs of all channels (RecordedRuns) have a
// stretch longer than the duration in common (or one as long as it that a gap has ended), so
// a waveform cut short or a chunk lost restarts the count. Triggered capture: minWaveforms
// triggers that every analog channel holds whole and every digital channel covers (the rule of
// TriggerRule.h). The TriggerLedger owns the analog channels' whole waveforms, decides each
// trigger once, so a message costs what it can change, not what is held, and hands out what it
// decided: completion, the release, the notes (LetGoAccount), the trim and the export read it.
// While the capture runs, what can no longer be part of the result is released, as one plan
// decides (HoldPlan.h): after each message the intake plans what is held and clips the
// bookkeeping to it, so that completion counts only what stays stored; the processing thread
// reads the plan and carries it out, setting the held stretch aside and releasing the rest. A
// trigger some channel, of any kind, can no longer hold goes on every channel (the rule and its
// one bound are stated in TriggerRule.h; the lag allowance follows what the streams show,
// TriggerLedger::LagAllowance); a triggered capture waiting for a trigger holds only what a
// waveform still to come could span; and a timed capture beside a digital channel whose data
// broke off holds what the plan holds beside a channel that has stopped, so that its restart
// finds the waveforms of the lag before the newest data still there.
// What a capture holds in memory has a budget (DataRecorderTimings::mMemoryBudgetBytes,
// MemoryBudget.h): after carrying out each plan the processing thread tells what its storage, the
// queue to it and the bulk stream's decode backlog hold, the intake adds the trigger ledger's own
// lists, and once that is past the budget while a stream that still moves on lies more than the
// floor of the lag allowance behind the newest data, the streams furthest behind are no longer
// waited for (LagBudget.h, StreamLag::StopWaitingFor). They count as stopped from then on, the plan
// lets go of what their lag held, and a note says how far behind they were and what holding them
// would have taken; a triggered capture, which can then no longer complete, ends at once. Below the
// budget every stream is waited for.
// A triggered capture's first waveform that did not come within timeoutSec is looked for in what
// had reached the host by then before the capture ends (WaitForCompletion's takeIn): it may have
// come in time and wait behind other data.
// The wait for completion is bounded by the capture's own length plus a margin; a recording
// that does not complete in time keeps no more than a complete one would (timed: the first
// duration the channels that delivered data hold together without a gap, or the longest such
// stretch, HeldStretch in RecordedRuns.h; triggered: the latest minWaveforms triggers they hold
// together), with a note, and is exported all the same. While a timed capture waits it holds
// that stretch and what could still complete it, and lets go of what lies between. One whose
// instrument fails first (OnDeviceError) ends then: its waits end at once, and what the
// instruments sent before the error but the host had not yet handed over (the read buffers, the
// instruments' pending batches, the callbacks under way) is still taken in, the data that
// begins before the error, until the drain ends (mDeviceErrorDrain) or FinishProcessing closes
// the intake; the recorder has the device deliver it meanwhile (KezDevice::DeliverWhatWasSent),
// until every stream that was sending has nothing older than the error left to send
// (TakenInUpToTheError: each sends in the order it captured, so once its data reaches past the
// error what it sent before is in; one that lies further behind the others than any stream is
// waited for has stopped, as a cable that left). It is trimmed the same way, and a
// drain that completes it changes no outcome: the error stays the result. The session's source
// is split by concern: intake, release, processing thread and notes each have a file of their
// own (DataRecorderSession*.cpp).
//
// Threads and locks: one mutex (mMutex) guards the intake's bookkeeping (collected
// intervals and runs, losses, counts, whole waveforms, expected ids), the work queue, the
// release point, the completion flags and the device error with its drain; the intake runs on
// the instruments' publishing threads (also during a drain, until FinishProcessing) and never
// writes a collection, and what completion and the plan ask of the channels (ChannelsTogether,
// HoldPlan) is asked under mMutex. The processing thread holds mMutex
// only to swap the queue out and to read the plan, and is the only writer of the collections
// while it runs; what it set aside and released is its own, so that no decision is read under
// the lock and acted on after it against a state that moved meanwhile; trim,
// summary, account and export run on the caller's thread after it has been joined.
// The queue to the store is bounded (IntakeQueue, its share of the MemoryBudget): once the
// processing thread has started, an intake call waits (on mIntakeMayGo, mMutex released) while the
// queue is full, until the thread has stored enough or the intake ends, so that the publishing
// threads, and the bulk stream's decoding behind them, wait for a store that fell behind.
// mMutex is the only lock here: it is never held while calling out of the session (the decode
// backlog's count, CountDecodeBacklog, is asked under none). Nothing here registers or releases a
// callback.

#include "kez/recorder/ChannelsTogether.h"
#include "kez/recorder/DataRecorderChannels.h"
#include "kez/recorder/HoldPlan.h"
#include "kez/recorder/IntakeQueue.h"
#include "kez/recorder/LetGoAccount.h"
#include "kez/recorder/MemoryBudget.h"
#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/RecordingAccount.h"
#include "kez/recorder/RecordingTrim.h"
#include "kez/recorder/TriggerLedger.h"
#include "kez/recorder/TriggerRule.h"

#include "graph_time/GraphInterval.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace Zelkor {

class DataRecorderSession;

// The waits of a recording, injectable so that tests do not sleep.
struct DataRecorderTimings
{
    // How long the smart cables may take to deliver their first data before the
    // oscilloscope is started.
    std::chrono::milliseconds mSmartCableStartWait{2000};
    // How long completion may take beyond the capture's own length (the duration of a timed
    // capture; timeoutSec per required waveform of a triggered one).
    std::chrono::milliseconds mCompletionMargin{10000};
    // The floor of the lag allowance, in the data's own time: how far one of the instrument's
    // streams may lag another (a cable's data behind the oscilloscope's) before any has shown
    // a lag. The allowance follows the lags the streams show (StreamLag::Allowance; a triggered
    // capture's TriggerLedger::LagAllowance), never less than this; a cable silent from the start
    // is waited for the allowance beyond its latest minWaveforms triggers (TriggerRule.h).
    double mStreamLagSeconds = kStreamLagSeconds;
    static constexpr double kStreamLagSeconds = 0.1;
    // How long after a device error (OnDeviceError) the intake still takes in the data that lies
    // before it: what had reached the host when the instrument failed (the read buffers, the
    // instruments' pending batches, the callbacks under way), which the recorder has the device
    // deliver meanwhile, and which ends as soon as the device has nothing older to send: this
    // bound only holds a stream that never quiets, or a host too busy to work off what came.
    // What comes later is not taken in.
    std::chrono::milliseconds mDeviceErrorDrain{10000};
    // How far the instrument's clock, which the data's times follow, may run ahead of the host's
    // (its time origin is the host's at its reset, and the two drift apart): a device error
    // reported now lies as much later in the data's time (OnDeviceError).
    std::chrono::milliseconds mInstrumentClockLeeway{250};
    // How long, once a triggered capture's first waveform has not come within timeoutSec, the
    // recording still takes in what had reached the host by then and the host had not yet handed
    // over: a waveform the oscilloscope sent in time may wait in the bulk stream behind the
    // cables' packets. It ends as soon as that is in or the first waveform came: this bound only
    // holds a host too busy to work off what came.
    std::chrono::milliseconds mFirstWaveformTakeIn{10000};
    // What a capture may hold in memory, in bytes (nothing: a quarter of the machine's memory,
    // DefaultMemoryBudgetBytes), with the shares of what waits for the host (MemoryBudget.h). Past
    // it, the streams furthest behind are no longer waited for, and a note says how far behind they
    // were.
    std::optional<uint64_t> mMemoryBudgetBytes = std::nullopt;
    // For tests of a capture that cannot complete, so that they wait for what they check, not
    // for a time: asked every few milliseconds while the capture waits for completion, on the
    // waiting thread under no lock of the session's; once it holds, the wait ends as its limit
    // would. Nothing: the limit alone.
    std::function<bool(DataRecorderSession&)> mWaitEndsOnce;
    // For tests of a store that falls behind, so that they hold it back themselves rather than
    // wait for a busy machine: called by the processing thread before it stores each batch, under
    // no lock of the session's. Nothing: the store goes on at once.
    std::function<void()> mBeforeStoring;
};

// A quarter of the machine's physical memory (1 GiB where the system does not say).
uint64_t DefaultMemoryBudgetBytes();

enum class CompletionOutcome
{
    Complete,
    FirstWaveformTimedOut,  // a triggered capture whose first waveform did not come in time
    CompletionTimedOut,     // data stopped short of completion; what came is kept
    DeviceFailed,           // the instrument entered its error state first; what came is kept
};

// How a recording that ended so is trimmed when nothing else is known: only a complete one keeps
// what completed it (DataRecorderSession::TrimmedAs also knows whether a device error's drain
// completed it).
inline Completeness CompletenessOf(CompletionOutcome outcome)
{
    return outcome == CompletionOutcome::Complete ? Completeness::Complete : Completeness::Incomplete;
}

class DataRecorderSession
{
public:
    // Walks the enabled channels in order; a later entry for the same channel replaces the
    // earlier settings. Nothing is range-checked here (ValidateRecordDataOptions does it).
    explicit DataRecorderSession(RecordDataOptions options, DataRecorderTimings timings = {});
    // Ends and joins the processing thread if it runs; queued messages are dropped.
    ~DataRecorderSession();
    DataRecorderSession(const DataRecorderSession&) = delete;
    DataRecorderSession& operator=(const DataRecorderSession&) = delete;

    const RecordDataOptions& Options() const { return mOptions; }
    // How long a triggered capture's waveform lasts, pre- and post-trigger samples at the
    // sampling rate the oscilloscope was given (0 until set): what a capture waiting for a
    // trigger holds of the time behind the newest data, beyond the streams' lag. Any thread:
    // the cables' intake may already run.
    void SetWaveformSeconds(double seconds);
    const DataRecorderTimings& Timings() const { return mTimings; }

    // The channel recorders. Their settings and instruments are set up before the intake
    // starts; their collections are for reading after FinishProcessing.
    std::map<int32_t, LogicAnalyzerPortRecorder>& PortRecorders() { return mLogicAnalyzerPortRecorders; }
    std::map<int32_t, DerivedDigitalRecorder>& DerivedRecorders() { return mDerivedDigitalRecorders; }
    std::map<int32_t, AnalogRecorder>& AnalogRecorders() { return mAnalogRecorders; }
    const std::map<int32_t, LogicAnalyzerPortRecorder>& PortRecorders() const { return mLogicAnalyzerPortRecorders; }
    const std::map<int32_t, DerivedDigitalRecorder>& DerivedRecorders() const { return mDerivedDigitalRecorders; }
    const std::map<int32_t, AnalogRecorder>& AnalogRecorders() const { return mAnalogRecorders; }

    // The collections, by {port, channel}, derived channel and analog channel; they refer to
    // the recorders' own (a smart-cable channel's exists once the recording started). For
    // reading after FinishProcessing, while the session lives.
    struct Collections
    {
        std::map<std::pair<int32_t, int32_t>, Graph::DigitalDataCollection2*> mSmartCable;
        std::map<int32_t, Graph::DigitalDataCollection2*> mDerived;
        std::map<int32_t, Graph::WaveformDataCollection*> mAnalog;
    };
    Collections GetCollections();

    // What the capture may hold in memory and its shares (MemoryBudget.h): the lag budget, the
    // bound of the queue between the intake and the store, and the read buffers' share, which the
    // recorder gives the bulk stream.
    const MemoryBudget& Budget() const { return mBudget; }
    // Counts what waits to be decoded before it reaches the intake (the bulk stream's backlog) in
    // what the capture holds. Before StartProcessing; called on the processing thread under no
    // lock of the session's.
    void CountDecodeBacklog(std::function<uint64_t()> bytes);
    // The bulk stream's reads waited `seconds` for what waits to be decoded during the recording:
    // a note says so. Before FinishProcessing.
    void NoteReadsWaited(double seconds);

    // --- intake (any thread) ---------------------------------------------------------------
    // Each intake call first waits while the queue to the store holds its bound (IntakeQueue.h)
    // and the intake is open, so that a store that falls behind holds the publishing threads back.
    // From now on the port's (the oscilloscope's) data of configuration `id` is accepted.
    void ExpectPortConfiguration(int32_t port, uint64_t id);
    void ExpectScopeConfiguration(uint64_t id);
    void OnLogicAnalyzerData(LogicAnalyzerPortRecorder& port,
                             const std::shared_ptr<Graph::VectorKezDigitalMessage>& batch);
    void OnDerivedDigitalData(DerivedDigitalRecorder& recorder,
                              const std::shared_ptr<Graph::VectorKezDigitalMessage>& batch);
    void OnWaveformData(std::shared_ptr<Graph::VectorRawWaveformData> batch);
    // Waits until every configured smart-cable channel has collected some data, at most
    // mSmartCableStartWait; false when they did not. A device error ends the wait (true).
    bool WaitForSmartCableData();
    // The instrument entered its error state, or a part of it the recording reads reported an
    // error or left, at `at` in the data's time (now, and mInstrumentClockLeeway, without it):
    // the recording ends here, unless it was complete already. The waits end at once; the
    // intake goes on taking in the data that begins before `at` until the drain ends
    // (mDeviceErrorDrain after the call) or FinishProcessing, so that what the instruments sent
    // before the error is kept. Only the first report counts. Any thread, under no lock of the
    // session's.
    void OnDeviceError(std::string text);
    void OnDeviceError(std::string text, Graph::GraphTime at);
    // The text of the device error that ended the recording; for after WaitForCompletion.
    std::optional<std::string> GetDeviceError() const;
    // When the intake stops taking in what came before the device error; nothing without one.
    std::optional<std::chrono::steady_clock::time_point> DrainEnd() const;
    // Whether every channel has nothing older than the device error left to send: its data since
    // the error reached past it (taken in or not), or it ended (one that delivered nothing: the
    // recording's first data began) further behind the newest data of any stream than the lag
    // allowance beyond how far behind it stood when the error came (it stopped: a cable that
    // left, an instrument that sends no more; a stream that lagged is judged from its lag, which
    // the allowance may not have shown yet). A lagging stream's data before the error comes after
    // the others' data past it, so the drain waits for each. False while nothing has come; true
    // once the intake has ended.
    bool TakenInUpToTheError() const;

    // The views of the enabled channels, one each, in the order of ListRecordedChannels.
    const std::vector<RecordedChannel>& Channels() const { return mChannels; }

    // Under mMutex or once the intake has stopped.
    bool IsCollectionComplete() const;
    // A timed capture's first stretch that every enabled channel holds without a gap
    // (::CompletingStretch); nothing for a triggered capture. Waiting on for more would only
    // wait out the limit.
    std::optional<Graph::GraphInterval> CompletingStretch(Intake intake = Intake::Running) const;
    // Where the data that can no longer be part of the result ends (HoldPlan.h). Timed capture:
    // where what could still complete the recording begins; what lies before it goes, but for the
    // stretch held for the result (HeldStretch). Triggered capture: everything before it goes.
    std::optional<Graph::GraphTime> ReleasePoint() const;
    // Timed capture: what a recording that does not complete writes, as far as the intake has
    // seen (HeldStretch of the channels counted).
    std::optional<Graph::GraphInterval> HeldStretch() const;

    // For tests: once the processing thread has stored everything queued (or has ended; the intake
    // waits meanwhile, so that the wait ends however far the store fell behind), what
    // each channel's bookkeeping counts towards completion and the stretches its storage holds
    // (RecordedChannel::StoredStretches: its live collection, the copy it set aside and the whole
    // waveforms waiting for a verdict), in the order of Channels(). What completion counts must
    // always be stored. A triggered capture's analog channel counts the whole waveforms the ledger
    // holds of it (once complete, those of the triggers that completed it).
    struct ChannelHolding
    {
        RecordedRuns mCounted;
        std::vector<Graph::GraphInterval> mStored;
    };
    std::vector<ChannelHolding> HoldingOnceStored();
    // For tests: how many whole waveforms of analog channel `channel` a triggered capture has let
    // go as it went on so far, those whose note waits for a silent cable's first data included;
    // 0 for a timed capture. Any thread.
    uint64_t WholeWaveformsLetGo(int32_t channel) const;
    // For tests: how many times streams were no longer waited for past the lag budget so far (a
    // note each, once the capture ends). Any thread.
    size_t LagsLetGoPastTheBudget() const;
    // For tests: the bytes queued for the store and not stored yet, and the most there were. Any
    // thread.
    uint64_t QueuedBytes() const { return mQueue.Held(); }
    uint64_t MostQueuedBytes() const;
    // For tests: how many intake calls wait for room in the queue now. Any thread.
    size_t IntakesWaitingForRoom() const;

    // --- processing thread -----------------------------------------------------------------
    // Throws std::system_error when the thread cannot start. Once only.
    void StartProcessing();
    // Marks the recording complete (the intake accepts nothing more, a device error's drain
    // included), lets the thread store what was accepted, and joins it. Idempotent.
    void FinishProcessing();
    // After FinishProcessing: how the recording ended, judged on what it keeps now that the
    // backlog is stored. A wait that ran out while data was still queued (or still arriving)
    // is complete all the same when that data holds what was asked for: a stretch without a
    // gap as long as the duration, or the whole waveforms. Other outcomes stay as they are.
    CompletionOutcome JudgeStored(CompletionOutcome waited) const;
    // After FinishProcessing: how a recording that ended with `outcome` is trimmed. One the intake
    // completed keeps what completed it, whatever ended the wait: a device error's drain may complete
    // it, and the processing thread then stored only the triggers that completed it (the error stays
    // the result). Otherwise CompletenessOf(outcome).
    Completeness TrimmedAs(CompletionOutcome outcome) const;

    // --- completion (caller's thread) ------------------------------------------------------
    // Has the device deliver what had reached the host by now, until `deadline` or until `enough`
    // answers true (KezDevice::DeliverWhatArrived).
    using TakeInWhatArrived =
        std::function<void(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough)>;
    // Once per session (it takes the promises' futures). A triggered capture whose first waveform
    // did not come within timeoutSec first has `takeIn` (when given) take in what had reached the
    // host, within mFirstWaveformTakeIn or until the first waveform came; if it came, the wait
    // goes on to completion as if it had come in time (the limit still counted from the start).
    CompletionOutcome WaitForCompletion(const TakeInWhatArrived& takeIn = {});
    // Whether a triggered capture's first waveform came (or a device error ended its wait). Any
    // thread; the device asks it under its data path's lock (order: data path lock -> mMutex).
    bool FirstWaveformCame() const;
    // Whether a triggered capture let go of a digital channel past its budget before it completed:
    // its wait ended then, and it ends as one that did not complete in time. Any thread.
    bool CannotComplete() const;

    // --- trim, summary, span, export (caller's thread, after FinishProcessing) --------------
    // Summary, trim to the common span (RecordingTrim::Trim, with its errors), summary, and the
    // account of what the export will write (a triggered recording that did not complete notes
    // the analog channels that hold fewer whole waveforms than asked for).
    void TrimAndSummarise(Completeness completeness);
    // The trim and the account alone.
    void Trim(Completeness completeness);
    // What the files hold, by the account (RecordingAccount): the figures of the result.
    const RecordingAccount& Account() const { return mAccount; }
    using RecordedSpan = Zelkor::RecordedSpan;
    const RecordedSpan& GetRecordedSpan() const { return mAccount.mSpan; }
    // Whether every enabled channel writes what was asked for, the only success.
    bool HoldsWhatWasAsked() const { return mAccount.mHoldsWhatWasAsked; }
    // Writes the export files through one Exporter (ExportRecording), as the account lists
    // them, and returns their paths.
    // A failed export returns the complete files and leaves the error in GetExportError.
    std::vector<std::filesystem::path> Export();
    const std::optional<std::string>& GetExportError() const { return mExportError; }
    // Channels recorded or exported without data, and data left out; for the result's notes.
    // Those of what the files hold last, as the account and the export last left them.
    std::vector<std::string> GetNotes() const;

private:
    struct AnalogTarget
    {
    };
    using Target = std::variant<LogicAnalyzerPortRecorder*, int32_t, AnalogTarget>;
    struct WorkItem
    {
        std::shared_ptr<const KezDigitalMessage> mDigital;
        std::shared_ptr<const Graph::VectorRawWaveformData> mWaveforms;
        Target mTarget;
        uint64_t mBytes = 0;  // what it counts in the queue (IntakeQueue)
    };
    // Under mMutex: queues an item for the processing thread.
    void Queue(WorkItem item);

    size_t RequiredTriggers() const;  // minWaveforms of a triggered capture, at least 1

    void ProcessDataThread();
    // Processing thread: the plan as the intake last left it (under mMutex), and carrying it out:
    // the verdict that stores the analog waveforms, the held stretch set aside and what lies
    // outside the plan released.
    struct Plan
    {
        TimedHold mTimed;                               // a timed capture's
        std::optional<Graph::GraphTime> mReleasePoint;  // a triggered capture's
        uint64_t mGeneration = 0;                       // mPlanGeneration when it was read
    };
    // The bytes the processing thread's storage holds (RecordedChannel::HeldBytes, every
    // channel's), once it carried out a plan of generation mGeneration.
    struct StorageHeld
    {
        uint64_t mBytes = 0;
        uint64_t mGeneration = 0;
    };
    StorageHeld StorageHeldNow(uint64_t generation) const;  // processing thread
    // Under mMutex: stops waiting for the streams furthest behind once what the processing thread
    // holds is past the lag budget and one lags more than the floor of the allowance.
    void KeepLagWithinBudget();
    void NoteLagsLetGo();       // once the intake has stopped
    void NoteHostFellBehind();  // once the intake has stopped: what the bounded waits cost
    Plan CurrentPlan() const;   // under mMutex
    void VerdictOf(const Plan& plan, StoreVerdict& verdict) const;
    void ApplyPlan(const Plan& plan, bool storedDigital);
    void ApplyTimedHold(const TimedHold& hold);
    void ProcessItem(const WorkItem& item, const StoreVerdict& verdict);
    // The last batch of a triggered capture that did not complete: `verdict` stores only the
    // whole waveforms the trim keeps, those from the first of `kept` to the last.
    void KeepOnlyTriggers(const std::vector<Graph::GraphInterval>& kept, StoreVerdict& verdict) const;
    // Under mMutex, as the processing thread takes a batch of `messages`: how far it fell behind.
    void NoteHowFarBehind(size_t messages);
    template <class Store>
    void StoreGuarded(Store&& store);
    // mMutex, for an intake call to take in a batch, once no test looks at what is stored and the
    // queue has room (or the intake has ended).
    std::unique_lock<std::mutex> LockForIntake();
    // Processing thread, under no lock: `item` is stored; wakes an intake that waits for room.
    void Stored(const WorkItem& item);
    // Under mMutex: the intake takes in nothing more (complete or finished, or a device error's
    // drain is over), and whether data beginning at `begin` came after the device error.
    bool IntakeClosed();
    bool AfterDeviceError(Graph::GraphTime begin) const;
    // Under mMutex, while a device error's drain lasts: notes data of a channel (its kind, port
    // and number, as RecordedChannel gives them) that reaches `end` (TakenInUpToTheError).
    void NoteDataUpTo(RecordedChannel::Kind kind, int32_t port, int32_t channel, Graph::GraphTime end);
    void AfterIntake();                                // under mMutex: the three below
    void DecideTriggers();                             // under mMutex
    void MarkCompleteIfDone();                         // under mMutex
    void AdvanceReleasePoint();                        // under mMutex: plans what is held, clips the bookkeeping to it
    std::vector<TimedChannelView> TimedViews() const;  // under mMutex
    void NoteDigitalLosses();                          // once the intake has stopped
    void NoteAnalogLosses();                           // once the intake has stopped
    // Each digital channel's reach, its gap-free runs from its first data, in the order of
    // mChannels (ChannelsCounted::DeliveredOnly: only those that delivered).
    std::vector<DigitalReach> DigitalReaches(ChannelsCounted counted) const;
    // A triggered capture that did not complete: the triggers its files keep, the latest the
    // channels that delivered hold together (TriggerLedger::HeldTogether). Under mMutex, or once
    // the intake has stopped.
    std::vector<Graph::GraphInterval> TriggersKeptIfIncomplete() const;
    std::chrono::duration<double> CompletionLimit() const;

    std::map<int32_t, LogicAnalyzerPortRecorder> mLogicAnalyzerPortRecorders;
    std::map<int32_t, DerivedDigitalRecorder> mDerivedDigitalRecorders;
    std::map<int32_t, AnalogRecorder> mAnalogRecorders;
    // One view per enabled channel over the three maps above (built once, by the constructor).
    std::vector<RecordedChannel> mChannels;
    std::optional<uint64_t> mExpectedScopeConfigurationId;
    RecordDataOptions mOptions;
    DataRecorderTimings mTimings;
    double mWaveformSeconds = 0.0;  // under mMutex

    std::deque<WorkItem> mWorkQueue;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    std::condition_variable mIdleCondition;  // the processing thread waits for work, or ended
    bool mProcessingIdle = false;
    bool mProcessingEnded = false;
    bool mProcessingStarted = false;  // under mMutex: StartProcessing started the thread
    // A test's look at what is stored (HoldingOnceStored) holds the intake off until the
    // processing thread has worked off the queue: a stream that outpaces it would never let it.
    // The intake also waits here for room in the queue.
    std::condition_variable mIntakeMayGo;
    size_t mLooksPending = 0;
    std::promise<void> mCompletePromise;
    // Under mMutex: the completion promise is fulfilled (EndTheWait), the first time the intake
    // completes the recording, a device error comes, or a triggered capture lets go of a digital
    // channel past its budget, which it can then no longer complete (mCannotComplete).
    bool mWaitEnded = false;
    bool mCannotComplete = false;
    void EndTheWait();
    std::promise<void> mFirstWaveformPromise;
    bool mFirstWaveformReceived = false;  // or its promise fulfilled by a device error
    // The intake takes in nothing more: it completed, was finished, or a triggered capture can no
    // longer complete (mCannotComplete). Its completion promise is fulfilled then, or by a device
    // error (whose drain may still complete it: the promise is not set again).
    bool mComplete = false;
    // Set with mComplete when the intake found the recording complete (not when it was finished).
    bool mCompletedByIntake = false;
    // What is held (HoldPlan.h), planned by the intake: a timed capture's region, a triggered
    // capture's release point. The bookkeeping is clipped to it as it is planned.
    TimedHold mTimedHold;
    // A timed capture's (a triggered one's is the ledger's, the same measure), a stream per channel
    // of mChannels: the hand-fed and the instrument's streams alike take turns in pieces.
    StreamLag mStreamLag;
    // A triggered capture's release point (TriggeredReleasePoint): what lies before it goes.
    std::optional<Graph::GraphTime> mReleasePoint;
    std::optional<Graph::GraphTime> mLatestChunkEnd;  // the latest end of an analog chunk taken in
    // A triggered capture's triggers: the whole waveforms of the analog channels (lists in the
    // order of mChannels) and what was decided of them; and what it let go, for the notes.
    std::optional<TriggerLedger> mTriggerLedger;
    std::optional<LetGoAccount> mLetGo;
    // The spans of the triggers found lost since the processing thread last took them.
    std::vector<Graph::GraphInterval> mLostTriggers;
    std::optional<std::string> mDeviceError;
    // With it: its time (data that begins at or after it is not taken in), when its drain ends,
    // whether the end was logged, the channels whose data since reached past it (kind, port,
    // number), and the newest end of any data that came since, taken in or not.
    Graph::GraphTime mDeviceErrorAt;
    std::chrono::steady_clock::time_point mDrainEnd;
    bool mDrainEndLogged = false;
    using ChannelKey = std::tuple<RecordedChannel::Kind, int32_t, int32_t>;
    std::set<ChannelKey> mPassedTheError;
    std::optional<Graph::GraphTime> mDrainReach;
    // How far behind the newest data each channel stood when the error came, in seconds (one that
    // had delivered nothing: from the recording's first data); none for data yet to come.
    std::map<ChannelKey, double> mBehindAtTheError;
    // Under mMutex: how far behind the newest data each channel stands now (BehindAtTheError).
    std::map<ChannelKey, double> BehindTheNewest() const;
    // The lag budget (KeepLagWithinBudget), in bytes, and, under mMutex: the plans' generation,
    // one more each time streams are no longer waited for (what the processing thread held before
    // it carried out such a plan says nothing of what is held now); what its storage held as it
    // last said; and the streams no longer waited for, for the notes.
    uint64_t mLagBudget = 0;  // mBudget.mTotal
    MemoryBudget mBudget;
    IntakeQueue mQueue;  // the bytes of mWorkQueue and of the batch being stored
    std::function<uint64_t()> mDecodeBacklog;
    double mReadsWaited = 0.0;
    bool mQueueWaitNoted = false;
    size_t mWaitingForRoom = 0;  // under mMutex
    uint64_t mPlanGeneration = 0;
    std::optional<StorageHeld> mStorageHeld;
    struct LagLetGo
    {
        std::vector<std::string> mNames;
        double mBehindSeconds = 0.0;            // the furthest behind the newest data
        uint64_t mHeldBytes = 0;                // what the capture held then
        std::optional<double> mBytesPerSecond;  // what holding a second of the data took
    };
    std::vector<LagLetGo> mLagsLetGo;

    // Written by the processing thread, read after it was joined (the notes and the trim:
    // by the caller's thread once it was). By channel: the held stretch it set aside, and where
    // its live collection was last released.
    std::vector<std::optional<Graph::GraphInterval>> mHeldAside;
    std::vector<std::optional<Graph::GraphTime>> mReleasedTo;
    // The most the recording was held back for the streams' lag, and the most data and messages
    // that waited for the processing thread (in the data's time: what came in while it stored the
    // batch before).
    struct HowFarBehind
    {
        double mAllowance = 0.0;
        double mSeconds = 0.0;
        uint64_t mMessages = 0;
        std::optional<Graph::GraphTime> mReachAtSwap;
    };
    HowFarBehind mBehind;
    bool mBehindLogged = false;
    uint64_t mRefusedItems = 0;
    uint64_t mRefusedChunks = 0;
    bool mIncompleteNoted = false;
    bool mLossesNoted = false;
    std::vector<std::string> mNotes;
    // What the files hold: set whole by the trim's account, then by the export, never edited.
    std::vector<std::string> mFileNotes;
    RecordingTrim mTrim;  // refers to mOptions, mChannels and mNotes
    RecordingAccount mAccount;
    std::optional<std::string> mExportError;
    // Last: joined before the members above go.
    std::thread mProcessDataThread;
};

}  // namespace Zelkor
