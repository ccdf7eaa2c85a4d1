// The oscilloscope's waveform requests: one capture at a given time, checked against the applied
// configuration and handed to the FPGA, and the forced trigger.
#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include "kez_device/instruments/KezOscilloscopeHelpers.h"

#include "zelkor_base/Logging.h"

namespace Zelkor {

using KezOscilloscopeDetail::AnalogEnables;
using KezOscilloscopeDetail::AnyAnalogEnabled;
using KezOscilloscopeDetail::WallClockOffsetMs;

WaveformRequestFailure KezOscilloscopeInstrument::RequestWaveform(uint64_t id, Graph::GraphTime time)
{
    if (mSimulated)
    {
        std::scoped_lock lock(mPendingMutex, mAppliedMutex);
        if (!AnyAnalogEnabled(mPendingState.mConfiguration))
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled",
                       id);
            return WaveformRequestFailure::AllChannelsDisabled;
        }
        return WaveformRequestFailure::DataUnavailable;
    }
    ZLOG_DEBUG(Loggers::kez__scope, "RequestWaveform( id={}, time={})", id, time);
    std::lock_guard request(mRequestMutex);
    {
        std::scoped_lock lock(mPendingMutex, mAppliedMutex);
        if (mPendingRequest)
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because of pending request for {}", id,
                       mPendingRequest->mId);
            return WaveformRequestFailure::Rejected;
        }
        if (mConfiguring)
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because we are configuring the device", id);
            return WaveformRequestFailure::Rejected;
        }
        if (!mAppliedStates.Empty() && mAppliedStates.begin()->mId != mPendingState.mId)
        {
            ZLOG_DEBUG(Loggers::kez__scope,
                       "Rejecting waveform request {} because we are still applying the current configuration", id);
            return WaveformRequestFailure::Rejected;
        }
        if (!AnyAnalogEnabled(mPendingState.mConfiguration))
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled",
                       id);
            return WaveformRequestFailure::AllChannelsDisabled;
        }
        if (mAppliedStates.Empty())
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because we have not configured the device",
                       id);
            return WaveformRequestFailure::Rejected;
        }
    }
    WaveformRequestFailure result = WaveformRequestFailure::None;
    mDevice->WithHardware([&](OscilloscopeHardware& hardware) {
        std::unique_lock lock(mAppliedMutex);
        const ConfigurationState& s = *mAppliedStates.begin();
        const auto& sampling = s.mConfiguration.mAnalogSamplingConfiguration;
        const int64_t r = sampling.mDownsampleRatio;
        const auto sample = mDevice->GetSignalOffsets().GraphTimeToAnalogSample(
            time, mDeviceConstants.mAdcSampleRateHz, sampling.mDownsampleRatio, mDevice->GetOriginTime());
        if (!sample)
        {
            ZLOG_WARN(Loggers::kez__scope, "Requested an invalid waveform timestamp: {}", time);
            result = WaveformRequestFailure::Rejected;
            return;
        }
        const uint64_t t = AdcSampleToTimestamp(static_cast<uint64_t>(*sample), sampling.mDownsampleRatio);
        const int64_t start = static_cast<int64_t>(t) + r * sampling.mPreTriggerIndex;
        const int64_t end = static_cast<int64_t>(t) + r * sampling.mPostTriggerIndex;
        const auto now = GraphTimeToTimestamp(Graph::GraphTime(std::chrono::system_clock::now()));
        const int64_t ddrBegin = now ? static_cast<int64_t>(*now) - r * mDeviceConstants.mMaxTriggerBufferSamples : 0;
        if (time + static_cast<double>(r * sampling.mPreTriggerIndex) / mDeviceConstants.mTimestampRateHz <
            mLastWaveformEnd)
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Requesting a waveform that starts before the last requested waveform");
            result = WaveformRequestFailure::Rejected;
        }
        else if (static_cast<uint64_t>(start) < mAnalogBeginTimestamp)
        {
            ZLOG_DEBUG(Loggers::kez__scope,
                       "Rejecting waveform request {} because the requested time {} is before the estimated analog "
                       "begin time {}",
                       id, time, mAnalogBeginTimestamp);
            result = WaveformRequestFailure::Rejected;
        }
        else if (t < mAnalogBeginTimestamp)
        {
            ZLOG_DEBUG(Loggers::kez__scope,
                       "Rejecting waveform request {} because the requested trigger time is before the estimated "
                       "analog begin time {}",
                       id, mAnalogBeginTimestamp);
            result = WaveformRequestFailure::Rejected;
        }
        else if (start < ddrBegin)
        {
            ZLOG_DEBUG(Loggers::kez__scope,
                       "Rejecting waveform request {} because the requested start time {} is before the DDR buffer "
                       "begin time {}",
                       id, start, ddrBegin);
            result = WaveformRequestFailure::DataUnavailable;
        }
        else if (start < 0)
        {
            ZLOG_WARN(Loggers::kez__scope, "Requesting a waveform before time 0");
            result = WaveformRequestFailure::Rejected;
        }
        else if (s.mConfiguration.mTriggerConfiguration.mEnabled)
        {
            ZLOG_WARN(Loggers::kez__scope, "Requesting a waveform while trigger is enabled");
            result = WaveformRequestFailure::Rejected;
        }
        else if (!AnyAnalogEnabled(s.mConfiguration))
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled",
                       id);
            result = WaveformRequestFailure::AllChannelsDisabled;
        }
        if (result != WaveformRequestFailure::None)
            return;
        ZLOG_DEBUG(Loggers::kez__scope, "Requesting waveform: id={}, start={} ({}), end={}, time=[{},{}]", id, start,
                   TimestampToGraphTime(static_cast<uint64_t>(start)), end, r * sampling.mPreTriggerIndex,
                   r * sampling.mPostTriggerIndex);
        mPendingRequest = PendingWaveformRequest{id, t, AnalogEnables(s.mConfiguration)};
        ZLOG_DEBUG(Loggers::kez__scope, "Pending request set to {}", id);
        lock.unlock();
        ZLOG_DEBUG(Loggers::kez__scope, "Requesting waveform at WallClock={} KezClock={} ({} ms before wall clock)",
                   time, t, -WallClockOffsetMs(time));
        hardware.Fpga().SetSoftwareTrigger(t);
    });
    ZLOG_DEBUG(Loggers::kez__scope, "  Success: RequestWaveform( id={}, time={})", id, time);
    return result;
}

void KezOscilloscopeInstrument::ForceTrigger()
{
    if (mSimulated)
        return;
    mDevice->WithHardware([](OscilloscopeHardware& hardware) { hardware.Fpga().ForceTrigger(); });
}

}  // namespace Zelkor
