// The intake of a recording session: the messages the instruments publish, judged and counted
// under mMutex and queued for the processing thread, and the completion test after each.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/Overloaded.h"

#include "digital_data/RunScan.h"
#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// Device data: an element whose runs cannot be decoded is left out here, before anything
// counts it, and the recording goes on. Its sample count, or nothing when it is left out.
// Runs alone are checked and counted in one pass; the message's lookup table, which the
// intake never uses, is built only for a message with literal bytes or one that fails (for
// the words of its problem).
std::optional<int64_t> DecodableSamples(const KezDigitalMessage& element, std::string_view source)
{
    if (!element.mData || element.mData->GetSequence().Empty())
        return 0;
    const Graph::RunScan scan = Graph::ScanRuns(element.mData->GetSequence().GetRuns(), Digital::LiteralBytes::Allowed);
    if (scan.mSound && !scan.mLiterals)
        return scan.mSamples;
    try
    {
        return element.mData->GetSampleCount();
    }
    catch (const std::exception& error)
    {
        ZLOG_ERROR(Loggers::main, "{} channel {}: undecodable digital data left out: {}", source, element.mChannel,
                   MessageOf(error));
        return std::nullopt;
    }
}

// Where an element's samples begin: at its stream's sample zero when it (re)starts the stream
// or the channel has none yet, else where the channel's data ended (AdvanceCollectedInterval).
GraphTime ElementBegin(const GraphInterval* collected, const KezDigitalMessage& element)
{
    if (element.mIsStart || !collected || collected->mBegin == collected->mEnd)
        return element.mSamplingConfiguration.mStartTime;
    return collected->mEnd;
}

}  // namespace

// --- intake ------------------------------------------------------------------------------

std::unique_lock<std::mutex> DataRecorderSession::LockForIntake()
{
    std::unique_lock lock(mMutex);
    // Room comes as the processing thread stores (Stored), or the intake ends; a thread that has
    // ended or not started yet stores nothing, and nothing is held back for it (before it starts,
    // the recorder still sets the instruments up on threads that may wait for this one).
    const auto mayGo = [this] {
        return mLooksPending == 0 && (mQueue.HasRoom() || mComplete || mProcessingEnded || !mProcessingStarted);
    };
    if (mayGo())
        return lock;
    const bool full = !mQueue.HasRoom();
    const auto started = std::chrono::steady_clock::now();
    mWaitingForRoom += full ? 1 : 0;
    mIntakeMayGo.wait(lock, mayGo);
    mWaitingForRoom -= full ? 1 : 0;
    if (full)
        mQueue.Waited(std::chrono::steady_clock::now() - started);
    return lock;
}

void DataRecorderSession::Queue(WorkItem item)
{
    // What the message holds on the host: its runs or its chunks' bytes (they share the read
    // buffers they were cut from) and its own record.
    uint64_t bytes = sizeof(WorkItem);
    if (item.mDigital)
        bytes += sizeof(KezDigitalMessage) +
                 (item.mDigital->mData ? item.mDigital->mData->GetSequence().GetRuns().size() : 0);
    if (item.mWaveforms)
        for (const Graph::RawWaveformData& chunk : item.mWaveforms->mChunks)
            bytes += sizeof(Graph::RawWaveformData) + chunk.mData.Size();
    item.mBytes = bytes;
    mQueue.Queued(bytes);
    mWorkQueue.push_back(std::move(item));
}

bool DataRecorderSession::IntakeClosed()
{
    if (mComplete)
        return true;
    if (!mDeviceError || std::chrono::steady_clock::now() < mDrainEnd)
        return false;
    if (!std::exchange(mDrainEndLogged, true))
        ZLOG_WARN(Loggers::main, "data still arriving {} ms after the device error is not taken in",
                  mTimings.mDeviceErrorDrain.count());
    return true;
}

bool DataRecorderSession::AfterDeviceError(GraphTime begin) const { return mDeviceError && begin >= mDeviceErrorAt; }

void DataRecorderSession::NoteDataUpTo(RecordedChannel::Kind kind, int32_t port, int32_t channel, GraphTime end)
{
    if (!mDeviceError)
        return;
    if (!mDrainReach || end > *mDrainReach)
        mDrainReach = end;
    if (end >= mDeviceErrorAt)
        mPassedTheError.emplace(kind, port, channel);
}

