#pragma once
// The three kinds of channel recorder a DataRecorder keeps, and how each stores the
// messages of its channel:
//
// - LogicAnalyzerPortRecorder: the enabled channels of one smart-cable port, each with its
//   own collection, collected interval and latest restart time.
// - DerivedDigitalRecorder: one digital channel that the oscilloscope derives from an
//   analog input by two thresholds.
// - AnalogRecorder: the waveform chunks of one oscilloscope input; in a triggered capture
//   its whole waveforms only (WaveformChain follows which ones are whole).
//
// The collected intervals and counters are the intake's bookkeeping (DataRecorderSession
// guards them with its mutex); the collections are written only by the session's
// processing thread through ProcessData, and read by others only after that thread has ended
// (or, for tests, while it waits for work: DataRecorderSession::HoldingOnceStored).
//
// A restarted digital stream may leave a hole in its data: whether it does is one rule
// (RestartSkippedSamples), which the intake's runs and collected interval, the store and the
// trim all ask. ProcessData bridges a hole with a low run (AppendGapToCollection) and notes it
// (RestartGap), which the trim checks against the span it keeps; a restart that leaves none
// goes on where the data ended, in the store and in the intake's bookkeeping alike.
//
// Beside the collected interval (first to last data, holes and all) the intake keeps each
// channel's gap-free runs (RecordedRuns): a timed recording is complete only when one run
// of every channel covers its duration, and a short one reports what its runs hold.

#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordedRuns.h"
#include "kez/recorder/TriggerRule.h"
#include "kez_device/instruments/KezLogicAnalyzerInstrument.h"
#include "kez_device/instruments/KezOscilloscopeInstrument.h"
#include "kez_device/models/KezDigitalMessage.h"

#include "digital_data/DigitalDataCollection2.h"
#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "waveform_data/RawWaveformData.h"
#include "waveform_data/WaveformDataCollection.h"
#include "zelkor_base/RegistrationHandle.h"
#include "zelkor_base/RepeatLimiter.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace Zelkor {

// The run bytes up to which a digital collection of the recording joins chunks into one block:
// packets come in any size, down to a run or two, and joined they cost their run bytes and not
// a block each.
inline constexpr uint64_t kJoinedDigitalBlockBytes = 65536;

// The packets of a digital stream carry no position of their own: each follows the one
// before it, and only a restart says where it begins. A packet whose runs cannot be decoded
// has no known length, so the packets after it have no known place until the stream
// restarts: the intake leaves them out too, and the channel's data breaks off where the
// undecodable one began (the gap that the completion and the trim then see).
struct DigitalLoss
{
    uint64_t mUndecodable = 0;                 // packets whose runs could not be decoded
    uint64_t mUnplaced = 0;                    // packets after one of them, before the stream restarted
    bool mPlaceLost = false;                   // from an undecodable packet to the next restart
    std::optional<Graph::GraphTime> mFirstAt;  // where the data broke off the first time
    // Since the place was last lost: the seconds of data the unplaced packets that could be
    // counted carried. The stream has come at least this far past where its data broke off.
    double mUnplacedSeconds = 0.0;

    // Whether `element` may be taken in: false for one after an undecodable packet of its
    // stream until the stream restarts (counted).
    bool Placeable(const KezDigitalMessage& element);
    // Notes an undecodable element; `collectedEnd` is where the channel's data ends.
    void Undecodable(const KezDigitalMessage& element, const std::optional<Graph::GraphTime>& collectedEnd);
};

// The one rule for a restarted digital stream: the samples it skipped, from where its data
// ended (`dataEnd`) to the restart's sample 0 (`restartZero`), at the stream's `sampleRate`,
// to the nearest sample. Positive: the restart leaves a gap of that many samples, which the
// store bridges with a low run and the recording must not keep as data. Zero or less: it
// leaves none, whether it begins where the data ended (within half a sample) or back over
// what the stream sent; its samples follow on from where the data ended, where the store
// appends them (a collection only grows at its end) and the intake counts them. Without a
// rate nothing can be counted: 0.
int64_t RestartSkippedSamples(const Graph::GraphTime& dataEnd, const Graph::GraphTime& restartZero, double sampleRate);
inline bool RestartLeavesGap(const Graph::GraphTime& dataEnd, const Graph::GraphTime& restartZero, double sampleRate)
{
    return RestartSkippedSamples(dataEnd, restartZero, sampleRate) > 0;
}

// A hole a restart left in a digital channel's stored data: from where the data ended to the
// restart's sample 0 (bridged by a low run), at the stream's sample rate.
struct RestartGap
{
    Graph::GraphInterval mHole;
    double mSampleRate = 0.0;

    bool operator==(const RestartGap&) const = default;
};

