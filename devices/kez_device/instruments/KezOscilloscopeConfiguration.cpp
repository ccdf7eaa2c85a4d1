// The oscilloscope's configuration pipeline: a configuration is checked and stamped on the
// caller's thread, then programmed by the "ScopeProcessPending" task (only what changed), and
// its applied state kept on the ring of the newest ones.
#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include "kez_device/instruments/KezOscilloscopeHelpers.h"
#include "kez_device/models/ConfigurationLog.h"
#include "kez_device/models/FpgaMapping.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Timing.h"

#include <algorithm>

namespace Zelkor {

using KezOscilloscopeDetail::AnalogEnables;
using KezOscilloscopeDetail::AnyAnalogEnabled;

// Checks and stores a configuration as the pending state and returns its id without touching the
// hardware; ProcessPendingConfiguration programs it later. A second call before the task runs
// replaces the first, whose id is then never applied, yet WaitForApplied on that id still succeeds
// once the newer one is in.
uint32_t KezOscilloscopeInstrument::SetConfiguration(OscilloscopeConfiguration configuration, uint64_t callId)
{
    TimedScope timed("SetConfiguration");
    if (!mInitialized)
        throw OscilloscopeConfigurationError("The oscilloscope is not initialised");
    uint32_t id = 0;
    {
        // One scoped_lock takes both mutexes with deadlock avoidance, so the order in which other
        // code locks them does not matter here. Holding both keeps the applied state that is read
        // and the pending state that is replaced consistent with each other.
        std::scoped_lock lock(mPendingMutex, mAppliedMutex);
        std::optional<ConfigurationState> previous;
        // The comparison base is the newest applied state, not the pending one, because a pending
        // state may be replaced before it reaches the hardware. It stays empty until a first state
        // has been applied.
        if (!mAppliedStates.Empty())
            previous = *mAppliedStates.begin();
        // Throws before anything changes.
        PreprocessedConfiguration result =
            PreprocessConfiguration(mDeviceConstants, mCalibration, std::move(configuration), previous);
        ConfigurationState state;
        // Ids continue from the pending state, not the applied one, so skipped configurations use
        // up ids too: with 7 pending and 5 applied, the next is 8.
        state.mId = mPendingState.mId + 1;
        state.mCallId = callId;
        state.mConfiguration = std::move(result.mConfiguration);
        state.mHardwareConfiguration = result.mHardwareConfiguration;
        state.mTriggerParameters = result.mTriggerParameters;
        mPendingState = std::move(state);
        id = mPendingState.mId;
    }
    // Enabled only after the state is stored and the locks are released, so the task finds the new
    // state when it runs. Without a valid task the state just stays pending.
    if (mProcessPendingTask.Valid())
        mProcessPendingTask.EnableTask();
    return id;
}

// Returns false on timeout. True means the task has dealt with this id or a later one, not that
// the hardware accepted it: a state whose programming failed is pushed as well.
bool KezOscilloscopeInstrument::WaitForApplied(uint32_t id, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mAppliedMutex);
    // The signed difference survives the wrap of the ids: waiting for 0xFFFFFFFF with 1 applied
    // gives 2, so it is done; waiting for 2 with 0xFFFFFFFF applied gives -3, so it goes on
    // waiting.
    return mAppliedChanged.wait_for(lock, timeout, [&] {
        // Ids count up in 32 bits; "not older" by their signed distance.
        return !mAppliedStates.Empty() && static_cast<int32_t>(mAppliedStates.begin()->mId - id) >= 0;
    });
}

// The caller must hold mAppliedMutex, since the ring is changed here and WaitForApplied reads it
// under that mutex. After the push, begin() is the state just added, which the other methods rely
// on as the newest.
void KezOscilloscopeInstrument::PushApplied(const ConfigurationState& state)
{
    mAppliedStates.PushBack(state);
    mAppliedChanged.notify_all();
}

// Returns the state last requested, which may not have been programmed yet; GetAppliedStates tells
// what has been.
KezOscilloscopeInstrument::ConfigurationState KezOscilloscopeInstrument::GetConfiguration() const
{
    std::lock_guard lock(mPendingMutex);
    return mPendingState;
}

// Copies the ring under the lock, newest first, so the caller can walk the result while the task
// pushes further states.
std::vector<KezOscilloscopeInstrument::ConfigurationState> KezOscilloscopeInstrument::GetAppliedStates() const
{
    std::lock_guard lock(mAppliedMutex);
    return {mAppliedStates.begin(), mAppliedStates.end()};
}

