#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include "base_device/DeviceErrors.h"
#include "kez_device/models/ConfigurationLog.h"
#include "kez_device/models/FpgaMapping.h"
#include "task_executor/TaskExecutor.h"
#include "task_executor/TaskExecutorProvider.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Timing.h"
#include "zelkor_base/HexDump.h"

#include <algorithm>
#include <cstdlib>

namespace Zelkor {

namespace {

bool AnalogTestPatternRequested()
{
    return std::getenv("ZELKOR_ANALOG_TEST_PATTERN") != nullptr;
}

bool AnyAnalogEnabled(const OscilloscopeConfiguration& configuration)
{
    return std::any_of(configuration.mChannelConfigurations.begin(), configuration.mChannelConfigurations.end(),
                       [](const auto& c) { return c.mAnalogSettings.mEnabled; });
}

std::array<bool, 4> AnalogEnables(const OscilloscopeConfiguration& configuration)
{
    std::array<bool, 4> result{};
    for (size_t i = 0; i < 4; ++i)
        result[i] = configuration.mChannelConfigurations[i].mAnalogSettings.mEnabled;
    return result;
}

int64_t WallClockOffsetMs(const Graph::GraphTime& time)
{
    const auto difference = time.ToSystemTime() - std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(difference).count() / 1000;
}

}  // namespace

KezOscilloscopeInstrument::KezOscilloscopeInstrument(const DependencyInjector& injector, KezDevice* device,
                                                     KezCalibrationProfile calibration)
    : KezOscilloscopeInstrument(injector, MakeKezDeviceAccess(*device), std::move(calibration))
{
}

KezOscilloscopeInstrument::KezOscilloscopeInstrument(const DependencyInjector& injector,
                                                     std::shared_ptr<OscilloscopeDeviceAccess> device,
                                                     KezCalibrationProfile calibration)
    : mDevice(std::move(device)),
      mDependencyInjector(injector),
      mAnalogTestPattern(AnalogTestPatternRequested()),
      mCalibration(std::move(calibration))
{
}

KezOscilloscopeInstrument::~KezOscilloscopeInstrument()
{
    if (mProcessPendingTask.Valid())
        mProcessPendingTask.Cancel();
    mSimulator.store(nullptr);
}

void KezOscilloscopeInstrument::Initialize()
{
    const auto constants = mDevice->GetDeviceConstants();
    if (!constants)
        throw ZelkorException("The oscilloscope needs the device constants before it is initialised");
    {
        std::scoped_lock lock(mPendingMutex, mAppliedMutex);
        mDeviceConstants = *constants;
    }
    auto provider = mDependencyInjector.GetInterface<Graph::TaskExecutorProvider>();
    mProcessPendingTask = provider->GetTaskExecutor()->CreateRepeatingTask(
        [this](Tasks::TaskHandle&) { ProcessPendingConfiguration(); }, "ScopeProcessPending", 0, 0);
    mAnalogTestPattern = AnalogTestPatternRequested();
    mSimulated = mDevice->IsSimulated();
    if (mSimulated)
    {
        auto waveforms = mWaveformCallbacks;
        auto digital = mDigitalMessageCallbacks;
        mSimulator.store(std::make_shared<OscilloscopeSimulator>(
            mDeviceConstants, mDevice->GetOriginTime(),
            [waveforms](std::shared_ptr<Graph::VectorRawWaveformData> batch) { waveforms.Invoke(batch); },
            [digital](std::shared_ptr<Graph::VectorKezDigitalMessage> batch) { digital.Invoke(batch); }));
    }
    mInitialized = true;
    ResetToDefault();
    mProcessPendingTask.EnableTask();
}

KezDeviceConstants KezOscilloscopeInstrument::GetDeviceConstants() const
{
    std::lock_guard lock(mPendingMutex);
    return mDeviceConstants;
}

uint32_t KezOscilloscopeInstrument::SetConfiguration(OscilloscopeConfiguration configuration, uint64_t callId)
{
    TimedScope timed("SetConfiguration");
    if (!mInitialized)
        throw OscilloscopeConfigurationError("The oscilloscope is not initialised");
    uint32_t id = 0;
    {
        std::scoped_lock lock(mPendingMutex, mAppliedMutex);
        std::optional<ConfigurationState> previous;
        if (!mAppliedStates.Empty())
            previous = *mAppliedStates.begin();
        // Throws before anything changes.
        PreprocessedConfiguration result =
            PreprocessConfiguration(mDeviceConstants, mCalibration, std::move(configuration), previous);
        ConfigurationState state;
        state.mId = mPendingState.mId + 1;
        state.mCallId = callId;
        state.mConfiguration = std::move(result.mConfiguration);
        state.mHardwareConfiguration = result.mHardwareConfiguration;
        state.mTriggerParameters = result.mTriggerParameters;
        mPendingState = std::move(state);
        id = mPendingState.mId;
    }
    if (mProcessPendingTask.Valid())
        mProcessPendingTask.EnableTask();
    return id;
}

bool KezOscilloscopeInstrument::WaitForApplied(uint32_t id, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mAppliedMutex);
    return mAppliedChanged.wait_for(lock, timeout, [&] {
        // Ids count up in 32 bits; "not older" by their signed distance.
        return !mAppliedStates.Empty() && static_cast<int32_t>(mAppliedStates.begin()->mId - id) >= 0;
    });
}