struct LogicAnalyzerPortRecorder
{
    std::map<int32_t, Graph::GraphInterval> mCollectedIntervals;
    std::map<int32_t, RecordedRuns> mCollectedRuns;
    std::map<int32_t, std::vector<Graph::GraphTime>> mRunsCutAt;  // RecordedChannel::RunCutAt
    std::map<int32_t, Graph::DigitalDataCollection2> mCollections;
    std::vector<Graph::RegistrationHandle> mRegistrations;
    std::shared_ptr<KezLogicAnalyzerInstrument> mInstrument;
    std::map<int32_t, LogicAnalyzerChannel> mChannelSettings;
    // The holes each channel's restarts left, in the order they came: a handful in a capture,
    // one per restart that skipped samples (RestartLeavesGap).
    std::map<int32_t, std::vector<RestartGap>> mGaps;
    std::optional<uint64_t> mExpectedConfigurationId;
    std::map<int32_t, DigitalLoss> mLosses;  // the intake's, per channel
    // A timed capture's held stretch copied out of mCollections, by channel, and whether the
    // trim and the export read those copies (AnalogRecorder::mHeldCopy).
    std::map<int32_t, std::unique_ptr<Graph::DigitalDataCollection2>> mHeldCopies;
    bool mWritesHeldCopy = false;

    // Stores one element. A channel without a collection throws std::out_of_range; a chunk
    // the collection refuses throws what the collection throws (nothing is stored then).
    void ProcessData(const KezDigitalMessage& element);
};

struct DerivedDigitalRecorder
{
    Graph::GraphInterval mCollectedInterval;
    RecordedRuns mCollectedRuns;
    std::vector<Graph::GraphTime> mRunsCutAt;  // RecordedChannel::RunCutAt
    Graph::DigitalDataCollection2 mCollection;
    Graph::RegistrationHandle mRegistration;
    std::shared_ptr<KezOscilloscopeInstrument> mInstrument;
    DerivedDigitalChannel mSettings;
    uint64_t mLastConfigurationId = 0;
    std::vector<RestartGap> mGaps;  // as LogicAnalyzerPortRecorder::mGaps
    DigitalLoss mLoss;              // the intake's
    // As LogicAnalyzerPortRecorder::mHeldCopies.
    std::unique_ptr<Graph::DigitalDataCollection2> mHeldCopy;
    bool mWritesHeldCopy = false;

    void ProcessData(const KezDigitalMessage& element);
};

// Where a channel's accepted waveform chunks stand: the last one that followed on.
struct LastWaveformChunk
{
    uint64_t mWaveformId = 0;
    uint64_t mChunkIndex = 0;
    uint64_t mTotalChunks = 0;
    Graph::GraphTime mEnd;
};

// Whether `chunk` may follow `last` in a waveform collection: a valid index, no earlier
// than the last chunk's end, and either the next chunk of the same waveform or the first
// chunk of a later one.
bool FollowsOn(const std::optional<LastWaveformChunk>& last, const Graph::RawWaveformData& chunk);
// Whether such a chunk also continues the last one's data without a gap: the next chunk of
// the same waveform, or the first chunk of a waveform that begins where the last, whole
// waveform ended (within half a sample).
bool ContinuesWithoutGap(const std::optional<LastWaveformChunk>& last, const Graph::RawWaveformData& chunk);
LastWaveformChunk LastChunkOf(const Graph::RawWaveformData& chunk);

// Where one channel's chunks stand: the last one that followed on, and the waveform in
// progress while it can still become whole (every chunk from its first on followed on). The
// intake and the processing thread each keep one and feed it the same chunks in the same
// order, so they take the same decisions.
class WaveformChain
{
public:
    struct Step
    {
        bool mFollowsOn = false;            // FollowsOn: the collection can take it
        bool mContinuesWithoutGap = false;  // ContinuesWithoutGap
        bool mInWholeChain = false;         // it belongs to a waveform that can still be whole
        bool mAbandonsWaveform = false;     // the waveform in progress can no longer be whole
        // Set on the last chunk of a whole waveform: the waveform's interval.
        std::optional<Graph::GraphInterval> mCompletedWaveform;
    };

    Step Advance(const Graph::RawWaveformData& chunk);
    // The begin of the waveform in progress while it can still become whole.
    const std::optional<Graph::GraphTime>& WaveformInProgress() const { return mWaveformBegin; }

private:
    std::optional<LastWaveformChunk> mLast;
    std::optional<Graph::GraphTime> mWaveformBegin;
};

