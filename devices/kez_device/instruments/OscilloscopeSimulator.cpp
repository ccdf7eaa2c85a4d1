/*
 * Produces scope output from elapsed time instead of from hardware. UpdateConfiguration stores
 * settings, transforms and ids, and starts or drops derived digital streams; the two setters
 * install a signal per channel. Simulate then reads all of that: it sends the digital blocks that
 * are due, looks for a trigger on the source channel, and cuts waveforms around it. The last
 * simulated time, last trigger and end of the last waveform carry over between calls, so
 * successive windows join up.
 */
#include "kez_device/instruments/OscilloscopeSimulator.h"

#include "kez_device/instruments/simulator/SimulatorSignalCsvRepeating.h"
#include "signal_generator/FastSimulatedClock.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Zelkor {

// Both sinks are called without a test for emptiness, so an empty one throws
// std::bad_function_call at the first block or waveform.
OscilloscopeSimulator::OscilloscopeSimulator(const KezDeviceConstants& constants, const Graph::GraphTime& origin,
                                             WaveformSink waveforms, DigitalSink digital)
    : mWaveformSink(std::move(waveforms)), mDigitalSink(std::move(digital)), mConstants(constants), mOrigin(origin)
{
}

// The caller holds mMutex, which is not recursive, and has already set mConfigurationTime.
// Replacing the entry also zeroes the emitted count, so the next block is marked as a start.
void OscilloscopeSimulator::StartDigital(int channel)
{
    mDigitalChannels[channel] = DigitalChannel{mConfigurationTime, 0};
    ZLOG_INFO(Loggers::main, "starting digital channel with sample zero time {}", mConfigurationTime);
}

void OscilloscopeSimulator::UpdateConfiguration(const OscilloscopeConfiguration& configuration,
                                                const HardwareConfiguration& hardware, uint32_t configurationId,
                                                uint64_t callId, const Graph::GraphTime& time)
{
    std::lock_guard lock(mMutex);
    // A default time means nothing has been simulated yet; starting at the configuration's time
    // keeps the first window from reaching back before it.
    if (mLastSimulatedTime == Graph::GraphTime{})
        mLastSimulatedTime = time;
    const OscilloscopeConfiguration previous = mConfiguration;
    mConfiguration = configuration;
    mConfigurationId = configurationId;
    mCallId = callId;
    mConfigurationTime = time;
    for (int i = 0; i < 4; ++i)
    {
        const auto& now = configuration.mChannelConfigurations[i];
        const auto& before = previous.mChannelConfigurations[i];
        if (now.mDigitalSettings.mEnabled)
        {
            // A running stream restarts only when the coupling or front end changes. Other changes
            // leave its sample zero time and emitted count alone, so its numbering continues.
            if (!mDigitalChannels.contains(i))
                StartDigital(i);
            else if (before.mDigitalSettings.mEnabled &&
                     (before.mAnalogSettings.mCoupling != now.mAnalogSettings.mCoupling ||
                      before.mAnalogSettings.mAfeConfig != now.mAnalogSettings.mAfeConfig))
                StartDigital(i);
        }
        else
            mDigitalChannels.erase(i);
        mTransforms[i] = hardware[i].mAdcToVoltageTransform;
    }
}

void OscilloscopeSimulator::SetChannelSimulatorConfiguration(int channel,
                                                             const OscilloscopeSimulatorChannelConfiguration& setting)
{
    ZELKOR_ASSERT_AS(channel >= 0 && channel < static_cast<int>(KezConstants::MaxScopeChannels),
                     "channel_number < KezConstants::MaxScopeChannels");
    std::unique_ptr<SimulatorSignal> signal;
    if (setting.mCsvPath)
    {
        // The file is loaded before the lock is taken, so a slow read does not hold up Simulate,
        // and a failed one throws before the signal is touched. Without a path the pointer stays
        // null, which removes the channel's signal.
        auto csv = std::make_unique<SimulatorSignalCsvRepeating>(mConstants);
        if (!csv->LoadFile(*setting.mCsvPath))
            throw std::runtime_error("failed to load init csv");
        signal = std::move(csv);
    }
    std::lock_guard lock(mMutex);
    mSignals[channel] = std::move(signal);
}

