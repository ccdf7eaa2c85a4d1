#include "kez/recorder/DataRecorderChannels.h"

#include "digital/ByteArray.h"
#include "digital/Rle.h"
#include "digital_data/RunScan.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

int64_t SampleNumberAt(const Graph::SamplingConfiguration& sampling, const GraphTime& t)
{
    return std::llround(t.GetDifferenceSeconds(sampling.mStartTime) * sampling.mSampleRate);
}

Graph::DigitalData LowRun(int64_t count)
{
    std::array<uint8_t, Digital::kMaxRunBytes> bytes{};
    int64_t position = 0;
    Digital::AppendRle(bytes.data(), position, count);
    return Graph::DigitalData(Digital::DigitalSequence(
        Digital::CopyToByteArray(bytes.data(), static_cast<uint64_t>(position)), Digital::BitState::Low));
}

int64_t RestartSkippedSamples(const GraphTime& dataEnd, const GraphTime& restartZero, double sampleRate)
{
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate))
        return 0;
    // Kept within what a sample count can hold: a restart that far off is a gap all the same.
    constexpr double kMost = 4.0e18;
    const double samples = restartZero.GetDifferenceSeconds(dataEnd) * sampleRate;
    return std::llround(std::clamp(samples, -kMost, kMost));
}

std::optional<RestartGap> AppendGapToCollection(Graph::DigitalDataCollection2& collection,
                                                const Graph::SamplingConfiguration& restart)
{
    const Graph::SamplingConfiguration& stored = collection.GetSamplingConfiguration();
    GraphTime storedEnd;
    int64_t storedEndSample = 0;
    {
        const auto reader = collection.GetReader();
        storedEnd = reader.GetGraphInterval().mEnd;
        storedEndSample = reader.GetSampleInterval().mEnd;
    }
    const int64_t skipped = RestartSkippedSamples(storedEnd, restart.mStartTime, stored.mSampleRate);
    ZLOG_INFO(Loggers::graph, "New sampling config received, new first sample: {}, samples skipped: {}",
              storedEndSample + skipped, skipped);
    if (skipped <= 0)
        return std::nullopt;
    collection.GetWriter().PushBack(LowRun(skipped));
    return RestartGap{{storedEnd, restart.mStartTime}, stored.mSampleRate};
}

void AdvanceCollectedInterval(Graph::GraphInterval& interval, const KezDigitalMessage& element)
{
    AdvanceCollectedInterval(interval, element, element.mData ? element.mData->GetSampleCount() : 0);
}

void AdvanceCollectedInterval(Graph::GraphInterval& interval, const KezDigitalMessage& element, int64_t count)
{
    const GraphTime& sampleZero = element.mSamplingConfiguration.mStartTime;
    if (interval.mBegin == interval.mEnd)
        interval.mBegin = interval.mEnd = sampleZero;
    else if (element.mIsStart &&
             RestartLeavesGap(interval.mEnd, sampleZero, element.mSamplingConfiguration.mSampleRate))
        interval.mEnd = sampleZero;
    if (count > 0 && element.mSamplingConfiguration.mSampleRate > 0)
        interval.mEnd += GraphTime::FractionalMilliseconds(static_cast<double>(count) /
                                                           element.mSamplingConfiguration.mSampleRate * 1000.0);
}

void AdvanceCollectedRuns(RecordedRuns& runs, const KezDigitalMessage& element)
{
    AdvanceCollectedRuns(runs, element, element.mData ? element.mData->GetSampleCount() : 0);
}

void AdvanceCollectedRuns(RecordedRuns& runs, const KezDigitalMessage& element, int64_t count)
{
    const Graph::SamplingConfiguration& sampling = element.mSamplingConfiguration;
    const GraphTime& sampleZero = sampling.mStartTime;
    if (runs.empty() || (element.mIsStart && RestartLeavesGap(runs.back().mEnd, sampleZero, sampling.mSampleRate)))
        StartRun(runs, {sampleZero, sampleZero});
    if (count > 0 && sampling.mSampleRate > 0)
        runs.back().mEnd +=
            GraphTime::FractionalMilliseconds(static_cast<double>(count) / sampling.mSampleRate * 1000.0);
}