// What the processing thread knows of the triggers when it stores a batch. The intake decides
// a trigger once every channel's chunks of it have come (Common or lost), and a triggered
// capture's whole waveforms wait for that: those of a lost trigger are never stored. The
// default stores every waveform at once.
struct StoreVerdict
{
    // Waveforms that end at or before it are not stored (they would be released at once): the
    // plan's release point (a timed capture's: where the region it holds begins).
    std::optional<Graph::GraphTime> mReleasePoint;
    // Waveforms that lie wholly inside it are not stored either: a timed capture's time between
    // the stretch it holds for its result and what could still complete it, or what comes after
    // the triggers that completed a triggered capture.
    std::optional<Graph::GraphInterval> mSkip;
    // The triggers that end at or before it are decided.
    std::optional<Graph::GraphTime> mDecidedUpTo;
    bool mAllDecided = true;  // the intake has stopped (or nothing waits for a verdict)
    // The spans of the triggers found lost since the last batch, in time order.
    const std::vector<Graph::GraphInterval>* mLost = nullptr;

    bool Decided(const Graph::GraphInterval& waveform) const
    {
        return mAllDecided || (mDecidedUpTo && !(*mDecidedUpTo < waveform.mEnd));
    }
    bool Lost(const Graph::GraphInterval& waveform) const;
};

// No earlier than the end of the chunk's waveform: the chunks before its last one are of
// one size, and the last one may be shorter.
Graph::GraphTime WaveformEndBound(const Graph::RawWaveformData& chunk);

// A copy of the chunk whose bytes no longer share the stream's read buffers, so that keeping
// it does not hold them.
Graph::RawWaveformData OwnedCopy(const Graph::RawWaveformData& chunk);

struct AnalogRecorder
{
    using Settings = std::variant<AnalogChannel, RawAnalogChannel>;

    // --- the intake's bookkeeping ---
    Graph::GraphInterval mCollectedInterval;
    RecordedRuns mCollectedRuns;
    std::vector<Graph::GraphTime> mRunsCutAt;  // RecordedChannel::RunCutAt
    WaveformChain mCollectedChain;             // as ProcessData decides
    int32_t mWaveformCount = 0;                // whole waveforms
    // The end of the latest whole waveform taken in: a timed capture's waveform is as long as its
    // duration, so a stretch that ends with it is closed (a triggered capture's whole waveforms
    // are the TriggerLedger's).
    std::optional<Graph::GraphTime> mLastWholeEnd;

    // The collection the processing thread stores into.
    std::unique_ptr<Graph::WaveformDataCollection> mCollection = std::make_unique<Graph::WaveformDataCollection>();
    // A timed capture's held stretch (DataRecorderSession::HeldStretch), set aside from
    // mCollection so that what lies between it and the latest data can go while the capture
    // waits; the trim writes it in place of mCollection when it is what the recording keeps.
    std::unique_ptr<Graph::WaveformDataCollection> mHeldCopy;
    bool mWritesHeldCopy = false;
    std::shared_ptr<KezOscilloscopeInstrument> mInstrument;
    Settings mSettings = AnalogChannel{0, 0.0, 0.0, ProbeAttenuation::Probe10x};
    // Its place among the analog channels, in channel order: its index in the trigger ledger
    // and the record of what was let go.
    size_t mList = 0;
    // A triggered capture stores whole waveforms only: a waveform's chunks are held back
    // until its last one came, and dropped as soon as it can no longer be whole.
    bool mWholeWaveformsOnly = false;