// The body of the task. It handles at most one state per run and stays enabled afterwards; the
// next run finds the ids equal and disables the task, or picks up a configuration that arrived in
// the meantime.
void KezOscilloscopeInstrument::ProcessPendingConfiguration()
{
    if (HasError() || !mInitialized)
    {
        mProcessPendingTask.DisableTask();
        return;
    }
    TimedScope timed("ProcessPendingConfiguration");
    ConfigurationState next;
    {
        std::scoped_lock lock(mPendingMutex, mAppliedMutex);
        if (!mAppliedStates.Empty() && mAppliedStates.begin()->mId == mPendingState.mId)
        {
            // Disabling under the lock closes a race: SetConfiguration cannot store a new state
            // between the comparison and this call, and its EnableTask comes after it has released
            // the lock, hence after this disable.
            mProcessPendingTask.DisableTask();
            return;
        }
        next = mPendingState;
    }
    if (mSimulated)
    {
        // The push and the simulator's update share one hold of the lock, so nobody reading the
        // ring under it sees the new state before the simulator has been given it. The simulator
        // pointer may still be null; the state then counts as applied all the same.
        std::lock_guard lock(mAppliedMutex);
        PushApplied(next);
        if (auto simulator = mSimulator.load())
            simulator->UpdateConfiguration(next.mConfiguration, next.mHardwareConfiguration, next.mId, next.mCallId,
                                           Graph::GraphTime(std::chrono::system_clock::now()));
        return;
    }
    std::optional<ConfigurationState> previous;
    {
        std::lock_guard lock(mAppliedMutex);
        if (!mAppliedStates.Empty())
            previous = *mAppliedStates.begin();
        // Set before any register is written and cleared by EndConfiguring once ApplyState has got
        // through, together with the new begin timestamp.
        mConfiguring = true;
    }
    // Without a previous state nothing is known about the hardware, so everything counts as
    // changed and is written.
    const ConfigurationChanges changes =
        previous ? CompareConfigurationStates(*previous, next) : ConfigurationChanges::All();
    LogConfigurationState(next, mDeviceConstants);

    std::optional<KezInstrumentError> failure;
    try
    {
        mDevice->WithHardware([&](OscilloscopeHardware& hardware) {
            try
            {
                // The inner catch keeps a DeviceError of the programming from leaving the
                // callback, so that it is reported with its own message. The outer catch gets
                // those that WithHardware raises itself.
                ApplyState(hardware, changes, next, previous);
            }
            catch (const DeviceError& error)
            {
                const std::string message =
                    fmt::format("Error while updating oscilloscope configuration: {}", error.message());
                ZLOG_CRITICAL(Loggers::kez__scope, "{}", message);
                failure = KezInstrumentError{kCommunicationFailure, message};
                // The failed state is pushed too, which wakes the threads in WaitForApplied
                // instead of leaving them to their timeout.
                std::lock_guard lock(mAppliedMutex);
                PushApplied(next);
            }
        });
    }
    catch (const DeviceError&)
    {
        // The device is in its error state; it sets an error on its instruments, which stops the task.
    }
    // Set only after WithHardware has returned and mAppliedMutex is free. The next run then sees
    // HasError and disables the task.
    if (failure)
        SetError(*failure);
}