bool DigitalLoss::Placeable(const KezDigitalMessage& element)
{
    if (element.mIsStart)
        mPlaceLost = false;
    if (!mPlaceLost)
        return true;
    ++mUnplaced;
    // Its samples say how far the stream has come, though not where: one that cannot be
    // counted adds nothing.
    const double rate = element.mSamplingConfiguration.mSampleRate;
    if (element.mData && rate > 0)
        if (const Graph::RunScan scan =
                Graph::ScanRuns(element.mData->GetSequence().GetRuns(), Digital::LiteralBytes::Allowed);
            scan.mSound)
            mUnplacedSeconds += static_cast<double>(scan.mSamples) / rate;
    return false;
}

void DigitalLoss::Undecodable(const KezDigitalMessage& element, const std::optional<GraphTime>& collectedEnd)
{
    ++mUndecodable;
    if (!mFirstAt)
        mFirstAt = element.mIsStart || !collectedEnd ? element.mSamplingConfiguration.mStartTime : *collectedEnd;
    mPlaceLost = true;
    mUnplacedSeconds = 0.0;
}

bool FollowsOn(const std::optional<LastWaveformChunk>& last, const Graph::RawWaveformData& chunk)
{
    if (chunk.mTotalChunksInWaveform == 0 || chunk.mWaveformChunkIndex >= chunk.mTotalChunksInWaveform)
        return false;
    if (!last)
        return true;
    if (!(last->mEnd <= chunk.GetGraphInterval().mBegin))
        return false;
    return chunk.mWaveformId == last->mWaveformId
               ? chunk.mWaveformChunkIndex == last->mChunkIndex + 1
               : chunk.mWaveformId > last->mWaveformId && chunk.mWaveformChunkIndex == 0;
}

bool ContinuesWithoutGap(const std::optional<LastWaveformChunk>& last, const Graph::RawWaveformData& chunk)
{
    if (!last || !FollowsOn(last, chunk))
        return false;
    if (chunk.mWaveformId == last->mWaveformId)
        return true;
    const double halfSample = chunk.mSampleRate > 0 ? 0.5 / chunk.mSampleRate : 0.0;
    return last->mChunkIndex + 1 == last->mTotalChunks &&
           chunk.GetGraphInterval().mBegin.GetDifferenceSeconds(last->mEnd) <= halfSample;
}

LastWaveformChunk LastChunkOf(const Graph::RawWaveformData& chunk)
{
    return {chunk.mWaveformId, chunk.mWaveformChunkIndex, chunk.mTotalChunksInWaveform, chunk.GetGraphInterval().mEnd};
}

WaveformChain::Step WaveformChain::Advance(const Graph::RawWaveformData& chunk)
{
    Step step;
    step.mFollowsOn = FollowsOn(mLast, chunk);
    if (!step.mFollowsOn)
    {
        // The chunks of the waveform in progress stop here: it cannot be whole.
        step.mAbandonsWaveform = mWaveformBegin.has_value();
        mWaveformBegin.reset();
        return step;
    }
    step.mContinuesWithoutGap = ContinuesWithoutGap(mLast, chunk);
    mLast = LastChunkOf(chunk);
    const Graph::GraphInterval interval = chunk.GetGraphInterval();
    if (chunk.mWaveformChunkIndex == 0)
    {
        // A new waveform before the last one's final chunk: that one was cut short.
        step.mAbandonsWaveform = mWaveformBegin.has_value();
        mWaveformBegin = interval.mBegin;
    }
    step.mInWholeChain = mWaveformBegin.has_value();
    if (step.mInWholeChain && chunk.mWaveformChunkIndex + 1 == chunk.mTotalChunksInWaveform)
    {
        step.mCompletedWaveform = Graph::GraphInterval{*mWaveformBegin, interval.mEnd};
        mWaveformBegin.reset();
    }
    return step;
}

namespace {

// The allocator's own bytes beside each allocation, and what one of `bytes` takes in all: glibc's
// malloc keeps a header of 8 bytes and hands out multiples of 16, at least 32.
constexpr uint64_t kAllocationBytes = 16;
constexpr uint64_t HeapBytes(uint64_t bytes) { return std::max<uint64_t>(32, (bytes + 8 + 15) / 16 * 16); }
// A std::make_shared vector's block: its control block and the vector.
constexpr uint64_t kSharedVectorBytes = 16 + sizeof(std::vector<uint8_t>);

}  // namespace

Graph::RawWaveformData OwnedCopy(const Graph::RawWaveformData& chunk)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(chunk.mData.Size());
    if (!bytes->empty())
        chunk.mData.Copy(bytes->data(), 0, bytes->size());
    Graph::RawWaveformData copy = chunk;
    copy.mData = SharedSpanList();
    const ByteSpan span(bytes->data(), bytes->size());
    copy.mData.PushBack(span, std::move(bytes));
    return copy;
}

