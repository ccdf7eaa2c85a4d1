// The oscilloscope's data handling: stream packets for index 0 become reassembled waveforms
// (matched to their applied state by configuration id) and derived digital messages, batched
// until the device's data task flushes them.
#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include "kez_device/instruments/KezOscilloscopeHelpers.h"
#include "kez_device/models/ConfigurationLog.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/HexDump.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/RepeatLimiter.h"

#include <algorithm>

namespace Zelkor {

using KezOscilloscopeDetail::WallClockOffsetMs;

// Turns oscilloscope packets into waveform chunks and digital messages and hands them to listeners
// in batches. HandleData holds mDataMutex while a packet takes one of two paths: a waveform chunk
// passes time, channel, request and configuration checks before reassembly and an order check,
// while a digital packet belongs to a per-channel stream opened by a start packet. Both paths end
// in a pending batch, which FlushPendingData takes under the same mutex and delivers after
// releasing it. Where applied state is needed, mAppliedMutex is taken inside mDataMutex, and code
// that needs both has to keep that order.
void KezOscilloscopeInstrument::FlushPendingData()
{
    std::shared_ptr<Graph::VectorRawWaveformData> waveforms;
    std::shared_ptr<Graph::VectorKezDigitalMessage> digital;
    {
        // The lock covers just the handover, so packets can go on filling a new batch while the
        // callbacks below work on the old one.
        std::lock_guard lock(mDataMutex);
        waveforms = std::move(mPendingWaveforms);
        digital = std::move(mPendingDigitalMessages);
        mPendingWaveforms.reset();
        mPendingDigitalMessages.reset();
    }
    // A batch is created by its first entry, so a null pointer means nothing arrived since the
    // last flush and the listeners are not called.
    if (waveforms)
        mWaveformCallbacks.Invoke(waveforms);
    if (digital)
        mDigitalMessageCallbacks.Invoke(digital);
}

void KezOscilloscopeInstrument::HandleData(const KezDataHeader& header, const SharedSpanList& payload)
{
    if (RefusesData())
        return;
    std::lock_guard lock(mDataMutex);
    // Both handlers rely on mDataMutex being held here: they change the per-channel stream state
    // and the pending batches without locking it themselves.
    switch (header.mType)
    {
    case KezDataType::Waveform: HandleWaveformData(payload); break;
    case KezDataType::Digital: HandleDigitalData(payload); break;
    default: ZLOG_WARN(Loggers::kez__scope, "Received unexpected data type"); break;
    }
}

namespace {

// One waveform's flag: a flagged one is an occurrence, a clean one lets held occurrences be
// logged once they are due.
void StepOverflowLog(bool flagged, RepeatLimiter& limiter, const char* text)
{
    if (flagged)
    {
        // Occur yields a value when this occurrence may be logged and nothing when it is held
        // back, so a long run of flagged waveforms does not flood the log.
        if (const std::optional<uint64_t> repeats = limiter.Occur())
            ZLOG_WARN(Loggers::kez__scope, "{}{}", text, RepeatSuffix(*repeats));
    }
    else if (const uint64_t repeats = limiter.TakeDue())
        ZLOG_WARN(Loggers::kez__scope, "{}{}", text, RepeatSuffix(repeats));
}

constexpr const char* kPreviousOverflowText = "Previous waveform caused a DDR overflow event";
constexpr const char* kCurrentOverflowText = "Current waveform caused a DDR overflow event";

// Debug trace of a chunk that answers a software waveform request.
void LogSoftwareChunk(const KezWaveformData& chunk, uint64_t ts)
{
    ZLOG_DEBUG(Loggers::kez__scope,
               "id={}, start={}, end={}, sample_count={}, config_id={}, ts={}, software={}, cur_overflow={}, "
               "prev_overflow={}, samples={}",
               chunk.mWaveformId, chunk.mFirstChunk, chunk.mLastChunk, chunk.mSampleCount, chunk.mConfigurationId, ts,
               chunk.mSoftwareTrigger, chunk.mCurrentOverflow, chunk.mPreviousOverflow, chunk.mSampleCount);
}

// Whether `chunk` may follow `last` (the channel's last published chunk) in the channel's stream.
bool FollowsInOrder(const std::optional<Graph::RawWaveformData>& last, const Graph::RawWaveformData& chunk)
{
    // The index counts from zero, so a waveform of 4 chunks has the indices 0 to 3 and an index of
    // 4 is refused even on a channel with no history.
    bool ordered = chunk.mWaveformChunkIndex < chunk.mTotalChunksInWaveform;
    if (ordered && last)
    {
        // Within one waveform the next chunk must have the next index and begin at the very sample
        // where the last one ended. After chunk 1 covering samples 100 to 200, only chunk 2
        // beginning at 200 fits. A different waveform must have a higher id and start at chunk 0;
        // ids may skip.
        if (last->mWaveformId == chunk.mWaveformId)
            ordered = last->mWaveformChunkIndex + 1 == chunk.mWaveformChunkIndex &&
                      last->mSampleInterval.mEnd == chunk.mSampleInterval.mBegin;
        else
            ordered = chunk.mWaveformId > last->mWaveformId && chunk.mWaveformChunkIndex == 0;
        // Graph times may touch or leave a gap but not overlap: a chunk beginning exactly where
        // the last one ended passes.
        ordered = ordered && !(chunk.GetGraphInterval().mBegin < last->GetGraphInterval().mEnd);
    }
    return ordered;
}

}  // namespace

// Steps each limiter at most once per chunk. A middle chunk without flags steps neither, so it is
// not mistaken for a clean waveform, while a flag on an unexpected chunk still counts. A waveform
// of a single chunk is both first and last and steps both.
void KezOscilloscopeInstrument::LogOverflowFlags(const KezWaveformData& chunk)
{
    // The device sets the first flag on a waveform's first chunk, the second on its last.
    if (chunk.mFirstChunk || chunk.mPreviousOverflow)
        StepOverflowLog(chunk.mPreviousOverflow, mPreviousOverflowLog, kPreviousOverflowText);
    if (chunk.mLastChunk || chunk.mCurrentOverflow)
        StepOverflowLog(chunk.mCurrentOverflow, mCurrentOverflowLog, kCurrentOverflowText);
}

// Logs the counts the limiters still hold without waiting for another clean waveform. The
// destructor calls it under mDataMutex so that held occurrences are not lost.
void KezOscilloscopeInstrument::EndOverflowRuns()
{
    if (const uint64_t repeats = mPreviousOverflowLog.TakeHeld())
        ZLOG_WARN(Loggers::kez__scope, "{}{}", kPreviousOverflowText, RepeatSuffix(repeats));
    if (const uint64_t repeats = mCurrentOverflowLog.TakeHeld())
        ZLOG_WARN(Loggers::kez__scope, "{}{}", kCurrentOverflowText, RepeatSuffix(repeats));
}

// Runs a chunk through its checks in a fixed order. The timestamp is judged before the channel, so
// a chunk with a bad channel still moves the last seen time. Overflow flags are counted before
// request matching, so chunks refused there are counted too.
void KezOscilloscopeInstrument::HandleWaveformData(const SharedSpanList& payload)
{
    const std::optional<KezWaveformData> chunk = ParseWaveformChunk(payload);
    if (!chunk)
        return;
    // The two parts are joined bit by bit, which equals a sum as long as they share no set bits:
    // 0x1000 and 0x0A give 0x100A.
    const uint64_t ts = chunk->mTimestamp | chunk->mTimestampRemainder;
    if (chunk->mSoftwareTrigger)
        LogSoftwareChunk(*chunk, ts);
    if (!AcceptWaveformTimestamp(ts))
        return;
    // Must come before the steps below, which use the channel as an index into the per-channel
    // arrays for requests, hardware configuration and chunk order.
    if (chunk->mChannel > 3)
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "Received waveform with invalid channel: {}", chunk->mChannel);
        return;
    }
    LogOverflowFlags(*chunk);

    std::optional<Graph::RawWaveformData> result;
    {
        // Held until reassembly is done, because `state` points into mAppliedStates and the
        // request is read and changed under the same lock.
        std::lock_guard lock(mAppliedMutex);
        std::optional<uint64_t> requestId;
        if (!MatchWaveformRequest(*chunk, ts, requestId))
            return;
        const ConfigurationState* state = FindAppliedState(chunk->mConfigurationId);
        if (!state)
            return;
        result = ReassembleChunk(*state, *chunk, payload, requestId);
    }
    if (!result || !AcceptChunkOrder(chunk->mChannel, *result))
        return;
    AppendWaveform(chunk->mChannel, std::move(*result));
}