namespace {

// Stops the trigger, the analog channels and the derived channels about to be reprogrammed;
// the other derived channels keep running.
void StopChangingParts(KezFpga& fpga, const ConfigurationChanges& changes, const OscilloscopeConfiguration& n)
{
    // A changed front end, trigger or sampling needs the trigger off first, so that no capture is
    // triggered while its settings are being rewritten.
    const bool anyAnalogChanged = changes.AnyAnalogChanged();
    if (anyAnalogChanged || changes.mTriggerChanged || changes.mSamplingChanged)
    {
        ZLOG_DEBUG(Loggers::kez__scope, "Disabling analog channels before applying configuration changes");
        fpga.DisableAnalogTrigger();
    }
    // Done on every apply, even for a purely digital change; ApplyState switches the enabled
    // channels on again at its end.
    fpga.DisableAnalogChannels();
    if (anyAnalogChanged || changes.AnyDigitalChanged())
    {
        std::array<bool, 4> keep{};
        // A derived channel runs on only if it is enabled in the new configuration and neither its
        // analog nor its digital settings changed. With channels 0 and 1 enabled and only channel
        // 1's threshold changed, keep is {true, false, false, false}.
        for (size_t ch = 0; ch < 4; ++ch)
            keep[ch] = n.mChannelConfigurations[ch].mDigitalSettings.mEnabled && !changes.mAnalogChanged[ch] &&
                       !changes.mDigitalChanged[ch];
        fpga.SetEnabledDigitalDerivedChannels(keep);
    }
}

// The FPGA's test data: written with the first state and whenever the triangle pattern option flips.
void WriteTestData(KezFpga& fpga, const std::optional<OscilloscopeConfigurationState>& previous,
                   const OscilloscopeConfiguration& n, bool analogTestPattern)
{
    if (previous &&
        previous->mConfiguration.mOptions.mEnableFpgaTriangleTestPattern == n.mOptions.mEnableFpgaTriangleTestPattern)
        return;
    KezFpga::TestDataConfiguration test;
    test.mTestPatternEnabled = analogTestPattern || n.mOptions.mEnableFpgaTriangleTestPattern;
    test.mDataObjectEnabled = false;
    test.mFrequency = 0;
    test.mSize = 0;
    fpga.SetTestDataConfiguration(test);
}

// DDR overflow: a continuous capture aborts the waveform unless the configuration says otherwise.
void WriteSampling(KezFpga& fpga, const OscilloscopeConfiguration& n, const KezDeviceConstants& constants)
{
    const bool continuous = n.mTriggerConfiguration.mMode == ScopeTriggerMode::Continuous;
    const AnalogSamplingConfiguration& sampling = n.mAnalogSamplingConfiguration;
    const DdrOverflowBehavior overflow = sampling.mOverrideDdrOverflowBehavior.value_or(
        continuous ? DdrOverflowBehavior::AbortWaveform : DdrOverflowBehavior::FinishWaveform);
    const auto record = ToFpgaSamplingConfig(sampling, constants, overflow);
    ZLOG_DEBUG(Loggers::kez__scope,
               "Setting sampling config, downsample={}, pre={}, post={}, stats={}, chunk_size={}, "
               "ddr_overflow_behavior={}",
               record.mDownsampleRatio, record.mPreTriggerLength, record.mPostTriggerLength, record.mAnalogStatsEnabled,
               record.mSamplesPerChunk, record.mDdrOverflowBehavior);
    fpga.SetAnalogChannelConfiguration(record, continuous);
}

void WriteVga(OscilloscopeHardware& hardware, size_t ch, const ChannelHardwareConfiguration& h,
              const AnalogChannelConfiguration& analog, const KezDeviceConstants& constants)
{
    // A bandwidth limit chosen by the user wins; otherwise the device's default filter is used.
    VgaConfig vga;
    vga.mPreampMode = static_cast<VgaPreampMode>(h.mVgaPreamp);
    vga.mPowerMode = static_cast<VgaPowerMode>(1);
    vga.mFilter = analog.mBandwidthLimit.value_or(static_cast<BandwidthLimit>(constants.mDefaultVgaFilter));
    vga.mLadderAttenuation = h.mVgaLadderAttenuation;
    ZLOG_DEBUG(Loggers::kez__scope, "Updating VGA ch {} gain={} attn={} filter={}", ch,
               h.mVgaPreamp != 0 ? "high" : "low", h.mVgaLadderAttenuation, vga.mFilter);
    hardware.SetVga(static_cast<uint8_t>(ch), vga);
}

// An enabled derived channel's pulse width and thresholds.
void WriteDerivedChannel(KezFpga& fpga, size_t ch, const DerivedDigitalChannelConfiguration& digital,
                         const Graph::LinearTransform& transform, const KezDeviceConstants& constants)
{
    // Clamp the product before it becomes an integer: a huge width must not wrap.
    const double samples =
        std::clamp(std::trunc(digital.mMinimumPulseWidthSeconds * constants.mDerivedDigitalSampleRateHz), 0.0,
                   static_cast<double>(std::numeric_limits<uint32_t>::max()));
    // The fraction of a sample is dropped before quantizing: a product of 2.9 becomes 2, a
    // negative one 0, and 5e9 becomes 4294967295.
    const uint32_t width = QuantizePulseWidth(static_cast<uint32_t>(samples));
    fpga.SetDigitalDerivedConfiguration(static_cast<uint8_t>(ch), {digital.mInvert, width});
    // The thresholds are given in volts and converted with the channel's transform, so the codes
    // hold only for the gain and offset of the same state.
    const int16_t low = VoltsToAdcCode(constants, transform, digital.mVinLow);
    const int16_t high = VoltsToAdcCode(constants, transform, digital.mVinHigh);
    fpga.SetDigitalDerivedThresholds(static_cast<uint8_t>(ch), low, high);
    ZLOG_DEBUG(Loggers::kez__scope, "ch {} thresholds= {}, {}, pulse_width={}", ch, low, high, width);
}

// The channels the device has, at most the four a configuration describes.
size_t AnalogChannelCount(const KezDeviceConstants& constants)
{
    // The per-channel arrays have four entries, so a larger count must not be used as a loop
    // bound: 2 stays 2, 8 becomes 4, and a negative count becomes 0.
    return static_cast<size_t>(std::clamp<int64_t>(constants.mAnalogChannelCount, 0, 4));
}

// Device samples from `now` until `deadline`, none once it has passed.
int64_t SamplesUntil(const KezDeviceConstants& constants, std::chrono::steady_clock::time_point deadline,
                     std::chrono::steady_clock::time_point now)
{
    // The difference is signed, so a deadline 3 ms ago gives -3000000 ns and ends as 0. The result
    // is never negative, which lets ApplyState cast it to uint64_t without a wrap.
    const int64_t remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    return std::max<int64_t>(0, NanosecondsToSamples(constants, remaining));
}

}  // namespace

