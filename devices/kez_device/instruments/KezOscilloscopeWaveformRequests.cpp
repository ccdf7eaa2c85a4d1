// The oscilloscope's waveform requests: one capture at a given time, checked against the applied
// configuration and handed to the FPGA, and the forced trigger.
#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include "kez_device/instruments/KezOscilloscopeHelpers.h"

#include "zelkor_base/Logging.h"

namespace Zelkor {

using KezOscilloscopeDetail::AnalogEnables;
using KezOscilloscopeDetail::AnyAnalogEnabled;
using KezOscilloscopeDetail::WallClockOffsetMs;

// Where a requested waveform lies in device timestamps, by the newest applied configuration
// (downsample ratio r).
struct KezOscilloscopeInstrument::WaveformRequestWindow
{
    // Worked example: at ratio 4 with pre-trigger index -1000 and post-trigger index 3000 the
    // offsets are -4000 and 12000, so a trigger at 100000 gives a window from 96000 to 112000.
    int64_t mPreOffset = 0;   // r x the pre-trigger index
    int64_t mPostOffset = 0;  // r x the post-trigger index
    uint64_t mTrigger = 0;    // t, armed as the software trigger
    // Signed, unlike the trigger: a long pre-trigger part can reach back past device time 0, and
    // CheckRequestWindow has to see that as a negative number.
    int64_t mStart = 0;       // t + r x pre
    int64_t mEnd = 0;         // t + r x post
    int64_t mDdrBegin = 0;    // the oldest timestamp the DDR still holds (0 when unknown)
};

// None means the request is armed and its chunks will follow; after another result nothing was
// armed. The state is checked first under the instrument's locks, then the window is computed,
// checked and armed under the device's interface lock. An exception from WithHardware passes to
// the caller.
WaveformRequestFailure KezOscilloscopeInstrument::RequestWaveform(uint64_t id, Graph::GraphTime time)
{
    if (mSimulated)
        return RequestSimulatedWaveform(id);
    ZLOG_DEBUG(Loggers::kez__scope, "RequestWaveform( id={}, time={})", id, time);
    // Held to the end, so that two callers cannot both pass CheckRequestState before one of them
    // has set mPendingRequest.
    std::lock_guard request(mRequestMutex);
    {
        // Released before WithHardware is entered: ArmWaveformRequest takes mAppliedMutex inside
        // the interface lock, and waiting for the interface lock with mAppliedMutex held would
        // turn that order round and could deadlock.
        std::scoped_lock lock(mPendingMutex, mAppliedMutex);
        const WaveformRequestFailure refused = CheckRequestState(id);
        if (refused != WaveformRequestFailure::None)
            return refused;
    }
    WaveformRequestFailure result = WaveformRequestFailure::None;
    mDevice->WithHardware([&](OscilloscopeHardware& hardware) { result = ArmWaveformRequest(hardware, id, time); });
    ZLOG_DEBUG(Loggers::kez__scope, "  Success: RequestWaveform( id={}, time={})", id, time);
    return result;
}

// The answer is a refusal in both cases, so no pending request is recorded and mRequestMutex is
// not needed. The reason depends on the queued configuration, not on what has been applied.
WaveformRequestFailure KezOscilloscopeInstrument::RequestSimulatedWaveform(uint64_t id)
{
    // The simulator keeps no past samples to answer with.
    std::scoped_lock lock(mPendingMutex, mAppliedMutex);
    if (!AnyAnalogEnabled(mPendingState.mConfiguration))
    {
        ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled", id);
        return WaveformRequestFailure::AllChannelsDisabled;
    }
    return WaveformRequestFailure::DataUnavailable;
}

// Changes nothing. The order of the checks decides which reason the caller gets when several
// apply.
WaveformRequestFailure KezOscilloscopeInstrument::CheckRequestState(uint64_t id) const
{
    // One request at a time: there is a single mPendingRequest to match the arriving chunks
    // against.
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
    // The newest applied state must be the queued one. With id 7 queued and id 6 applied, the
    // window would be computed from sampling settings that are about to be replaced.
    if (!mAppliedStates.Empty() && mAppliedStates.begin()->mId != mPendingState.mId)
    {
        ZLOG_DEBUG(Loggers::kez__scope,
                   "Rejecting waveform request {} because we are still applying the current configuration", id);
        return WaveformRequestFailure::Rejected;
    }
    if (!AnyAnalogEnabled(mPendingState.mConfiguration))
    {
        ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled", id);
        return WaveformRequestFailure::AllChannelsDisabled;
    }
    // Tested after the channels, so a device with nothing applied and no analog channel enabled
    // reports AllChannelsDisabled. ArmWaveformRequest relies on this check when it dereferences
    // the newest applied state.
    if (mAppliedStates.Empty())
    {
        ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because we have not configured the device", id);
        return WaveformRequestFailure::Rejected;
    }
    return WaveformRequestFailure::None;
}

std::optional<KezOscilloscopeInstrument::WaveformRequestWindow> KezOscilloscopeInstrument::ToRequestWindow(
    const AnalogSamplingConfiguration& sampling, const Graph::GraphTime& time) const
{
    const int64_t r = sampling.mDownsampleRatio;
    // Signal offsets and origin time are read from the device for each request. The result is
    // empty for a time that maps to no sample, which ends as Rejected.
    const auto sample = mDevice->GetSignalOffsets().GraphTimeToAnalogSample(
        time, mDeviceConstants.mAdcSampleRateHz, sampling.mDownsampleRatio, mDevice->GetOriginTime());
    if (!sample)
    {
        ZLOG_WARN(Loggers::kez__scope, "Requested an invalid waveform timestamp: {}", time);
        return std::nullopt;
    }
    WaveformRequestWindow window;
    window.mPreOffset = r * sampling.mPreTriggerIndex;
    window.mPostOffset = r * sampling.mPostTriggerIndex;
    window.mTrigger = AdcSampleToTimestamp(static_cast<uint64_t>(*sample), sampling.mDownsampleRatio);
    window.mStart = static_cast<int64_t>(window.mTrigger) + window.mPreOffset;
    window.mEnd = static_cast<int64_t>(window.mTrigger) + window.mPostOffset;
    const auto now = GraphTimeToTimestamp(Graph::GraphTime(std::chrono::system_clock::now()));
    // The buffer is counted in downsampled samples, hence the ratio: 1000 samples at ratio 4 reach
    // 4000 timestamps back from now. Without a timestamp for now the limit is 0, which then turns
    // away just the negative starts.
    window.mDdrBegin = now ? static_cast<int64_t>(*now) - r * mDeviceConstants.mMaxTriggerBufferSamples : 0;
    return window;
}

WaveformRequestFailure KezOscilloscopeInstrument::CheckRequestWindow(uint64_t id, const Graph::GraphTime& time,
                                                                     const ConfigurationState& state,
                                                                     const WaveformRequestWindow& window) const
{
    // Compares in graph time: an offset of -4000 at a timestamp rate of 1 MHz puts the start 4 ms
    // before the requested time. Windows may not overlap what was already delivered, or the
    // published data would lose its time order.
    if (time + static_cast<double>(window.mPreOffset) / mDeviceConstants.mTimestampRateHz < mLastWaveformEnd)
    {
        ZLOG_DEBUG(Loggers::kez__scope, "Requesting a waveform that starts before the last requested waveform");
        return WaveformRequestFailure::Rejected;
    }
    // A negative start becomes a huge number in this cast and passes; the signed comparisons below
    // catch it.
    if (static_cast<uint64_t>(window.mStart) < mAnalogBeginTimestamp)
    {
        ZLOG_DEBUG(Loggers::kez__scope,
                   "Rejecting waveform request {} because the requested time {} is before the estimated analog "
                   "begin time {}",
                   id, time, mAnalogBeginTimestamp);
        return WaveformRequestFailure::Rejected;
    }
    // Not implied by the check of the start: with a positive pre-trigger index the window begins
    // after the trigger, so the trigger can lie too early while the start does not.
    if (window.mTrigger < mAnalogBeginTimestamp)
    {
        ZLOG_DEBUG(Loggers::kez__scope,
                   "Rejecting waveform request {} because the requested trigger time is before the estimated "
                   "analog begin time {}",
                   id, mAnalogBeginTimestamp);
        return WaveformRequestFailure::Rejected;
    }
    // DataUnavailable rather than Rejected, since the request is well formed but its oldest
    // samples have already left the buffer.
    if (window.mStart < window.mDdrBegin)
    {
        ZLOG_DEBUG(Loggers::kez__scope,
                   "Rejecting waveform request {} because the requested start time {} is before the DDR buffer "
                   "begin time {}",
                   id, window.mStart, window.mDdrBegin);
        return WaveformRequestFailure::DataUnavailable;
    }
    // Reached with a negative start when the buffer's begin is negative too, that is, while the
    // device has run for less than one buffer length.
    if (window.mStart < 0)
    {
        ZLOG_WARN(Loggers::kez__scope, "Requesting a waveform before time 0");
        return WaveformRequestFailure::Rejected;
    }
    if (state.mConfiguration.mTriggerConfiguration.mEnabled)
    {
        ZLOG_WARN(Loggers::kez__scope, "Requesting a waveform while trigger is enabled");
        return WaveformRequestFailure::Rejected;
    }
    // Looks at the applied state, while CheckRequestState looked at the queued one.
    if (!AnyAnalogEnabled(state.mConfiguration))
    {
        ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled", id);
        return WaveformRequestFailure::AllChannelsDisabled;
    }
    return WaveformRequestFailure::None;
}

// Computes the window from the newest applied state, checks it, records the request and then arms
// the FPGA. Each refusal returns before mPendingRequest is touched.
WaveformRequestFailure KezOscilloscopeInstrument::ArmWaveformRequest(OscilloscopeHardware& hardware, uint64_t id,
                                                                     const Graph::GraphTime& time)
{
    std::unique_lock lock(mAppliedMutex);
    // A reference into the ring, which a newly applied state can overwrite; it is used only while
    // the lock is held.
    const ConfigurationState& s = *mAppliedStates.begin();
    const std::optional<WaveformRequestWindow> window =
        ToRequestWindow(s.mConfiguration.mAnalogSamplingConfiguration, time);
    if (!window)
        return WaveformRequestFailure::Rejected;
    const WaveformRequestFailure refused = CheckRequestWindow(id, time, s, *window);
    if (refused != WaveformRequestFailure::None)
        return refused;
    ZLOG_DEBUG(Loggers::kez__scope, "Requesting waveform: id={}, start={} ({}), end={}, time=[{},{}]", id,
               window->mStart, TimestampToGraphTime(static_cast<uint64_t>(window->mStart)), window->mEnd,
               window->mPreOffset, window->mPostOffset);
    // The channels enabled in the applied configuration are the ones still owing a chunk for this
    // request.
    mPendingRequest = PendingWaveformRequest{id, window->mTrigger, AnalogEnables(s.mConfiguration)};
    ZLOG_DEBUG(Loggers::kez__scope, "Pending request set to {}", id);
    // Set, and the lock released, before the FPGA has the trigger: its answer's first chunk must find it.
    lock.unlock();
    ZLOG_DEBUG(Loggers::kez__scope, "Requesting waveform at WallClock={} KezClock={} ({} ms before wall clock)", time,
               window->mTrigger, -WallClockOffsetMs(time));
    hardware.Fpga().SetSoftwareTrigger(window->mTrigger);
    return WaveformRequestFailure::None;
}

// Leaves mPendingRequest alone, so the resulting capture is not tied to a request id. On a
// simulated device the call does nothing.
void KezOscilloscopeInstrument::ForceTrigger()
{
    if (mSimulated)
        return;
    mDevice->WithHardware([](OscilloscopeHardware& hardware) { hardware.Fpga().ForceTrigger(); });
}

}  // namespace Zelkor