// Turns a parse failure into an empty result, after recording a data error and dumping the start
// of the payload, so the caller simply skips the packet.
std::optional<KezWaveformData> KezOscilloscopeInstrument::ParseWaveformChunk(const SharedSpanList& payload)
{
    try
    {
        return ParseKezWaveformData(payload);
    }
    catch (const KezSerializationError& error)
    {
        const std::string message = fmt::format("Error while deserializing waveform data: {}", error.message());
        SetDataError({kMalformedData, message});
        ZLOG_CRITICAL(Loggers::kez__scope, "{}", message);
        // The smaller of 64 and the payload size keeps the copy inside a short packet: 10 bytes
        // give a dump of 10.
        std::vector<uint8_t> head(std::min<uint64_t>(64, payload.Size()));
        payload.Copy(head.data(), 0, head.size());
        Utilities::PrintBytes(ByteSpan(head.data(), head.size()), 4);
        return std::nullopt;
    }
}

// Refuses a chunk older than the last one seen but adopts its time as the new reference, so the
// stream recovers after one drop. With 1000 as the last time, 200 is dropped and a following 210
// is accepted. Equal times pass.
bool KezOscilloscopeInstrument::AcceptWaveformTimestamp(uint64_t ts)
{
    if (ts < mLastWaveformTimestamp)
    {
        try
        {
            mDevice->WithHardware([](OscilloscopeHardware& hardware) {
                LogConverterLinkStatus(hardware.AdcJesdStatusText(), hardware.Fpga().GetJesdStatus());
            });
        }
        catch (const DeviceError& error)
        {
            // The link status is there for diagnosis, so failing to read it must not stop the
            // chunk from being handled as a backwards jump.
            ZLOG_WARN(Loggers::kez__scope, "Could not read the converter link status: {}", error.message());
        }
        ZLOG_CRITICAL(Loggers::kez__scope, "Waveform timestamp jumped back in time, {} -> {}", mLastWaveformTimestamp,
                      ts);
        // Published chunks must keep their time order: this one is dropped.
        mLastWaveformTimestamp = ts;
        ZLOG_CRITICAL(Loggers::kez__scope, "Dropping waveform chunk whose timestamp runs backwards");
        return false;
    }
    mLastWaveformTimestamp = ts;
    return true;
}