// Programs one state in a fixed order: stop, rewrite, publish the ids and the state, then start
// again. A DeviceError may leave it at any hardware call; ProcessPendingConfiguration turns that
// into an instrument error.
void KezOscilloscopeInstrument::ApplyState(OscilloscopeHardware& hardware, const ConfigurationChanges& changes,
                                           const ConfigurationState& next,
                                           const std::optional<ConfigurationState>& previous)
{
    KezFpga& fpga = hardware.Fpga();
    const OscilloscopeConfiguration& n = next.mConfiguration;
    StopChangingParts(fpga, changes, n);
    WriteTestData(fpga, previous, n, mAnalogTestPattern);
    if (changes.mSamplingChanged)
        WriteSampling(fpga, n, mDeviceConstants);
    if (changes.AnyAnalogChanged())
        ApplyFrontEnd(hardware, changes, next);
    // One instant for the derived channels' holdoff and the begin timestamp.
    const auto now = std::chrono::steady_clock::now();
    // Must follow ApplyFrontEnd, which extends the settle deadlines the holdoff is computed from.
    const std::array<bool, 4> derived = ApplyDerivedDigital(fpga, changes, next, now);

    // 8-9: ids, enables, and the state becomes the newest applied one.
    fpga.SetDigitalDerivedConfigurationId(next.mId);
    fpga.SetEnabledDigitalDerivedChannels(derived);
    fpga.SetConfigurationIds(next.mId, next.mId, next.mId, next.mId);
    {
        // Pushed before the analog channels come back on, so the state can already be looked up by
        // its id when analog data produced under it arrives.
        std::lock_guard lock(mAppliedMutex);
        PushApplied(next);
    }

    // 10-11: analog channels and trigger back on.
    if (AnyAnalogEnabled(n))
        fpga.SetAnalogChannelEnabled(AnalogEnables(n));
    if (n.mTriggerConfiguration.mEnabled)
        fpga.SetAnalogTriggerConfiguration(
            ToFpgaTriggerConfig(n, next.mTriggerParameters, mDeviceConstants, mAfeSettleDeadlines));

    // 12-13: data is valid once the front end has settled.
    const auto latest = *std::max_element(mAfeSettleDeadlines.begin(), mAfeSettleDeadlines.end());
    // The slowest channel decides for all. With 5000 samples left at a timestamp of 1000000, data
    // counts from 1005000. The timestamp is read later than `now`, so the sum errs towards a later
    // begin, not an earlier one.
    const uint64_t begin = fpga.GetTimestamp() + static_cast<uint64_t>(SamplesUntil(mDeviceConstants, latest, now));
    EndConfiguring(begin);
}

