/*
 * Checks parsed waveform chunks against per-channel state and turns the accepted ones into
 * messages for publishing. A first chunk is screened for repetition and for a start that cannot be
 * dated, then resets its channel and stores the start time, sample rate and trigger fraction that
 * its continuation chunks reuse. A continuation chunk is accepted only when its packet id directly
 * follows the last accepted one. Order matters throughout: the refusals come ahead of the message,
 * and the payload is read for the trigger before it is moved into the result. Three repeat
 * limiters in the shared state keep a bad link from flooding the log.
 */
#include "kez_device/models/WaveformReassembly.h"

#include "kez_device/models/FpgaMapping.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <limits>

namespace Zelkor {

namespace {

constexpr uint8_t kTriggerDisabledChannel = 255;
// These texts serve the immediate line, the due repeat and the closing line alike, so one search
// of the log finds all three.
constexpr const char* kLostChunkText = "A waveform chunk was lost";
constexpr const char* kMissingBeginningText = "Missing beginning of waveform";
constexpr const char* kUnfinishedText = "Did not receive all of previous waveform";

// The lost-chunk lines held back, once a second has passed since their last line.
void LogDueRepeats(ProcessKezWaveformDataState& state)
{
    if (const uint64_t repeats = state.mLostChunkLog.TakeDue())
        ZLOG_CRITICAL(Loggers::kez__scope, "{}{}", kLostChunkText, RepeatSuffix(repeats));
    if (const uint64_t repeats = state.mMissingBeginningLog.TakeDue())
        ZLOG_CRITICAL(Loggers::kez__scope, "{}{}", kMissingBeginningText, RepeatSuffix(repeats));
    if (const uint64_t repeats = state.mUnfinishedLog.TakeDue())
        ZLOG_INFO(Loggers::kez__scope, "{}{}", kUnfinishedText, RepeatSuffix(repeats));
}

// The measured trigger position, or 0 when it cannot be measured. Logs why not.
float MeasureTriggerFraction(const KezWaveformData& chunk, const SharedSpanList& payload,
                             const TriggerParameters& parameters, const Graph::LinearTransform& transform)
{
    std::array<int16_t, 8> codes{};
    // The size is checked before the copy, with the sum formed in 64 bits so that a large offset
    // cannot wrap past the test.
    if (chunk.mTriggerSampleCount < codes.size() ||
        payload.Size() < uint64_t{chunk.mTriggerSamplesOffset} + sizeof(codes))
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "First waveform chunk without trigger samples: ch={}", chunk.mChannel);
        return 0.0f;
    }
    uint8_t bytes[sizeof(codes)];
    // The payload may be spread over several buffers, so the 16 bytes are gathered into one array
    // before decoding.
    payload.Copy(bytes, chunk.mTriggerSamplesOffset, sizeof(bytes));
    std::array<double, 8> volts{};
    for (size_t i = 0; i < codes.size(); ++i)
    {
        // Low byte first, whatever the host's byte order; the cast restores the sign. Bytes 0x9C
        // 0xFF give 0xFF9C, which becomes -100.
        codes[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        volts[i] = transform.Apply(codes[i]);
    }
    const int16_t threshold = parameters.mThresholdAdc;
    const int16_t before = codes[3];
    const int16_t after = codes[4];
    // The trigger lies between the fourth and fifth samples. Equality counts on the before side
    // only: with threshold 0, the pairs -100 to 100 and 0 to 100 cross, while -100 to 0 does not.
    // A pair that passes therefore always has two different codes.
    const bool crossed = (before <= threshold && threshold < after) || (before >= threshold && threshold > after);
    if (!crossed)
    {
        ZLOG_CRITICAL(Loggers::kez__scope,
                      "Trigger before/after samples do not cross threshold, trigger-crossing samples (v): ch={}, "
                      "requested_threshold={}, {} {} {} [{} {}] {} {} {}, threshold={}",
                      chunk.mChannel, parameters.mThresholdVolts, volts[0], volts[1], volts[2], volts[3], volts[4],
                      volts[5], volts[6], volts[7], parameters.mThresholdVolts);
        ZLOG_CRITICAL(Loggers::kez__scope,
                      "Trigger before/after samples do not cross threshold, trigger-crossing samples (adc): ch={}, "
                      "threshold={}, {} {} {} [{} {}] {} {} {}",
                      chunk.mChannel, threshold, codes[0], codes[1], codes[2], codes[3], codes[4], codes[5], codes[6],
                      codes[7]);
        return 0.0f;
    }
    // The codes differ, but a degenerate transform from the calibration (scale 0) maps them
    // onto one voltage: nothing to interpolate between.
    if (volts[3] == volts[4])
    {
        ZLOG_CRITICAL(Loggers::kez__scope,
                      "Trigger samples have the same voltage, trigger position not measured: ch={}, {} [{} {}]",
                      chunk.mChannel, volts[3], codes[3], codes[4]);
        return 0.0f;
    }
    // Linear interpolation, counted in samples from the after sample: -1 is the before sample and
    // 0 the after sample, as long as the threshold voltage lies between the two. With -0.1 V, 0.1
    // V and a threshold of 0 V it is 0.5 - 1 = -0.5.
    return static_cast<float>((parameters.mThresholdVolts - volts[3]) / (volts[4] - volts[3]) - 1.0);
}

// Trigger sample (the timestamp's low three bits count output samples) plus the pre-trigger
// offset; false when any step leaves the signed 64-bit range.
bool FirstSampleOf(const KezWaveformData& chunk, const AnalogSamplingConfiguration& sampling, int64_t& firstSample)
{
    const auto ratio = static_cast<int64_t>(sampling.mDownsampleRatio);
    int64_t trigger = 0, remainder = 0, preTrigger = 0;
    // The remainder and the pre-trigger index count output samples, so both are multiplied by the
    // ratio to get ADC samples. Timestamp 1000000, remainder 3, ratio 2 and index -6400 give
    // 1000006 - 12800 = 987206. The range test must precede the cast, and each step uses the
    // result of an earlier one, so firstSample means something only when this returns true.
    return chunk.mTimestamp <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
           !__builtin_mul_overflow(static_cast<int64_t>(chunk.mTimestampRemainder), ratio, &remainder) &&
           !__builtin_add_overflow(static_cast<int64_t>(chunk.mTimestamp), remainder, &trigger) &&
           !__builtin_mul_overflow(ratio, sampling.mPreTriggerIndex, &preTrigger) &&
           !__builtin_add_overflow(trigger, preTrigger, &firstSample);
}

// The chunk's place in its waveform. A packet holds whole words, so a chunk of an odd
// count arrives with one sample more than the waveform has (the last chunk of an odd-length
// waveform): what lies past the waveform's post - pre samples is padding, not data.
Graph::SampleInterval ChunkInterval(int64_t nextSample, uint32_t sampleCount,
                                    const AnalogSamplingConfiguration& sampling)
{
    const int64_t end = nextSample + static_cast<int64_t>(sampleCount);
    int64_t length = 0;
    // A length that overflows 64 bits cannot limit anything, so the chunk keeps its full count.
    if (__builtin_sub_overflow(sampling.mPostTriggerIndex, sampling.mPreTriggerIndex, &length))
        return {nextSample, end};
    // With length 7, a chunk of 4 samples starting at 4 would end at 8 and is cut to 4..7. The
    // outer max gives an empty interval instead of a reversed one when the length lies below
    // nextSample.
    return {nextSample, std::max(nextSample, std::min(end, length))};
}

}  // namespace