void DataRecorderSession::ExpectPortConfiguration(int32_t port, uint64_t id)
{
    std::lock_guard lock(mMutex);
    mLogicAnalyzerPortRecorders.at(port).mExpectedConfigurationId = id;
}

void DataRecorderSession::ExpectScopeConfiguration(uint64_t id)
{
    std::lock_guard lock(mMutex);
    mExpectedScopeConfigurationId = id;
}

void DataRecorderSession::OnLogicAnalyzerData(LogicAnalyzerPortRecorder& port,
                                              const std::shared_ptr<Graph::VectorKezDigitalMessage>& batch)
{
    {
        const std::unique_lock lock = LockForIntake();
        if (IntakeClosed() || !port.mExpectedConfigurationId || !batch)
            return;
        int32_t portNumber = 0;
        if (mDeviceError)
            for (const auto& [number, recorder] : mLogicAnalyzerPortRecorders)
                if (&recorder == &port)
                    portNumber = number;
        for (const KezDigitalMessage& element : batch->mMessages)
        {
            if (element.mId != *port.mExpectedConfigurationId)
                continue;
            if (mDeviceError)
            {
                const auto collected = port.mCollectedIntervals.find(element.mChannel);
                const GraphTime begin =
                    ElementBegin(collected == port.mCollectedIntervals.end() ? nullptr : &collected->second, element);
                NoteDataUpTo(RecordedChannel::Kind::SmartCable, portNumber, element.mChannel, begin);
                if (AfterDeviceError(begin))
                    continue;
            }
            DigitalLoss& loss = port.mLosses[element.mChannel];
            if (!loss.Placeable(element))
                continue;
            const std::optional<int64_t> samples = DecodableSamples(element, "logic analyzer");
            if (!samples)
            {
                const auto collected = port.mCollectedIntervals.find(element.mChannel);
                loss.Undecodable(element, collected == port.mCollectedIntervals.end()
                                              ? std::nullopt
                                              : std::optional<GraphTime>(collected->second.mEnd));
                continue;
            }
            GraphInterval& interval = port.mCollectedIntervals[element.mChannel];
            AdvanceCollectedInterval(interval, element, *samples);
            NoteDataUpTo(RecordedChannel::Kind::SmartCable, portNumber, element.mChannel, interval.mEnd);
            AdvanceCollectedRuns(port.mCollectedRuns[element.mChannel], element, *samples);
            Queue({std::make_shared<const KezDigitalMessage>(element), nullptr, &port});
        }
        AfterIntake();
    }
    mCondition.notify_one();
}

void DataRecorderSession::OnDerivedDigitalData(DerivedDigitalRecorder& recorder,
                                               const std::shared_ptr<Graph::VectorKezDigitalMessage>& batch)
{
    const std::unique_lock lock = LockForIntake();
    if (IntakeClosed() || !mExpectedScopeConfigurationId || !batch)
        return;
    for (const KezDigitalMessage& element : batch->mMessages)
    {
        if (element.mId != *mExpectedScopeConfigurationId || element.mChannel != recorder.mSettings.mChannel)
            continue;
        if (mDeviceError)
        {
            const GraphTime begin = ElementBegin(&recorder.mCollectedInterval, element);
            NoteDataUpTo(RecordedChannel::Kind::Derived, 0, element.mChannel, begin);
            if (AfterDeviceError(begin))
                continue;
        }
        if (!recorder.mLoss.Placeable(element))
            continue;
        const std::optional<int64_t> samples = DecodableSamples(element, "derived digital");
        if (!samples)
        {
            recorder.mLoss.Undecodable(element, HasLength(recorder.mCollectedInterval)
                                                    ? std::optional<GraphTime>(recorder.mCollectedInterval.mEnd)
                                                    : std::nullopt);
            continue;
        }
        AdvanceCollectedInterval(recorder.mCollectedInterval, element, *samples);
        NoteDataUpTo(RecordedChannel::Kind::Derived, 0, element.mChannel, recorder.mCollectedInterval.mEnd);
        AdvanceCollectedRuns(recorder.mCollectedRuns, element, *samples);
        Queue({std::make_shared<const KezDigitalMessage>(element), nullptr, recorder.mSettings.mChannel});
    }
    AfterIntake();
    mCondition.notify_one();
}