namespace {

// A stored chunk as the collection takes it in: its samples, without the device's statistics
// (the collection computes them again).
Graph::RawWaveformData RawCopy(const Graph::PackedWaveformData& chunk, int32_t channel)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(chunk.mSamples.size_bytes());
    if (!bytes->empty())
        std::memcpy(bytes->data(), chunk.mSamples.data(), bytes->size());
    Graph::RawWaveformData raw;
    const ByteSpan span(bytes->data(), bytes->size());
    raw.mData.PushBack(span, std::move(bytes));
    raw.mChannel = static_cast<uint8_t>(channel);
    raw.mWaveformId = chunk.mWaveformId;
    raw.mRequestId = chunk.mRequestId;
    raw.mWaveformChunkIndex = chunk.mWaveformChunkIndex;
    raw.mTotalChunksInWaveform = chunk.mTotalChunksInWaveform;
    raw.mSampleInterval = chunk.mSampleInterval;
    raw.mCodePair = chunk.mCodePair;
    raw.mTransform = chunk.mTransform;
    raw.mTriggerSample = chunk.mTriggerSample;
    raw.mTriggerFraction = chunk.mTriggerFraction;
    raw.mTriggered = chunk.mTriggered;
    raw.mSampleRate = chunk.mSampleRate;
    raw.mStartTime = chunk.mStartTime;
    raw.mConfigurationId = chunk.mConfigurationId;
    return raw;
}

// Steps 2 and 3 of storing a digital element: the first element gives the collection its
// sampling configuration; a later restart is bridged. Returns true for a restart.
bool PrepareDigitalCollection(Graph::DigitalDataCollection2& collection, const KezDigitalMessage& element)
{
    if (!collection.IsReady())
    {
        collection.SetSamplingConfiguration(element.mSamplingConfiguration);
        collection.JoinChunksUpTo(kJoinedDigitalBlockBytes);
        return false;
    }
    return element.mIsStart;
}

void PushDigital(Graph::DigitalDataCollection2& collection, const KezDigitalMessage& element)
{
    if (element.mData)
        collection.GetWriter().PushBack(*element.mData);
}

}  // namespace

void LogicAnalyzerPortRecorder::ProcessData(const KezDigitalMessage& element)
{
    Graph::DigitalDataCollection2& collection = mCollections.at(element.mChannel);
    if (PrepareDigitalCollection(collection, element))
    {
        const GraphTime sampleZero = element.mSamplingConfiguration.mStartTime;
        const Graph::GraphInterval stored = collection.GetReader().GetGraphInterval();
        ZLOG_WARN(Loggers::main,
                  "Got reset packet for la channel {}, ID {}. missed {} seconds from {} to {}. collection start:  {}",
                  element.mChannel, element.mId, sampleZero.GetDifferenceSeconds(stored.mEnd), stored.mEnd, sampleZero,
                  stored.mBegin);
        if (std::optional<RestartGap> gap = AppendGapToCollection(collection, element.mSamplingConfiguration))
            mGaps[element.mChannel].push_back(*gap);
    }
    PushDigital(collection, element);
}

void DerivedDigitalRecorder::ProcessData(const KezDigitalMessage& element)
{
    if (PrepareDigitalCollection(mCollection, element))
    {
        const GraphTime sampleZero = element.mSamplingConfiguration.mStartTime;
        const Graph::GraphInterval stored = mCollection.GetReader().GetGraphInterval();
        ZLOG_WARN(Loggers::main,
                  "Got reset packet for derived channel {}. missed {} seconds from {} to {}. last ID: {}; new ID: {}",
                  mSettings.mChannel, sampleZero.GetDifferenceSeconds(stored.mEnd), stored.mEnd, sampleZero,
                  mLastConfigurationId, element.mId);
        if (std::optional<RestartGap> gap = AppendGapToCollection(mCollection, element.mSamplingConfiguration))
            mGaps.push_back(*gap);
    }
    mLastConfigurationId = element.mId;
    PushDigital(mCollection, element);
}

int32_t AnalogRecorder::Channel() const
{
    return std::visit([](const auto& settings) { return settings.mChannel; }, mSettings);
}