std::optional<Graph::RawWaveformData> ProcessKezWaveformData(
    ProcessKezWaveformDataState& state, const KezWaveformData& chunk, uint64_t callId,
    const TriggerConfiguration& trigger, const TriggerParameters& triggerParameters,
    const AnalogSamplingConfiguration& sampling, const ChannelHardwareConfiguration& triggerChannelHardware,
    const ChannelHardwareConfiguration& channelHardware, const KezDeviceConstants& constants,
    const Graph::GraphTime& origin, const KezDeviceSignalOffsets& offsets, SharedSpanList payload, bool measureTrigger)
{
    // The channel number comes from the device and indexes the array below, so it has to be
    // checked first.
    if (chunk.mChannel >= state.mChannels.size())
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "Received waveform with invalid channel: {}", chunk.mChannel);
        return std::nullopt;
    }
    ProcessKezWaveformDataState::Channel& channel = state.mChannels[chunk.mChannel];

    // The same id on another channel is normal, so the channel's own waveform number decides. If
    // channel 0 and then channel 1 start id 16, both pass; a second start on channel 0 is dropped
    // without disturbing its progress. An empty mWaveformNumber equals no number, which lets the
    // very first chunk with id 0 through.
    if (chunk.mFirstChunk && chunk.mWaveformId == state.mLastFirstChunkWaveformId &&
        channel.mWaveformNumber == state.mWaveformCounter)
    {
        // It would start this channel's current waveform a second time.
        ZLOG_CRITICAL(Loggers::kez__scope, "Received old or duplicate waveform: this={} previous={}", chunk.mWaveformId,
                      channel.mLastChunkWaveformId);
        return std::nullopt;
    }
    // Sample zero of a new waveform, in signed ADC samples: a timestamp from the device that
    // does not fit (2^63 and above) is refused before anything changes.
    int64_t firstSample = 0;
    if (chunk.mFirstChunk && !FirstSampleOf(chunk, sampling, firstSample))
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "Received waveform with invalid timestamp: {}",
                      chunk.mTimestamp | chunk.mTimestampRemainder);
        return std::nullopt;
    }
    if (chunk.mFirstChunk && channel.mInProgress)
    {
        // A lossy link leaves one behind per waveform: the line is limited as the lost chunks' are.
        if (const std::optional<uint64_t> repeats = state.mUnfinishedLog.Occur())
            ZLOG_INFO(Loggers::kez__scope, "{}{}", kUnfinishedText, RepeatSuffix(*repeats));
        // Without this the new first chunk would be judged below as a continuation of the
        // abandoned waveform.
        channel.mInProgress = false;
    }
    if (chunk.mFirstChunk)
    {
        // First ids 16 on channel 0, 16 on channel 1 and 32 on channel 0 give numbers 1, 1 and 2.
        // The test is for a different id, not a larger one, so the number still rises when packet
        // ids start over.
        if (state.mLastFirstChunkWaveformId != chunk.mWaveformId)
            ++state.mWaveformCounter;
        state.mLastFirstChunkWaveformId = chunk.mWaveformId;
    }

    // The sending side's chunk rule, with the statistics flag of this packet.
    const uint64_t totalChunks = CalculateChunksPerWaveform(constants, chunk.mAnalogStatsSize != 0, sampling);

    uint64_t chunkIndex = 0;
    // Only continuation chunks get here, since a first chunk has just cleared the flag.
    if (channel.mInProgress)
    {
        if (chunk.mWaveformId <= channel.mLastChunkWaveformId)
        {
            ZLOG_CRITICAL(Loggers::kez__scope, "Received old or duplicate waveform: this={} previous={}",
                          chunk.mWaveformId, channel.mLastChunkWaveformId);
            return std::nullopt;
        }
        // The last accepted id stays put, so the channel goes on waiting for the missing chunk.
        // With 17 accepted and 18 lost, 19 and 20 are both dropped, until a new first chunk
        // arrives.
        if (chunk.mWaveformId > channel.mLastChunkWaveformId + 1)
        {
            if (const std::optional<uint64_t> repeats = state.mLostChunkLog.Occur())
                ZLOG_CRITICAL(Loggers::kez__scope, "{}{}", kLostChunkText, RepeatSuffix(*repeats));
            return std::nullopt;
        }
        chunkIndex = channel.mLastChunkIndex + 1;
        // With 16 chunks the valid indexes are 0 to 15; an index of 16 is refused.
        if (chunkIndex >= totalChunks)
        {
            ZLOG_CRITICAL(Loggers::kez__scope, "Received more chunks than the waveform holds: index={} total={}",
                          chunkIndex, totalChunks);
            return std::nullopt;
        }
    }
    else if (chunk.mFirstChunk)
    {
        if (totalChunks == 0)
        {
            ZLOG_CRITICAL(Loggers::kez__scope, "Received more chunks than the waveform holds: index={} total={}", 0,
                          totalChunks);
            return std::nullopt;
        }
        // The reset puts the next sample, the chunk index and the trigger fraction back to 0. It
        // also empties the waveform number, which must be set again afterwards for the duplicate
        // test to work.
        channel = ProcessKezWaveformDataState::Channel{};
        channel.mInProgress = true;
        channel.mWaveformNumber = state.mWaveformCounter;
        // Kept in the channel because firstSample is computed for first chunks only; later chunks
        // of the waveform copy this time.
        channel.mSamplingConfiguration.mStartTime =
            offsets.AnalogSampleToGraphTime(firstSample, constants.mAdcSampleRateHz, sampling.mDownsampleRatio, origin);
        channel.mSamplingConfiguration.mSampleRate =
            constants.mAdcSampleRateHz / static_cast<double>(sampling.mDownsampleRatio);
        // The trigger samples are converted with the trigger channel's transform, not this
        // channel's. When a condition rules the measurement out, the fraction stays 0 and nothing
        // is logged.
        if (measureTrigger && !chunk.mStatusBit11 && !chunk.mAutoTriggered)
            channel.mTriggerFraction = MeasureTriggerFraction(chunk, payload, triggerParameters,
                                                              triggerChannelHardware.mAdcToVoltageTransform);
    }
    else
    {
        // An idle channel has no start time or sample position to place a continuation chunk by.
        if (const std::optional<uint64_t> repeats = state.mMissingBeginningLog.Occur())
            ZLOG_CRITICAL(Loggers::kez__scope, "{}{}", kMissingBeginningText, RepeatSuffix(*repeats));
        return std::nullopt;
    }
    // Dropped chunks have returned by now, so held counts come out here only with an accepted
    // chunk.
    LogDueRepeats(state);

    Graph::RawWaveformData result;
    // The move comes after the trigger measurement, which still reads the payload. The chunk's
    // offsets stay valid for the moved data.
    result.mData = std::move(payload);
    result.mChannel = chunk.mChannel;
    result.mTriggerChannel = trigger.mEnabled ? trigger.mChannelSource : kTriggerDisabledChannel;
    result.mSamplesOffset = chunk.mSamplesOffset;
    if (chunk.mHasAnalogStats)
    {
        result.mStatsOffset = chunk.mAnalogStatsOffset;
        result.mStatsSize = chunk.mAnalogStatsSize;
    }
    result.mWaveformId = state.mWaveformCounter;
    result.mWaveformChunkIndex = chunkIndex;
    result.mTotalChunksInWaveform = totalChunks;
    result.mSampleInterval = ChunkInterval(channel.mNextSample, chunk.mSampleCount, sampling);
    result.mCodePair = {constants.mMinAdcCode, constants.mMaxAdcCode};
    result.mTransform = channelHardware.mAdcToVoltageTransform;
    // Samples are numbered from the start of the waveform, so a pre-trigger index of -6400 puts
    // the trigger at sample 6400.
    result.mTriggerSample = -sampling.mPreTriggerIndex;
    result.mTriggerFraction = channel.mTriggerFraction;
    result.mTriggered = !chunk.mAutoTriggered;
    result.mSampleRate = channel.mSamplingConfiguration.mSampleRate;
    result.mStartTime = channel.mSamplingConfiguration.mStartTime;
    result.mDeviceConfigurationId = chunk.mConfigurationId;
    result.mConfigurationId = callId;

    if (chunk.mLastChunk)
    {
        // The waveform number is left in place, so a repeated first chunk is still recognised
        // after the waveform has ended. A chunk that is both first and last starts and ends its
        // waveform in one call.
        channel.mInProgress = false;
    }
    else
    {
        // Continuing from the limited end keeps the intervals adjoining: chunks of 6400 samples
        // start at 0, 6400, 12800.
        channel.mNextSample = result.mSampleInterval.mEnd;
        channel.mLastChunkWaveformId = chunk.mWaveformId;
        channel.mLastChunkIndex = chunkIndex;
    }
    return result;
}

void EndReassemblyLogs(ProcessKezWaveformDataState& state)
{
    // Held counts are taken here without waiting for the second to pass, because LogDueRepeats
    // runs only when another chunk is accepted.
    if (const uint64_t repeats = state.mLostChunkLog.TakeHeld())
        ZLOG_CRITICAL(Loggers::kez__scope, "{}{}", kLostChunkText, RepeatSuffix(repeats));
    if (const uint64_t repeats = state.mMissingBeginningLog.TakeHeld())
        ZLOG_CRITICAL(Loggers::kez__scope, "{}{}", kMissingBeginningText, RepeatSuffix(repeats));
    if (const uint64_t repeats = state.mUnfinishedLog.TakeHeld())
        ZLOG_INFO(Loggers::kez__scope, "{}{}", kUnfinishedText, RepeatSuffix(repeats));
}

}  // namespace Zelkor