// Writes the VGA and DAC only of channels where they changed, but the relays of all channels at
// once, since ConfigureAfe takes the whole set. Each entry must therefore be filled even for an
// unchanged channel.
void KezOscilloscopeInstrument::ApplyFrontEnd(OscilloscopeHardware& hardware, const ConfigurationChanges& changes,
                                              const ConfigurationState& next)
{
    // Entries of channels the device does not have stay as constructed.
    const size_t count = AnalogChannelCount(mDeviceConstants);
    std::array<AfeChannelConfiguration, 4> relays{};
    for (size_t ch = 0; ch < count; ++ch)
    {
        const ChannelHardwareConfiguration& h = next.mHardwareConfiguration[ch];
        const AnalogChannelConfiguration& analog = next.mConfiguration.mChannelConfigurations[ch].mAnalogSettings;
        relays[ch] = {static_cast<uint8_t>(analog.mCoupling == Coupling::DcCoupling ? 1 : 0),
                      static_cast<uint8_t>(h.mAttenuator1 ? 1 : 0), static_cast<uint8_t>(h.mAttenuator2 ? 1 : 0)};
        if (changes.mVgaChanged[ch])
            WriteVga(hardware, ch, h, analog, mDeviceConstants);
        if (changes.mDacChanged[ch])
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Updating DAC ch {} = {}", ch, h.mDacVoltage);
            hardware.SetDacVoltage(static_cast<uint8_t>(ch), h.mDacVoltage);
        }
        ZLOG_DEBUG(Loggers::kez__scope, "Ch {} transform, gain={}, offset={}", ch, h.mAdcToVoltageTransform.mScale,
                   h.mAdcToVoltageTransform.mTranslation);
    }
    ZLOG_DEBUG(Loggers::kez__scope, "Updating AFE");
    hardware.ConfigureAfe(relays, false);
    // The relays switch now; data of a channel is valid once its changed parts have settled.
    const auto now1 = std::chrono::steady_clock::now();
    // The maximum keeps an earlier, longer settling time alive: if a channel still has 10 ms to go
    // and the new change needs 2 ms, its deadline does not move.
    for (size_t ch = 0; ch < 4; ++ch)
        mAfeSettleDeadlines[ch] =
            std::max(mAfeSettleDeadlines[ch], now1 + std::chrono::microseconds(ChannelSettleMicroseconds(changes, ch)));
}

std::array<bool, 4> KezOscilloscopeInstrument::ApplyDerivedDigital(KezFpga& fpga, const ConfigurationChanges& changes,
                                                                   const ConfigurationState& next,
                                                                   std::chrono::steady_clock::time_point now)
{
    const size_t count = AnalogChannelCount(mDeviceConstants);
    const bool anyAnalogChanged = changes.AnyAnalogChanged();
    std::array<bool, 4> derived{};
    for (size_t ch = 0; ch < count; ++ch)
    {
        const DerivedDigitalChannelConfiguration& digital =
            next.mConfiguration.mChannelConfigurations[ch].mDigitalSettings;
        // Recorded before the skip below, because the caller enables exactly the channels returned
        // here: an unchanged channel left out would be switched off. Channels beyond the device's
        // count stay false.
        derived[ch] = digital.mEnabled;
        if (!changes.mDigitalChanged[ch])
            continue;
        if (anyAnalogChanged)
            fpga.SetDigitalDerivedInitialHoldoff(SamplesUntil(mDeviceConstants, mAfeSettleDeadlines[ch], now));
        // A channel that is being disabled needs no new width or thresholds; its false entry in
        // the result is enough.
        if (digital.mEnabled)
            WriteDerivedChannel(fpga, ch, digital, next.mHardwareConfiguration[ch].mAdcToVoltageTransform,
                                mDeviceConstants);
    }
    return derived;
}

// Ends the phase that ProcessPendingConfiguration began: the flag and the first valid timestamp
// change under one lock, so a reader holding it never sees the flag cleared with the old
// timestamp.
void KezOscilloscopeInstrument::EndConfiguring(uint64_t analogBeginTimestamp)
{
    std::lock_guard lock(mAppliedMutex);
    mConfiguring = false;
    mAnalogBeginTimestamp = analogBeginTimestamp;
    // The request was checked against the configuration this one replaces.
    if (mPendingRequest)
    {
        ZLOG_DEBUG(Loggers::kez__scope, "  Cancel pending waveform request {}", mPendingRequest->mId);
        // The id is copied first because reset() destroys the request it is read from. The
        // callbacks run with mAppliedMutex still held.
        const uint64_t id = mPendingRequest->mId;
        mPendingRequest.reset();
        mWaveformRequestFailureCallbacks.Invoke(id, WaveformRequestFailure::Rejected);
    }
}

}  // namespace Zelkor