GraphTime WaveformEndBound(const Graph::RawWaveformData& chunk)
{
    const Graph::GraphInterval interval = chunk.GetGraphInterval();
    if (chunk.mWaveformChunkIndex + 1 >= chunk.mTotalChunksInWaveform)
        return interval.mEnd;
    const double chunks = static_cast<double>(chunk.mTotalChunksInWaveform - chunk.mWaveformChunkIndex);
    return interval.mBegin + interval.mEnd.GetDifferenceSeconds(interval.mBegin) * chunks;
}

bool StoreVerdict::Lost(const GraphInterval& waveform) const
{
    if (!mLost)
        return false;
    const auto lost = std::partition_point(mLost->begin(), mLost->end(),
                                           [&](const GraphInterval& span) { return !(span.mEnd > waveform.mBegin); });
    return lost != mLost->end() && SameTrigger(*lost, waveform);
}

std::unique_ptr<Graph::WaveformDataCollection> AnalogRecorder::ChunksAfter(const GraphInterval& span)
{
    auto after = std::make_unique<Graph::WaveformDataCollection>();
    auto reader = mCollection->GetReader();
    auto writer = after->GetWriter();
    // A chunk across the span's end goes on in both: the new collection goes on from it.
    auto chunk = reader.Begin();
    while (!(chunk == reader.End()) && !(chunk->GetGraphInterval().mEnd > span.mEnd))
        ++chunk;
    for (; !(chunk == reader.End()); ++chunk)
        writer.PushBack(RawCopy(*chunk, Channel()));
    return after;
}

void AnalogRecorder::SetAside(const GraphInterval& span, std::unique_ptr<Graph::WaveformDataCollection> after)
{
    std::unique_ptr<Graph::WaveformDataCollection> held = std::move(mCollection);
    mCollection = std::move(after);
    held->ReleaseBeforeThisTime(span.mBegin);
    held->ReleaseAfterThisTime(span.mEnd);
    mHeldCopy = std::move(held);
}

uint64_t AnalogRecorder::ProcessData(const Graph::VectorRawWaveformData& message, const StoreVerdict& verdict)
{
    const int32_t channel = Channel();
    uint64_t refused = 0;
    auto writer = mCollection->GetWriter();
    for (const Graph::RawWaveformData& chunk : message.mChunks)
    {
        if (chunk.mChannel != channel)
            continue;
        const WaveformChain::Step step = mStoredChain.Advance(chunk);
        if (step.mAbandonsWaveform && mWholeWaveformsOnly)
        {
            // Known to be partial: its chunks are dropped at once.
            mPending.clear();
            mPendingOwned = 0;
            ++mIncompleteWaveforms;
        }
        if (!step.mFollowsOn)
        {
            ++refused;
            // One occurrence per waveform (the rest of its chunks follow it out), logged once, then
            // at most once a second with the count; the recording's notes give the chunks in all.
            if (mLastRefusedWaveform != chunk.mWaveformId)
                if (const std::optional<uint64_t> repeats = mRefusedLog.Occur())
                    ZLOG_ERROR(Loggers::main,
                               "analog channel {}: waveform {} chunk {} of {} does not follow the stored data; left "
                               "out with the rest of its waveform{}",
                               channel, chunk.mWaveformId, chunk.mWaveformChunkIndex, chunk.mTotalChunksInWaveform,
                               RepeatSuffix(*repeats));
            mLastRefusedWaveform = chunk.mWaveformId;
            continue;
        }
        if (mJudgedWaveform != chunk.mWaveformId)
        {
            mJudgedWaveform = chunk.mWaveformId;
            mPassedOver = (verdict.mReleasePoint && WaveformEndBound(chunk) <= *verdict.mReleasePoint) ||
                          (verdict.mSkip && chunk.mWaveformChunkIndex == 0 &&
                           !(chunk.GetGraphInterval().mBegin < verdict.mSkip->mBegin) &&
                           WaveformEndBound(chunk) <= verdict.mSkip->mEnd);
        }
        if (mPassedOver)
            continue;
        Graph::RawWaveformData stored = chunk;
        stored.mRequestId = 0;
        if (!mWholeWaveformsOnly)
        {
            writer.PushBack(stored);
            continue;
        }
        if (!step.mInWholeChain)
            continue;
        mPending.push_back(std::move(stored));
        if (step.mCompletedWaveform)
            Complete(*step.mCompletedWaveform, writer, verdict);
    }
    Settle(writer, verdict);
    // What waits for the rest of its waveform must not hold the message's bytes.
    for (; mPendingOwned < mPending.size(); ++mPendingOwned)
        mPending[mPendingOwned] = OwnedCopy(mPending[mPendingOwned]);
    return refused;
}