void KezOscilloscopeInstrument::PushApplied(const ConfigurationState& state)
{
    mAppliedStates.PushBack(state);
    mAppliedChanged.notify_all();
}

KezOscilloscopeInstrument::ConfigurationState KezOscilloscopeInstrument::GetConfiguration() const
{
    std::lock_guard lock(mPendingMutex);
    return mPendingState;
}

std::vector<KezOscilloscopeInstrument::ConfigurationState> KezOscilloscopeInstrument::GetAppliedStates() const
{
    std::lock_guard lock(mAppliedMutex);
    return {mAppliedStates.begin(), mAppliedStates.end()};
}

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
            mProcessPendingTask.DisableTask();
            return;
        }
        next = mPendingState;
    }
    if (mSimulated)
    {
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
        mConfiguring = true;
    }
    const ConfigurationChanges changes = previous ? CompareConfigurationStates(*previous, next) : ConfigurationChanges::All();
    LogConfigurationState(next, mDeviceConstants);

    std::optional<KezInstrumentError> failure;
    try
    {
        mDevice->WithHardware([&](OscilloscopeHardware& hardware) {
            try
            {
                ApplyState(hardware, changes, next, previous);
            }
            catch (const DeviceError& error)
            {
                const std::string message = fmt::format("Error while updating oscilloscope configuration: {}", error.message());
                ZLOG_CRITICAL(Loggers::kez__scope, "{}", message);
                failure = KezInstrumentError{kCommunicationFailure, message};
                std::lock_guard lock(mAppliedMutex);
                PushApplied(next);
            }
        });
    }
    catch (const DeviceError&)
    {
        // The device is in its error state; it sets an error on its instruments, which stops the task.
    }
    if (failure)
        SetError(*failure);
}