void DataRecorderSession::OnWaveformData(std::shared_ptr<Graph::VectorRawWaveformData> batch)
{
    const std::unique_lock lock = LockForIntake();
    if (IntakeClosed() || !mExpectedScopeConfigurationId || !batch)
        return;
    const uint64_t expected = *mExpectedScopeConfigurationId;
    if (mDeviceError)
        for (const Graph::RawWaveformData& chunk : batch->mChunks)
            if (chunk.mDeviceConfigurationId == expected)
                NoteDataUpTo(RecordedChannel::Kind::Analog, 0, chunk.mChannel, chunk.GetGraphInterval().mEnd);
    // Of another configuration, or begun after a device error.
    const auto foreign = [this, expected](const Graph::RawWaveformData& chunk) {
        return chunk.mDeviceConfigurationId != expected || AfterDeviceError(chunk.GetGraphInterval().mBegin);
    };
    if (std::any_of(batch->mChunks.begin(), batch->mChunks.end(), foreign))
    {
        // Other subscribers share the batch: the filtered one is a copy.
        auto filtered = std::make_shared<Graph::VectorRawWaveformData>();
        std::copy_if(batch->mChunks.begin(), batch->mChunks.end(), std::back_inserter(filtered->mChunks),
                     [&](const Graph::RawWaveformData& chunk) { return !foreign(chunk); });
        batch = std::move(filtered);
    }
    if (batch->mChunks.empty())
        return;
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        const Graph::RawWaveformData* first = nullptr;
        const Graph::RawWaveformData* last = nullptr;
        for (const Graph::RawWaveformData& chunk : batch->mChunks)
        {
            if (chunk.mChannel != channel)
                continue;
            if (!first)
                first = &chunk;
            last = &chunk;
            if (const GraphTime end = chunk.GetGraphInterval().mEnd; !mLatestChunkEnd || end > *mLatestChunkEnd)
                mLatestChunkEnd = end;
            if (mTriggerLedger)
                mTriggerLedger->TakeChunk(recorder.mList, chunk.GetGraphInterval());
            // What the collection will store (ProcessData decides the same way): a chunk that
            // does not follow on adds nothing, and its waveform is not whole.
            const WaveformChain::Step step = recorder.mCollectedChain.Advance(chunk);
            if (!step.mFollowsOn)
                continue;
            if (step.mContinuesWithoutGap)
                recorder.mCollectedRuns.back().mEnd = chunk.GetGraphInterval().mEnd;
            else
                StartRun(recorder.mCollectedRuns, chunk.GetGraphInterval());
            if (step.mCompletedWaveform)
            {
                ++recorder.mWaveformCount;
                recorder.mLastWholeEnd = step.mCompletedWaveform->mEnd;
                if (mTriggerLedger)
                    mTriggerLedger->TakeWhole(recorder.mList, *step.mCompletedWaveform);
            }
        }
        if (!first)
            continue;
        if (!HasLength(recorder.mCollectedInterval))
        {
            recorder.mCollectedInterval.mBegin = first->GetGraphInterval().mBegin;
            if (!mFirstWaveformReceived)
            {
                mFirstWaveformReceived = true;
                mFirstWaveformPromise.set_value();
            }
        }
        recorder.mCollectedInterval.mEnd = last->GetGraphInterval().mEnd;
    }
    Queue({nullptr, std::move(batch), AnalogTarget{}});
    AfterIntake();
    mCondition.notify_one();
}

void DataRecorderSession::AfterIntake()
{
    if (mComplete)
        return;
    if (mTriggerLedger)
    {
        // What was just taken in behind the release point goes once stored: the ledger does not
        // count it.
        if (mReleasePoint)
            for (RecordedChannel& channel : mChannels)
                channel.DropCollectedRunsBefore(*mReleasePoint);
        DecideTriggers();
        MarkCompleteIfDone();
        AdvanceReleasePoint();
        return;
    }
    // The bookkeeping is clipped to what the plan holds first: completion counts only that.
    AdvanceReleasePoint();
    MarkCompleteIfDone();
}

void DataRecorderSession::MarkCompleteIfDone()
{
    if (mComplete || !IsCollectionComplete())
        return;
    mComplete = true;
    mCompletedByIntake = true;
    // A device error's drain that completes it ends the intake; the error already ended the wait.
    EndTheWait();
}