void AnalogRecorder::Complete(const GraphInterval& span, Graph::WaveformDataCollection::Writer& writer,
                              const StoreVerdict& verdict)
{
    // Emptied first: a chunk the collection refuses takes its waveform out with it.
    std::vector<Graph::RawWaveformData> chunks = std::exchange(mPending, {});
    const size_t owned = std::exchange(mPendingOwned, 0);
    Settle(writer, verdict);
    // A trigger may be found lost before its waveform is decided: its span is in this verdict
    // only.
    if (verdict.Lost(span))
        return;
    if (mHeld.empty() && verdict.Decided(span))
    {
        Store(span, chunks, writer, verdict);
        return;
    }
    // What it takes on the heap (measured: small chunks by the hundred thousand, where the
    // allocator's share is a fifth of their bytes): each chunk's bytes in an allocation of their
    // own, with its shared control block (OwnedCopy), the chunk records as the vector holds them,
    // and the waveform's entry.
    chunks.shrink_to_fit();
    uint64_t bytes = sizeof(HeldWaveform) + chunks.capacity() * sizeof(Graph::RawWaveformData) + kAllocationBytes;
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        if (i >= owned)
            chunks[i] = OwnedCopy(chunks[i]);
        bytes += HeapBytes(chunks[i].mData.Size()) + HeapBytes(kSharedVectorBytes);
    }
    mHeld.push_back({span, std::move(chunks), false, bytes});
    mWaitingBytes += bytes;
}

void AnalogRecorder::Settle(const StoreVerdict& verdict)
{
    if (mHeld.empty())
        return;
    MarkLost(verdict);
    auto writer = mCollection->GetWriter();
    Settle(writer, verdict);
}

std::vector<GraphInterval> AnalogRecorder::WaitingWaveforms() const
{
    std::vector<GraphInterval> waiting;
    for (const HeldWaveform& waveform : mHeld)
        if (!waveform.mLost)
            waiting.push_back(waveform.mSpan);
    return waiting;
}

void AnalogRecorder::MarkLost(const StoreVerdict& verdict)
{
    if (!verdict.mLost)
        return;
    // Both lists are in time order: each lost trigger is looked up among the held waveforms past
    // where the one before it was, so that the step costs what the batch lost, not what is held.
    auto from = mHeld.begin();
    for (const GraphInterval& lost : *verdict.mLost)
    {
        from = std::partition_point(from, mHeld.end(),
                                    [&](const HeldWaveform& waveform) { return !(waveform.mSpan.mEnd > lost.mBegin); });
        for (auto waveform = from; waveform != mHeld.end() && waveform->mSpan.mBegin < lost.mEnd; ++waveform)
            if (verdict.Lost(waveform->mSpan))
            {
                waveform->mLost = true;
                waveform->mChunks = {};
                mWaitingBytes -= std::exchange(waveform->mBytes, 0);
            }
    }
}

void AnalogRecorder::Settle(Graph::WaveformDataCollection::Writer& writer, const StoreVerdict& verdict)
{
    // Only the front is looked at: the decided ones are a prefix of what is held (in time order),
    // and one found lost in this batch is either decided and refused by Store, or marked once the
    // batch is through (MarkLost) and dropped when it comes to the front.
    while (!mHeld.empty() && (mHeld.front().mLost || verdict.Decided(mHeld.front().mSpan)))
    {
        const HeldWaveform waveform = std::move(mHeld.front());
        mHeld.pop_front();
        mWaitingBytes -= waveform.mBytes;
        if (!waveform.mLost)
            Store(waveform.mSpan, waveform.mChunks, writer, verdict);
    }
}

void AnalogRecorder::Store(const GraphInterval& span, const std::vector<Graph::RawWaveformData>& chunks,
                           Graph::WaveformDataCollection::Writer& writer, const StoreVerdict& verdict)
{
    const bool skipped = verdict.mSkip && !(span.mBegin < verdict.mSkip->mBegin) && !(verdict.mSkip->mEnd < span.mEnd);
    if ((verdict.mReleasePoint && !(span.mEnd > *verdict.mReleasePoint)) || skipped || verdict.Lost(span))
        return;
    for (const Graph::RawWaveformData& chunk : chunks)
        writer.PushBack(chunk);
}

}  // namespace Zelkor