// Decides whether a chunk is wanted and, for a software chunk, which request it answers;
// `requestId` stays empty for an ordinary one. The caller holds mAppliedMutex and has checked the
// channel, which indexes mChannelsOutstanding here.
bool KezOscilloscopeInstrument::MatchWaveformRequest(const KezWaveformData& chunk, uint64_t ts,
                                                     std::optional<uint64_t>& requestId)
{
    // While a request is outstanding only its answer is wanted.
    if (!chunk.mSoftwareTrigger)
        return !mPendingRequest;
    if (!mPendingRequest)
    {
        ZLOG_WARN(Loggers::kez__scope, "Received a software trigger, but there was no pending request");
        return false;
    }
    if (ts != mPendingRequest->mTriggerTimestamp)
    {
        ZLOG_WARN(Loggers::kez__scope,
                  "Received a software trigger that does not match the pending request (requested={}, received={})",
                  mPendingRequest->mTriggerTimestamp, ts);
        return false;
    }
    // An overflow on a first chunk means there is no data, and it ends the request for all its
    // channels at once. On a later chunk it drops that chunk and leaves the request pending.
    if (chunk.mCurrentOverflow)
    {
        if (chunk.mFirstChunk)
        {
            // The id is copied because the request is cleared before the failure is reported.
            const uint64_t id = mPendingRequest->mId;
            ZLOG_WARN(Loggers::kez__scope, "Received an empty software trigger for {}", id);
            mPendingRequest.reset();
            mWaveformRequestFailureCallbacks.Invoke(id, WaveformRequestFailure::DataUnavailable);
        }
        else
            ZLOG_CRITICAL(Loggers::kez__scope, "Dropping a later software chunk flagged with an overflow");
        return false;
    }
    if (!mPendingRequest->mChannelsOutstanding[chunk.mChannel])
    {
        ZLOG_WARN(Loggers::kez__scope, "Received software triggered waveform for channel that has already completed");
        return false;
    }
    // Also taken before the request can be cleared below, since the caller still needs it for this
    // chunk.
    requestId = mPendingRequest->mId;
    if (chunk.mLastChunk)
        mPendingRequest->mChannelsOutstanding[chunk.mChannel] = false;
    const auto& outstanding = mPendingRequest->mChannelsOutstanding;
    // The request ends with the last chunk of its last channel. With channels 0 and 2 outstanding,
    // the last chunk of 0 leaves the request pending and the last chunk of 2 clears it, which lets
    // ordinary waveforms through again.
    if (std::none_of(outstanding.begin(), outstanding.end(), [](bool b) { return b; }))
    {
        ZLOG_DEBUG(Loggers::kez__scope, "Software waveform {} complete", *requestId);
        mPendingRequest.reset();
    }
    return true;
}