void OscilloscopeSimulator::SetChannelSignal(int channel, std::unique_ptr<SimulatorSignal> signal)
{
    ZELKOR_ASSERT_AS(channel >= 0 && channel < static_cast<int>(KezConstants::MaxScopeChannels),
                     "channel_number < KezConstants::MaxScopeChannels");
    std::lock_guard lock(mMutex);
    mSignals[channel] = std::move(signal);
}

void OscilloscopeSimulator::Simulate(const Graph::GraphTime& now)
{
    std::lock_guard lock(mMutex);
    if (mLastSimulatedTime > now)
        return;
    Graph::GraphTime windowStart = std::max(mLastSimulatedTime, now - 0.2);
    mLastSimulatedTime = now;

    // Derived digital: the clock up to now, at most two seconds a call.
    const double rate = mConstants.mDerivedDigitalSampleRateHz;
    for (auto& [channel, stream] : mDigitalChannels)
    {
        // Counting from sample zero and subtracting what was sent keeps rounding errors from
        // adding up. At 1000 Hz, 1.5 s after sample zero with 1000 emitted, 500 are due. A backlog
        // above the cap is left for later calls, since mEmitted grows only by n.
        const int64_t available = std::llround((now - stream.mSampleZeroTime) * rate) - stream.mEmitted;
        const int64_t n = std::min<int64_t>(available, static_cast<int64_t>(2.0 * rate));
        if (n <= 0)
            continue;
        const Graph::SamplingConfiguration sampling{rate, stream.mSampleZeroTime};
        auto batch = std::make_shared<Graph::VectorKezDigitalMessage>();
        KezDigitalMessage message;
        message.mId = mConfigurationId;
        message.mChannel = channel;
        message.mIsStart = stream.mEmitted == 0;
        message.mStartFlag = false;
        message.mSamplingConfiguration = sampling;
        message.mData = FastSimulatedClock(mOrigin, now, sampling, n);
        batch->mMessages.push_back(std::move(message));
        mDigitalSink(batch);
        stream.mEmitted += n;
    }

    // Trigger search.
    const double adcRate = mConstants.mAdcSampleRateHz;
    const AnalogSamplingConfiguration& sampling = mConfiguration.mAnalogSamplingConfiguration;
    // Pre- and post-trigger indices count samples at this reduced rate, while hold-off and
    // time-outs count at the full ADC rate. The max avoids dividing by a ratio of zero.
    const double outputRate = adcRate / std::max<uint32_t>(1, sampling.mDownsampleRatio);
    std::optional<Trigger> found;
    for (int k = 0; k < 4 && !found; ++k)
    {
        const AnalogChannelConfiguration& analog = mConfiguration.mChannelConfigurations[k].mAnalogSettings;
        if (!analog.mEnabled || !mSignals[k])
            continue;
        // Compared here rather than on each update, so a configuration that leaves the trigger
        // settings alone neither rearms a finished one-shot nor forgets the last hold-off.
        if (mActiveTrigger != mConfiguration.mTriggerConfiguration)
        {
            mActiveTrigger = mConfiguration.mTriggerConfiguration;
            mLastTrigger.reset();
            mOneShotDone = false;
        }
        if (!mActiveTrigger.mEnabled || mActiveTrigger.mChannelSource != k)
            continue;
        if (mActiveTrigger.mMode == ScopeTriggerMode::OneShot && mOneShotDone)
            continue;
        Graph::GraphTime start = windowStart;
        if (mLastTrigger)
        {
            const Graph::GraphTime h =
                mLastTrigger->mTime + static_cast<double>(mActiveTrigger.mTriggerHoldoffSamples) / adcRate;
            if (h >= now)
                continue;
            if (h > start)
                start = h;
        }
        std::optional<Graph::GraphTime> due;
        if (mActiveTrigger.mMode == ScopeTriggerMode::Auto)
        {
            // The time-out runs from the last trigger, its length depending on whether that one
            // was real or automatic; before any trigger it runs from the configuration. With the
            // last at 5.00 s and a 0.1 s time-out, d is 5.10 s. If d lies before the window or
            // inside the hold-off, start is used.
            Graph::GraphTime d =
                mLastTrigger
                    ? mLastTrigger->mTime + static_cast<double>(mLastTrigger->mReal
                                                                    ? mActiveTrigger.mRealTriggerTimeoutSamples
                                                                    : mActiveTrigger.mAutoTriggerTimeoutSamples) /
                                                adcRate
                    : mConfigurationTime + static_cast<double>(mActiveTrigger.mRealTriggerTimeoutSamples) / adcRate;
            if (!(d > now))
                due = d < start ? start : d;
        }
        const auto time =
            mSignals[k]->FindTrigger(mActiveTrigger, analog, Graph::GraphInterval{start, now}, mTriggerState);
        // An edge found in the window wins over a time-out that is also due.
        if (time)
            found = Trigger{true, *time};
        else if (due)
            found = Trigger{false, *due};
    }
    if (!found)
        return;

    // Waveforms of every enabled channel with a signal.
    mLastTrigger = found;
    if (mActiveTrigger.mMode == ScopeTriggerMode::OneShot)
        mOneShotDone = true;
    const uint64_t id = mWaveformCounter++;
    // Taken before the loop because the loop moves mEndOfLastWaveform; compared with the live
    // value, a second channel would seem to overlap the first one's identical range.
    const Graph::GraphTime previousEnd = mEndOfLastWaveform;
    for (int k = 0; k < 4; ++k)
    {
        if (!mConfiguration.mChannelConfigurations[k].mAnalogSettings.mEnabled || !mSignals[k])
            continue;
        // Indices of -1000 and 3000 give 4000 samples starting 1000 before the trigger. The clamp
        // bounds the huge post-trigger index of continuous mode and turns a reversed pair into
        // zero.
        const int64_t count =
            std::clamp<int64_t>(sampling.mPostTriggerIndex - sampling.mPreTriggerIndex, 0, kMaxWaveformSamples);
        const Graph::GraphTime start = found->mTime + static_cast<double>(sampling.mPreTriggerIndex) / outputRate;
        const Graph::GraphTime end = start + static_cast<double>(count) / outputRate;
        if (start < previousEnd)
        {
            ZLOG_DEBUG(Loggers::device,
                       "scope simulation for channel {} has produced a new simulation of range {} to {}, which "
                       "overlaps with previously simulated data ending at {}",
                       k, start, end, previousEnd);
            continue;
        }
        const auto data = mSignals[k]->GenerateSamples(outputRate, mTransforms[k], start, count);
        const auto& codes = data->GetSamples();
        auto bytes = std::make_shared<std::vector<uint8_t>>(codes.size() * 2);
        // memcpy must not be given a null pointer even for zero bytes, and an empty vector may
        // return one.
        if (!codes.empty())
            std::memcpy(bytes->data(), codes.data(), bytes->size());
        Graph::RawWaveformData waveform;
        waveform.mData.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
        waveform.mChannel = static_cast<uint8_t>(k);
        waveform.mSamplesOffset = 0;
        waveform.mWaveformId = id;
        waveform.mWaveformChunkIndex = 0;
        waveform.mTotalChunksInWaveform = 1;
        waveform.mSampleInterval = {0, static_cast<int64_t>(codes.size())};
        waveform.mCodePair = {mConstants.mMinAdcCode, mConstants.mMaxAdcCode};
        waveform.mTransform = mTransforms[k];
        // The trigger's position counted from the first sample: a pre-trigger index of -1000 gives
        // 1000.
        waveform.mTriggerSample = -sampling.mPreTriggerIndex;
        waveform.mTriggered = found->mReal;
        waveform.mSampleRate = outputRate;
        waveform.mStartTime = start;
        // The names cross here: mConfigurationId fills the device configuration id, and the call
        // id fills the waveform's mConfigurationId.
        waveform.mDeviceConfigurationId = mConfigurationId;
        waveform.mConfigurationId = mCallId;
        auto batch = std::make_shared<Graph::VectorRawWaveformData>();
        batch->mChunks.push_back(std::move(waveform));
        mWaveformSink(batch);
        mEndOfLastWaveform = end;
    }
}

}  // namespace Zelkor