void KezOscilloscopeInstrument::ApplyState(OscilloscopeHardware& hardware, const ConfigurationChanges& changes,
                                           const ConfigurationState& next,
                                           const std::optional<ConfigurationState>& previous)
{
    KezFpga& fpga = hardware.Fpga();
    const OscilloscopeConfiguration& n = next.mConfiguration;
    const size_t count = static_cast<size_t>(std::clamp<int64_t>(mDeviceConstants.mAnalogChannelCount, 0, 4));
    const bool anyAnalogChanged = changes.AnyAnalogChanged();

    // 1-3: stop what is about to change.
    if (anyAnalogChanged || changes.mTriggerChanged || changes.mSamplingChanged)
    {
        ZLOG_DEBUG(Loggers::kez__scope, "Disabling analog channels before applying configuration changes");
        fpga.DisableAnalogTrigger();
    }
    fpga.DisableAnalogChannels();
    if (anyAnalogChanged || changes.AnyDigitalChanged())
    {
        std::array<bool, 4> keep{};
        for (size_t ch = 0; ch < 4; ++ch)
            keep[ch] = n.mChannelConfigurations[ch].mDigitalSettings.mEnabled && !changes.mAnalogChanged[ch] &&
                       !changes.mDigitalChanged[ch];
        fpga.SetEnabledDigitalDerivedChannels(keep);
    }

    // 4: the FPGA's test data.
    if (!previous || previous->mConfiguration.mOptions.mEnableFpgaTriangleTestPattern !=
                         n.mOptions.mEnableFpgaTriangleTestPattern)
    {
        KezFpga::TestDataConfiguration test;
        test.mTestPatternEnabled = mAnalogTestPattern || n.mOptions.mEnableFpgaTriangleTestPattern;
        test.mDataObjectEnabled = false;
        test.mFrequency = 0;
        test.mSize = 0;
        fpga.SetTestDataConfiguration(test);
    }

    // 5: sampling.
    const bool continuous = n.mTriggerConfiguration.mMode == ScopeTriggerMode::Continuous;
    if (changes.mSamplingChanged)
    {
        const AnalogSamplingConfiguration& sampling = n.mAnalogSamplingConfiguration;
        const DdrOverflowBehavior overflow = sampling.mOverrideDdrOverflowBehavior.value_or(
            continuous ? DdrOverflowBehavior::AbortWaveform : DdrOverflowBehavior::FinishWaveform);
        const auto record = ToFpgaSamplingConfig(sampling, mDeviceConstants, overflow);
        ZLOG_DEBUG(Loggers::kez__scope,
                   "Setting sampling config, downsample={}, pre={}, post={}, stats={}, chunk_size={}, "
                   "ddr_overflow_behavior={}",
                   record.mDownsampleRatio, record.mPreTriggerLength, record.mPostTriggerLength,
                   record.mAnalogStatsEnabled, record.mSamplesPerChunk, record.mDdrOverflowBehavior);
        fpga.SetAnalogChannelConfiguration(record, continuous);
    }

    // 6: the front end of the channels that changed.
    if (anyAnalogChanged)
    {
        std::array<AfeChannelConfiguration, 4> relays{};
        for (size_t ch = 0; ch < count; ++ch)
        {
            const ChannelHardwareConfiguration& h = next.mHardwareConfiguration[ch];
            const AnalogChannelConfiguration& analog = n.mChannelConfigurations[ch].mAnalogSettings;
            relays[ch] = {static_cast<uint8_t>(analog.mCoupling == Coupling::DcCoupling ? 1 : 0),
                          static_cast<uint8_t>(h.mAttenuator1 ? 1 : 0), static_cast<uint8_t>(h.mAttenuator2 ? 1 : 0)};
            if (changes.mVgaChanged[ch])
            {
                VgaConfig vga;
                vga.mPreampMode = static_cast<VgaPreampMode>(h.mVgaPreamp);
                vga.mPowerMode = static_cast<VgaPowerMode>(1);
                vga.mFilter = analog.mBandwidthLimit.value_or(static_cast<BandwidthLimit>(mDeviceConstants.mDefaultVgaFilter));
                vga.mLadderAttenuation = h.mVgaLadderAttenuation;
                ZLOG_DEBUG(Loggers::kez__scope, "Updating VGA ch {} gain={} attn={} filter={}", ch,
                           h.mVgaPreamp != 0 ? "high" : "low", h.mVgaLadderAttenuation, vga.mFilter);
                hardware.SetVga(static_cast<uint8_t>(ch), vga);
            }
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
        const auto now1 = std::chrono::steady_clock::now();
        for (size_t ch = 0; ch < 4; ++ch)
            mAfeSettleDeadlines[ch] = std::max(
                mAfeSettleDeadlines[ch], now1 + std::chrono::microseconds(ChannelSettleMicroseconds(changes, ch)));
    }

    // 7: derived digital channels.
    const auto now2 = std::chrono::steady_clock::now();
    std::array<bool, 4> derived{};
    for (size_t ch = 0; ch < count; ++ch)
    {
        const DerivedDigitalChannelConfiguration& digital = n.mChannelConfigurations[ch].mDigitalSettings;
        derived[ch] = digital.mEnabled;
        if (!changes.mDigitalChanged[ch])
            continue;
        if (anyAnalogChanged)
        {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::nanoseconds>(mAfeSettleDeadlines[ch] - now2).count();
            fpga.SetDigitalDerivedInitialHoldoff(std::max<int64_t>(0, NanosecondsToSamples(mDeviceConstants, remaining)));
        }
        if (digital.mEnabled)
        {
            // Clamp the product before it becomes an integer: a huge width must not wrap.
            const double samples = std::clamp(
                std::trunc(digital.mMinimumPulseWidthSeconds * mDeviceConstants.mDerivedDigitalSampleRateHz), 0.0,
                static_cast<double>(std::numeric_limits<uint32_t>::max()));
            const uint32_t width = QuantizePulseWidth(static_cast<uint32_t>(samples));
            fpga.SetDigitalDerivedConfiguration(static_cast<uint8_t>(ch), {digital.mInvert, width});
            const auto& transform = next.mHardwareConfiguration[ch].mAdcToVoltageTransform;
            const int16_t low = VoltsToAdcCode(mDeviceConstants, transform, digital.mVinLow);
            const int16_t high = VoltsToAdcCode(mDeviceConstants, transform, digital.mVinHigh);
            fpga.SetDigitalDerivedThresholds(static_cast<uint8_t>(ch), low, high);
            ZLOG_DEBUG(Loggers::kez__scope, "ch {} thresholds= {}, {}, pulse_width={}", ch, low, high, width);
        }
    }

    // 8-9: ids, enables, and the state becomes the newest applied one.
    fpga.SetDigitalDerivedConfigurationId(next.mId);
    fpga.SetEnabledDigitalDerivedChannels(derived);
    fpga.SetConfigurationIds(next.mId, next.mId, next.mId, next.mId);
    {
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
    const int64_t remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(latest - now2).count();
    const uint64_t begin =
        fpga.GetTimestamp() + static_cast<uint64_t>(std::max<int64_t>(0, NanosecondsToSamples(mDeviceConstants, remaining)));
    std::lock_guard lock(mAppliedMutex);
    mConfiguring = false;
    mAnalogBeginTimestamp = begin;
    if (mPendingRequest)
    {
        ZLOG_DEBUG(Loggers::kez__scope, "  Cancel pending waveform request {}", mPendingRequest->mId);
        const uint64_t id = mPendingRequest->mId;
        mPendingRequest.reset();
        mWaveformRequestFailureCallbacks.Invoke(id, WaveformRequestFailure::Rejected);
    }
}

void KezOscilloscopeInstrument::SimulationStep(Tasks::TaskHandle&)
{
    Simulate(Graph::GraphTime(std::chrono::system_clock::now()));
}

void KezOscilloscopeInstrument::Simulate(const Graph::GraphTime& now)
{
    if (auto simulator = mSimulator.load())
        simulator->Simulate(now);
}

void KezOscilloscopeInstrument::SetChannelSimulatorConfiguration(int channel,
                                                                 const OscilloscopeSimulatorChannelConfiguration& setting)
{
    std::lock_guard lock(mAppliedMutex);
    if (auto simulator = mSimulator.load())
        simulator->SetChannelSimulatorConfiguration(channel, setting);
}

void KezOscilloscopeInstrument::SetChannelSimulatorSignal(int channel, std::unique_ptr<SimulatorSignal> signal)
{
    std::lock_guard lock(mAppliedMutex);
    if (auto simulator = mSimulator.load())
        simulator->SetChannelSignal(channel, std::move(signal));
}

void KezOscilloscopeInstrument::ResetToDefault()
{
    if (!mInitialized)
        return;
    ZLOG_INFO(Loggers::kez__scope, "Resetting OscilloscopeInstrument to default configuration");
    SetConfiguration(OscilloscopeConfiguration{}, 0);
    std::lock_guard data(mDataMutex);
    std::lock_guard applied(mAppliedMutex);
    mPendingWaveforms.reset();
    mPendingRequest.reset();
}

void KezOscilloscopeInstrument::HandleError()
{
    ZLOG_WARN(Loggers::kez__scope, "Error in KezDevice, stopping pending configuration task");
    if (mProcessPendingTask.Valid())
        mProcessPendingTask.DisableTask();
}

void KezOscilloscopeInstrument::FlushPendingData()
{
    std::shared_ptr<Graph::VectorRawWaveformData> waveforms;
    std::shared_ptr<Graph::VectorKezDigitalMessage> digital;
    {
        std::lock_guard lock(mDataMutex);
        waveforms = std::move(mPendingWaveforms);
        digital = std::move(mPendingDigitalMessages);
        mPendingWaveforms.reset();
        mPendingDigitalMessages.reset();
    }
    if (waveforms)
        mWaveformCallbacks.Invoke(waveforms);
    if (digital)
        mDigitalMessageCallbacks.Invoke(digital);
}

void KezOscilloscopeInstrument::HandleData(const KezDataHeader& header, const SharedSpanList& payload)
{
    if (HasError())
        return;
    std::lock_guard lock(mDataMutex);
    switch (header.mType)
    {
    case KezDataType::Waveform: HandleWaveformData(payload); break;
    case KezDataType::Digital: HandleDigitalData(payload); break;
    default: ZLOG_WARN(Loggers::kez__scope, "Received unexpected data type"); break;
    }
}

Graph::GraphTime KezOscilloscopeInstrument::TimestampToGraphTime(uint64_t timestamp) const
{
    return mDevice->GetOriginTime() + static_cast<double>(timestamp) / mDeviceConstants.mTimestampRateHz;
}

std::optional<uint64_t> KezOscilloscopeInstrument::GraphTimeToTimestamp(const Graph::GraphTime& time) const
{
    const double seconds = time - mDevice->GetOriginTime();
    if (seconds < 0.0)
        return std::nullopt;
    return static_cast<uint64_t>(seconds * mDeviceConstants.mTimestampRateHz);
}

void KezOscilloscopeInstrument::HandleWaveformData(const SharedSpanList& payload)
{
    KezWaveformData chunk;
    try
    {
        chunk = ParseKezWaveformData(payload);
    }
    catch (const KezSerializationError& error)
    {
        const std::string message = fmt::format("Error while deserializing waveform data: {}", error.message());
        SetError({kMalformedData, message});
        ZLOG_CRITICAL(Loggers::kez__scope, "{}", message);
        std::vector<uint8_t> head(std::min<uint64_t>(64, payload.Size()));
        payload.Copy(head.data(), 0, head.size());
        Utilities::PrintBytes(ByteSpan(head.data(), head.size()), 4);
        return;
    }
    const uint64_t ts = chunk.mTimestamp | chunk.mTimestampRemainder;
    if (chunk.mSoftwareTrigger)
        ZLOG_DEBUG(Loggers::kez__scope,
                   "id={}, start={}, end={}, sample_count={}, config_id={}, ts={}, software={}, cur_overflow={}, "
                   "prev_overflow={}, samples={}",
                   chunk.mWaveformId, chunk.mFirstChunk, chunk.mLastChunk, chunk.mSampleCount, chunk.mConfigurationId,
                   ts, chunk.mSoftwareTrigger, chunk.mCurrentOverflow, chunk.mPreviousOverflow, chunk.mSampleCount);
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
            ZLOG_WARN(Loggers::kez__scope, "Could not read the converter link status: {}", error.message());
        }
        ZLOG_CRITICAL(Loggers::kez__scope, "Waveform timestamp jumped back in time, {} -> {}", mLastWaveformTimestamp, ts);
        // Published chunks must keep their time order: this one is dropped.
        mLastWaveformTimestamp = ts;
        ZLOG_CRITICAL(Loggers::kez__scope, "Dropping waveform chunk whose timestamp runs backwards");
        return;
    }
    mLastWaveformTimestamp = ts;
    if (chunk.mChannel > 3)
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "Received waveform with invalid channel: {}", chunk.mChannel);
        return;
    }
    if (chunk.mPreviousOverflow)
        ZLOG_WARN(Loggers::kez__scope, "Previous waveform caused a DDR overflow event");
    if (chunk.mCurrentOverflow)
        ZLOG_WARN(Loggers::kez__scope, "Current waveform caused a DDR overflow event");

    std::optional<Graph::RawWaveformData> result;
    {
        std::lock_guard lock(mAppliedMutex);
        std::optional<uint64_t> requestId;
        if (chunk.mSoftwareTrigger)
        {
            if (!mPendingRequest)
            {
                ZLOG_WARN(Loggers::kez__scope, "Received a software trigger, but there was no pending request");
                return;
            }
            if (ts != mPendingRequest->mTriggerTimestamp)
            {
                ZLOG_WARN(Loggers::kez__scope,
                          "Received a software trigger that does not match the pending request (requested={}, "
                          "received={})",
                          mPendingRequest->mTriggerTimestamp, ts);
                return;
            }
            if (chunk.mCurrentOverflow)
            {
                if (chunk.mFirstChunk)
                {
                    const uint64_t id = mPendingRequest->mId;
                    ZLOG_WARN(Loggers::kez__scope, "Received an empty software trigger for {}", id);
                    mPendingRequest.reset();
                    mWaveformRequestFailureCallbacks.Invoke(id, WaveformRequestFailure::DataUnavailable);
                }
                else
                    ZLOG_CRITICAL(Loggers::kez__scope, "Dropping a later software chunk flagged with an overflow");
                return;
            }
            if (!mPendingRequest->mChannelsOutstanding[chunk.mChannel])
            {
                ZLOG_WARN(Loggers::kez__scope, "Received software triggered waveform for channel that has already completed");
                return;
            }
            requestId = mPendingRequest->mId;
            if (chunk.mLastChunk)
                mPendingRequest->mChannelsOutstanding[chunk.mChannel] = false;
            const auto& outstanding = mPendingRequest->mChannelsOutstanding;
            if (std::none_of(outstanding.begin(), outstanding.end(), [](bool b) { return b; }))
            {
                ZLOG_DEBUG(Loggers::kez__scope, "Software waveform {} complete", *requestId);
                mPendingRequest.reset();
            }
        }
        else if (mPendingRequest)
            return;

        if (mAppliedStates.Empty())
        {
            ZLOG_CRITICAL(Loggers::kez__scope, "Received waveform data before instrument was configured");
            return;
        }
        const auto match = std::find_if(mAppliedStates.begin(), mAppliedStates.end(),
                                        [&](const ConfigurationState& s) { return s.mId == chunk.mConfigurationId; });
        if (match == mAppliedStates.end())
        {
            ZLOG_INFO(Loggers::kez__scope, "Ignoring configuration id {}, expected {}", chunk.mConfigurationId,
                      mAppliedStates.begin()->mId);
            return;
        }
        const ConfigurationState& state = *match;
        const TriggerConfiguration& trigger = state.mConfiguration.mTriggerConfiguration;
        result = ProcessKezWaveformData(mReassemblyState, chunk, state.mCallId, trigger, state.mTriggerParameters,
                                        state.mConfiguration.mAnalogSamplingConfiguration,
                                        state.mHardwareConfiguration[std::min<size_t>(trigger.mChannelSource, 3)],
                                        state.mHardwareConfiguration[chunk.mChannel], mDeviceConstants,
                                        mDevice->GetOriginTime(), mDevice->GetSignalOffsets(), payload,
                                        !chunk.mSoftwareTrigger);
        if (!result)
            return;
        result->mRequestId = requestId;
        mLastWaveformEnd = result->GetGraphInterval().mEnd;
    }

    // Order of the channel's stream: the collections that receive it rely on it.
    auto& last = mLastChunks[chunk.mChannel];
    bool ordered = result->mWaveformChunkIndex < result->mTotalChunksInWaveform;
    if (ordered && last)
    {
        if (last->mWaveformId == result->mWaveformId)
            ordered = last->mWaveformChunkIndex + 1 == result->mWaveformChunkIndex &&
                      last->mSampleInterval.mEnd == result->mSampleInterval.mBegin;
        else
            ordered = result->mWaveformId > last->mWaveformId && result->mWaveformChunkIndex == 0;
        ordered = ordered && !(result->GetGraphInterval().mBegin < last->GetGraphInterval().mEnd);
    }
    uint64_t& dropped = mOutOfOrderDropped[chunk.mChannel];
    if (!ordered)
    {
        if (dropped++ == 0)
            ZLOG_CRITICAL(Loggers::kez__scope,
                          "Dropping out-of-order waveform chunk: waveform {} chunk {} of {} on channel {} (the ones "
                          "after it are counted)",
                          result->mWaveformId, result->mWaveformChunkIndex, result->mTotalChunksInWaveform,
                          result->mChannel);
        return;
    }
    if (dropped > 0)
    {
        ZLOG_CRITICAL(Loggers::kez__scope, "Dropped {} out-of-order waveform chunks on channel {}", dropped,
                      result->mChannel);
        dropped = 0;
    }
    last = *result;
    if (!mPendingWaveforms)
        mPendingWaveforms = std::make_shared<Graph::VectorRawWaveformData>();
    mPendingWaveforms->mChunks.push_back(std::move(*result));
}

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
        SetError({kMalformedData, message});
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
                ZLOG_WARN(Loggers::kez__scope, "Jumped back in time - New start time starts before old end time. {} < {}",
                          start, end);
        }
        stream = DerivedDigitalStream{mDeviceConstants.mDerivedDigitalSampleRateHz, start, 0, 0, header.mStart->mId};
        const int64_t offsetMs = WallClockOffsetMs(start);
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
    std::vector<uint8_t> runs(header.mRleByteCount);
    payload.Copy(runs.data(), header.mDataOffset, runs.size());
    Digital::DigitalSequence sequence(Digital::CopyToByteArray(runs.data(), runs.size()),
                                      header.mInitialBitState ? Digital::BitState::High : Digital::BitState::Low,
                                      Digital::Ratio());
    KezDigitalMessage message;
    message.mId = stream->mId;
    message.mChannel = header.mChannel;
    message.mIsStart = header.mStart.has_value();
    message.mStartFlag = header.mStart && header.mStart->mStartFlag;
    message.mSamplingConfiguration = {stream->mSampleRateHz, stream->mStartTime};
    message.mData = std::make_shared<Graph::DigitalData>(std::move(sequence));
    if (!mPendingDigitalMessages)
        mPendingDigitalMessages = std::make_shared<Graph::VectorKezDigitalMessage>();
    mPendingDigitalMessages->mMessages.push_back(std::move(message));
}

WaveformRequestFailure KezOscilloscopeInstrument::RequestWaveform(uint64_t id, Graph::GraphTime time)
{
    if (mSimulated)
    {
        std::scoped_lock lock(mPendingMutex, mAppliedMutex);
        if (!AnyAnalogEnabled(mPendingState.mConfiguration))
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled", id);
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
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled", id);
            return WaveformRequestFailure::AllChannelsDisabled;
        }
        if (mAppliedStates.Empty())
        {
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because we have not configured the device", id);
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
        const int64_t ddrBegin =
            now ? static_cast<int64_t>(*now) - r * mDeviceConstants.mMaxTriggerBufferSamples : 0;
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
            ZLOG_DEBUG(Loggers::kez__scope, "Rejecting waveform request {} because all analog channels are disabled", id);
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