// Returns a pointer into mAppliedStates, or null when no state has this id. The caller must keep
// mAppliedMutex for as long as it uses the result.
const KezOscilloscopeInstrument::ConfigurationState* KezOscilloscopeInstrument::FindAppliedState(
    uint32_t configurationId) const
{
    if (mAppliedStates.Empty())
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "Received waveform data before instrument was configured");
        return nullptr;
    }
    const auto match = std::find_if(mAppliedStates.begin(), mAppliedStates.end(),
                                    [&](const ConfigurationState& s) { return s.mId == configurationId; });
    if (match == mAppliedStates.end())
    {
        // begin() can be read here because the empty case has already returned.
        ZLOG_INFO(Loggers::kez__scope, "Ignoring configuration id {}, expected {}", configurationId,
                  mAppliedStates.begin()->mId);
        return nullptr;
    }
    return &*match;
}

// Works out a chunk with the settings it was captured under, which the caller found by
// configuration id, not with the newest ones. mReassemblyState carries over from chunk to chunk,
// so chunks must come here in arrival order. An empty result means there is nothing to publish.
std::optional<Graph::RawWaveformData> KezOscilloscopeInstrument::ReassembleChunk(const ConfigurationState& state,
                                                                                 const KezWaveformData& chunk,
                                                                                 const SharedSpanList& payload,
                                                                                 std::optional<uint64_t> requestId)
{
    const TriggerConfiguration& trigger = state.mConfiguration.mTriggerConfiguration;
    // Trigger sources above 3 have no hardware configuration of their own and use entry 3, which
    // keeps the index in range: source 1 reads entry 1, source 7 reads entry 3.
    std::optional<Graph::RawWaveformData> result =
        ProcessKezWaveformData(mReassemblyState, chunk, state.mCallId, trigger, state.mTriggerParameters,
                               state.mConfiguration.mAnalogSamplingConfiguration,
                               state.mHardwareConfiguration[std::min<size_t>(trigger.mChannelSource, 3)],
                               state.mHardwareConfiguration[chunk.mChannel], mDeviceConstants, mDevice->GetOriginTime(),
                               mDevice->GetSignalOffsets(), payload, !chunk.mSoftwareTrigger);
    if (!result)
        return result;
    result->mRequestId = requestId;
    mLastWaveformEnd = result->GetGraphInterval().mEnd;
    return result;
}

// Dropped chunks do not become the channel's last chunk. If chunk 2 of a waveform is lost after
// chunk 1, chunk 3 and the rest are dropped too, until a newer waveform starts at chunk 0.
bool KezOscilloscopeInstrument::AcceptChunkOrder(size_t channel, const Graph::RawWaveformData& chunk)
{
    // Order of the channel's stream: the collections that receive it rely on it.
    uint64_t& dropped = mOutOfOrderDropped[channel];
    if (!FollowsInOrder(mLastChunks[channel], chunk))
    {
        // Only the first drop of a run is logged here. After three drops in a row the count is 3,
        // and the next accepted chunk logs that total and sets it back to zero.
        if (dropped++ == 0)
            ZLOG_CRITICAL(Loggers::kez__scope,
                          "Dropping out-of-order waveform chunk: waveform {} chunk {} of {} on channel {} (the ones "
                          "after it are counted)",
                          chunk.mWaveformId, chunk.mWaveformChunkIndex, chunk.mTotalChunksInWaveform, chunk.mChannel);
        return false;
    }
    if (dropped > 0)
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "Dropped {} out-of-order waveform chunks on channel {}", dropped,
                      chunk.mChannel);
        dropped = 0;
    }
    return true;
}