    int32_t Channel() const;
    // What the trim, the account and the export read: the held copy once the trim chose it,
    // mCollection otherwise.
    Graph::WaveformDataCollection& Stored() { return mWritesHeldCopy && mHeldCopy ? *mHeldCopy : *mCollection; }
    // Setting mCollection aside as the held copy of `span`, in two steps so that nothing
    // changes when the first throws: a new collection holding copies of the chunks after the
    // span; then mCollection becomes the new mHeldCopy (the one before goes), cut to the chunks
    // that meet the span (whole), and the new collection takes its place. Nothing of the span
    // is copied: it is as long as the capture, what follows it no longer than the lag.
    // Processing thread.
    std::unique_ptr<Graph::WaveformDataCollection> ChunksAfter(const Graph::GraphInterval& span);
    void SetAside(const Graph::GraphInterval& span, std::unique_ptr<Graph::WaveformDataCollection> after);
    // Stores the chunks of this recorder's channel. A chunk the collection would refuse by
    // assertion (FollowsOn false: out of time order, a chunk index that does not follow on,
    // an older waveform) is device data gone wrong: it is left out, counted, and logged (a
    // waveform once, then at most once a second with the count of waveforms); the rest of the waveform's chunks follow
    // it out until the next waveform begins. Returns the count of chunks left out. A waveform that ends at or before
    // verdict.mReleasePoint (it would be released at once) is not stored at all, whole or not:
    // a processing thread that fell behind catches up. With mWholeWaveformsOnly a whole
    // waveform waits until the verdict decides its trigger, and one of a lost trigger is not
    // stored; those waiting are stored in order (the ones whose trigger this batch found lost
    // go with the batch's Settle).
    uint64_t ProcessData(const Graph::VectorRawWaveformData& message, const StoreVerdict& verdict = {});
    // Once per batch, after its messages went through ProcessData with the same `verdict`: drops
    // the waiting whole waveforms of the batch's lost triggers, then stores (or leaves out) those
    // that `verdict` decides. Costs what it stores and drops, not what waits.
    void Settle(const StoreVerdict& verdict);
    // Waveforms left out because they could not be whole (mWholeWaveformsOnly).
    uint64_t IncompleteWaveforms() const { return mIncompleteWaveforms; }
    // The whole waveforms waiting for the verdict on their triggers, in time order (those found
    // lost have gone). Processing thread, or once it waits for work.
    std::vector<Graph::GraphInterval> WaitingWaveforms() const;
    // The bytes of their chunks (each chunk's own too), kept as they come and go. Processing thread.
    uint64_t WaitingBytes() const { return mWaitingBytes; }

private:
    struct HeldWaveform
    {
        Graph::GraphInterval mSpan;
        std::vector<Graph::RawWaveformData> mChunks;  // owned copies; none once lost
        bool mLost = false;                           // its trigger was found lost: dropped at the front
        uint64_t mBytes = 0;                          // of mChunks
    };
    void Complete(const Graph::GraphInterval& span, Graph::WaveformDataCollection::Writer& writer,
                  const StoreVerdict& verdict);
    // Stores the decided ones at the front (in time order) and drops the marked lost ones there.
    void Settle(Graph::WaveformDataCollection::Writer& writer, const StoreVerdict& verdict);
    // Marks the held waveforms of verdict.mLost lost and lets go of their chunks.
    void MarkLost(const StoreVerdict& verdict);
    void Store(const Graph::GraphInterval& span, const std::vector<Graph::RawWaveformData>& chunks,
               Graph::WaveformDataCollection::Writer& writer, const StoreVerdict& verdict);

    WaveformChain mStoredChain;
    std::optional<uint64_t> mLastRefusedWaveform;
    RepeatLimiter mRefusedLog;  // "... does not follow the stored data ..."
    // The waveform whose chunks were last judged against the release point, and whether they
    // are left out (a waveform is stored whole or not at all: the collection wants its chunks
    // to follow on).
    std::optional<uint64_t> mJudgedWaveform;
    bool mPassedOver = false;
    // The chunks of the waveform in progress (mWholeWaveformsOnly); those of the message
    // being processed still share its bytes until its end.
    std::vector<Graph::RawWaveformData> mPending;
    size_t mPendingOwned = 0;  // the first mPendingOwned of mPending are owned copies
    // Whole waveforms waiting for the verdict on their triggers, in time order.
    std::deque<HeldWaveform> mHeld;
    uint64_t mWaitingBytes = 0;  // WaitingBytes
    uint64_t mIncompleteWaveforms = 0;
};

// Bridges a restart: when it leaves a gap (RestartSkippedSamples, from the collection's stored
// end at its sample rate), appends to `collection` a low run from its stored end up to the
// first sample of the stream that `restart` describes, and returns the hole. The collection
// must have its sampling configuration. A restart that leaves no gap appends nothing (only
// logged): its data goes on from the stored end.
std::optional<RestartGap> AppendGapToCollection(Graph::DigitalDataCollection2& collection,
                                                const Graph::SamplingConfiguration& restart);

// The intake's step for one digital element: an untouched interval starts at the element's
// sample-0 time; a restart that leaves a gap (RestartLeavesGap) moves the end there, one that
// leaves none goes on from the end; the element's samples extend the end.
void AdvanceCollectedInterval(Graph::GraphInterval& interval, const KezDigitalMessage& element);
// The same with the element's sample count already known (the intake counts it once).
void AdvanceCollectedInterval(Graph::GraphInterval& interval, const KezDigitalMessage& element, int64_t count);
// The same step for the element's gap-free runs: a restart that leaves a gap starts a new run,
// one that leaves none continues the last run from its end.
void AdvanceCollectedRuns(RecordedRuns& runs, const KezDigitalMessage& element);
void AdvanceCollectedRuns(RecordedRuns& runs, const KezDigitalMessage& element, int64_t count);

// The sample number of time `t` in a collection of this sampling configuration.
int64_t SampleNumberAt(const Graph::SamplingConfiguration& sampling, const Graph::GraphTime& t);

// A low run of `count` samples (count >= 1) as one chunk.
Graph::DigitalData LowRun(int64_t count);

}  // namespace Zelkor