void DataRecorderSession::EndTheWait()
{
    if (!std::exchange(mWaitEnded, true))
        mCompletePromise.set_value();
}

void DataRecorderSession::OnDeviceError(std::string text)
{
    OnDeviceError(std::move(text),
                  Graph::Now() + std::chrono::duration<double>(mTimings.mInstrumentClockLeeway).count());
}

void DataRecorderSession::OnDeviceError(std::string text, GraphTime at)
{
    {
        std::lock_guard lock(mMutex);
        if (mComplete || mDeviceError)
            return;
        ZLOG_ERROR(Loggers::main, "the instrument failed during the recording: {}", text);
        mDeviceError = std::move(text);
        mDeviceErrorAt = at;
        mBehindAtTheError = BehindTheNewest();
        mDrainEnd = std::chrono::steady_clock::now() + mTimings.mDeviceErrorDrain;
        EndTheWait();
        if (!mFirstWaveformReceived)
        {
            mFirstWaveformReceived = true;
            mFirstWaveformPromise.set_value();
        }
    }
    mCondition.notify_all();
}

std::optional<std::string> DataRecorderSession::GetDeviceError() const
{
    std::lock_guard lock(mMutex);
    return mDeviceError;
}

std::map<DataRecorderSession::ChannelKey, double> DataRecorderSession::BehindTheNewest() const
{
    // The newest data of any stream, and the first the recording took in.
    std::optional<GraphTime> reach = mDrainReach;
    std::optional<GraphTime> first;
    for (const RecordedChannel& channel : mChannels)
    {
        if (!channel.Delivered())
            continue;
        const GraphInterval collected = channel.CollectedInterval();
        if (!reach || collected.mEnd > *reach)
            reach = collected.mEnd;
        if (!first || collected.mBegin < *first)
            first = collected.mBegin;
    }
    std::map<ChannelKey, double> behind;
    if (!reach || !first)
        return behind;
    // A channel that delivered nothing is judged from the recording's first data, as one that
    // stopped there.
    for (const RecordedChannel& channel : mChannels)
    {
        const GraphTime end = channel.Delivered() ? channel.CollectedInterval().mEnd : *first;
        behind[{channel.GetKind(), channel.Port(), channel.Number()}] = reach->GetDifferenceSeconds(end);
    }
    return behind;
}

bool DataRecorderSession::TakenInUpToTheError() const
{
    std::lock_guard lock(mMutex);
    if (mComplete)
        return true;
    if (!mDeviceError)
        return false;
    // Nothing has come yet: what was sent is still on its way.
    const std::map<ChannelKey, double> behind = BehindTheNewest();
    if (behind.empty())
        return false;
    const double allowance = mTriggerLedger ? mTriggerLedger->LagAllowance() : mStreamLag.Allowance();
    return std::all_of(behind.begin(), behind.end(), [&](const auto& entry) {
        if (mPassedTheError.contains(entry.first))
            return true;
        const auto atTheError = mBehindAtTheError.find(entry.first);
        return entry.second > (atTheError == mBehindAtTheError.end() ? 0.0 : atTheError->second) + allowance;
    });
}

std::optional<std::chrono::steady_clock::time_point> DataRecorderSession::DrainEnd() const
{
    std::lock_guard lock(mMutex);
    if (!mDeviceError)
        return std::nullopt;
    return mDrainEnd;
}

bool DataRecorderSession::WaitForSmartCableData()
{
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock lock(mMutex);
    const auto waiting = [](const RecordedChannel& channel) {
        return channel.GetKind() == RecordedChannel::Kind::SmartCable && !channel.Delivered();
    };
    const bool allStreaming = mCondition.wait_for(lock, mTimings.mSmartCableStartWait, [&] {
        return mDeviceError || std::none_of(mChannels.begin(), mChannels.end(), waiting);
    });
    ZLOG_INFO(
        Loggers::main, "Waiting for LASC channels to collect data took {} milliseconds",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (!allStreaming)
        for (const RecordedChannel& channel : mChannels)
            if (waiting(channel))
                ZLOG_ERROR(Loggers::main, "{} has not delivered any data", channel.LogName());
    return allStreaming;
}

}  // namespace Zelkor