void KezOscilloscopeInstrument::AppendWaveform(size_t channel, Graph::RawWaveformData chunk)
{
    // The copy for the next order check has to be made before the chunk is moved into the batch.
    mLastChunks[channel] = chunk;
    if (!mPendingWaveforms)
        mPendingWaveforms = std::make_shared<Graph::VectorRawWaveformData>();
    mPendingWaveforms->mChunks.push_back(std::move(chunk));
}

// Attaches each packet to its channel's stream: a start packet opens or replaces the stream, and
// later packets take their id, rate and start time from it. A packet that fails a check is dropped
// without touching the stream.
void KezOscilloscopeInstrument::HandleDigitalData(const SharedSpanList& payload)
{
    KezDigitalPacketHeader header;
    try
    {
        header = ParseKezDigitalMessage(payload);
    }
    catch (const KezSerializationError& error)
    {
        const std::string message = fmt::format("Error while deserializing digital data: {}", error.message());
        SetDataError({kMalformedData, message});
        ZLOG_CRITICAL(Loggers::kez__scope, "{}", message);
        Utilities::PrintBytes(payload, 64);
        return;
    }
    if (header.mChannel > 3)
    {
        // Device bytes: only a DeviceError may leave HandleData, and this one is not worth
        // failing the stream for.
        ZLOG_CRITICAL(Loggers::kez__scope, "Received digital data with invalid channel: {}", header.mChannel);
        return;
    }
    auto& stream = mDerivedStreams[header.mChannel];
    if (header.mStart)
    {
        {
            // Only the presence of a configuration matters here, so the lock is released before
            // the stream is set up.
            std::lock_guard lock(mAppliedMutex);
            if (mAppliedStates.Empty())
            {
                ZLOG_CRITICAL(Loggers::kez__scope, "Digital data received before instrument was configured");
                return;
            }
        }
        const Graph::GraphTime start = mDevice->GetSignalOffsets().DerivedDigitalSampleToGraphTime(
            static_cast<int64_t>(header.mStart->mTimestamp), mDeviceConstants.mDerivedDigitalSampleRateHz,
            mDevice->GetOriginTime());
        if (stream)
        {
            const Graph::GraphTime end =
                stream->mStartTime + static_cast<double>(stream->mSampleCount) / stream->mSampleRateHz;
            if (start < end)
                ZLOG_WARN(Loggers::kez__scope,
                          "Jumped back in time - New start time starts before old end time. {} < {}", start, end);
        }
        stream = DerivedDigitalStream{mDeviceConstants.mDerivedDigitalSampleRateHz, start, 0, 0, header.mStart->mId};
        const int64_t offsetMs = WallClockOffsetMs(start);
        // An offset of exactly 2000 ms in either direction is still logged as information; the
        // stream is used whatever the offset.
        if (std::abs(offsetMs) > 2000)
            ZLOG_WARN(Loggers::kez__scope, "Digital stream start time off from wall time by {} ms", offsetMs);
        else
            ZLOG_INFO(Loggers::kez__scope, "Digital stream start time off from wall time by {} ms", offsetMs);
    }
    else if (!stream)
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "Received digital data without ever receiving a start packet");
        return;
    }
    ++stream->mPacketCount;
    // Gathers the packet's data bytes into one contiguous buffer, starting at the offset the
    // parsed header gives.
    std::vector<uint8_t> runs(header.mRleByteCount);
    payload.Copy(runs.data(), header.mDataOffset, runs.size());
    // The initial bit state supplies the level at which the sequence begins.
    Digital::DigitalSequence sequence(Digital::CopyToByteArray(runs.data(), runs.size()),
                                      header.mInitialBitState ? Digital::BitState::High : Digital::BitState::Low,
                                      Digital::Ratio());
    KezDigitalMessage message;
    message.mId = stream->mId;
    message.mChannel = header.mChannel;
    message.mIsStart = header.mStart.has_value();
    // Testing mStart first avoids reading an empty optional; a packet without a start part gets
    // false.
    message.mStartFlag = header.mStart && header.mStart->mStartFlag;
    message.mSamplingConfiguration = {stream->mSampleRateHz, stream->mStartTime};
    message.mData = std::make_shared<Graph::DigitalData>(std::move(sequence));
    if (!mPendingDigitalMessages)
        mPendingDigitalMessages = std::make_shared<Graph::VectorKezDigitalMessage>();
    mPendingDigitalMessages->mMessages.push_back(std::move(message));
}

}  // namespace Zelkor
