#include "kez/recorder/DataRecorder.h"
#include "kez/recorder/Overloaded.h"

#include "kez_device/KezDevice.h"
#include "kez_device/instruments/KezLogicAnalyzerInstrument.h"
#include "kez_device/instruments/KezOscilloscopeInstrument.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace Zelkor {

namespace {

constexpr double kDefaultLogicThresholdVolts = 1.2;
constexpr int64_t kTriggerHoldoffSamples = 8;

}  // namespace

DataRecorder::DataRecorder(KezDevice& device, RecordDataOptions options, DataRecorderTimings timings)
    : mSession(std::move(options), timings), mDevice(&device)
{
}

DataRecorder::~DataRecorder()
{
    mStateRegistration.reset();
    mInstrumentErrorRegistration.reset();
    mInstrumentRemovedRegistration.reset();
    mSession.FinishProcessing();
    mWaveformRegistration.reset();
    for (auto& [channel, recorder] : mSession.AnalogRecorders())
        recorder.mInstrument.reset();
    for (auto& [channel, recorder] : mSession.DerivedRecorders())
    {
        recorder.mRegistration.Unregister();
        recorder.mInstrument.reset();
    }
    for (auto& [port, recorder] : mSession.PortRecorders())
    {
        recorder.mRegistrations.clear();
        recorder.mInstrument.reset();
    }
}

// --- waiting for instruments ------------------------------------------------------------------

std::vector<int32_t> DataRecorder::GetInstrumentStatus() const
{
    const auto instruments = mDevice->GetInstruments();
    ZLOG_INFO(Loggers::main, "Checking to see if instruments are available");
    std::vector<int32_t> missing;
    const DataRecorderSession& session = mSession;
    if ((!session.DerivedRecorders().empty() || !session.AnalogRecorders().empty()) && !instruments[0])
        missing.push_back(0);
    for (const auto& [port, recorder] : session.PortRecorders())
    {
        const int32_t id = port + 1;
        const std::optional<InstrumentInfo>* slot =
            id >= 1 && id < static_cast<int32_t>(instruments.size()) ? &instruments[static_cast<size_t>(id)] : nullptr;
        bool good = slot && slot->has_value() && (*slot)->type == KezInstrumentType::DigitalProbe && !(*slot)->error;
        if (slot && slot->has_value() && (*slot)->error)
            ZLOG_WARN(Loggers::main, "Instrument {} has an error: {} ({})", id, (*slot)->error->message,
                      (*slot)->error->code);
        if (!good)
            missing.push_back(id);
    }
    return missing;
}

void DataRecorder::WaitForInstruments(std::vector<int32_t>& missing, int64_t timeoutSeconds)
{
    // Saturated: a limit beyond a millisecond count is as good as forever.
    constexpr int64_t kLongestSeconds = std::chrono::milliseconds::max().count() / 1000 / 2;
    WaitForInstruments(missing,
                       std::chrono::milliseconds(std::clamp<int64_t>(timeoutSeconds, 0, kLongestSeconds) * 1000));
}

void DataRecorder::WaitForInstruments(std::vector<int32_t>& missing, std::chrono::milliseconds timeout)
{
    std::mutex mutex;
    std::condition_variable condition;
    const auto notify = [&] {
        {
            std::lock_guard lock(mutex);
        }
        condition.notify_one();
    };
    const auto wake = [&](uint8_t) {
        ZLOG_INFO(Loggers::main, "Notified that an instrument has been added");
        notify();
        ZLOG_INFO(Loggers::main, "Returning");
    };
    Graph::RegistrationHandle added = mDevice->RegisterInstrumentAddedCallback(wake);
    Graph::RegistrationHandle failed = mDevice->RegisterInstrumentErrorCallback(wake);
    // A device in its error state brings no instrument any more.
    Graph::RegistrationHandle state = mDevice->RegisterStateChangeCallback([&](const DeviceState& now) {
        if (std::holds_alternative<DSError>(now))
            notify();
    });
    {
        std::unique_lock lock(mutex);
        ZLOG_INFO(Loggers::main, "Waiting for instruments...");
        const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
        condition.wait_until(lock, deadline, [&] {
            if (std::holds_alternative<DSError>(mDevice->GetState()))
                return true;
            const bool available = GetInstrumentStatus().empty();
            ZLOG_INFO(Loggers::main, "Are instruments available: {}", available);
            return available;
        });
        missing = GetInstrumentStatus();
    }
    added.Unregister();
    failed.Unregister();
    state.Unregister();
}

// --- starting -------------------------------------------------------------------------------------

double DataRecorder::PulseWidthSeconds(int64_t samples, double derivedDigitalSampleRateHz)
{
    return static_cast<double>(samples) / derivedDigitalSampleRateHz;
}

OscilloscopeConfiguration DataRecorder::BuildScopeConfiguration(const RecordDataOptions& options,
                                                                const KezDeviceConstants& constants)
{
    OscilloscopeConfiguration configuration;
    for (const EnabledChannel& entry : options.mEnabledChannels)
    {
        std::visit(
            Overloaded{
                [](const LogicAnalyzerChannel&) {},
                [&](const DerivedDigitalChannel& derived) {
                    auto& digital =
                        configuration.mChannelConfigurations.at(static_cast<size_t>(derived.mChannel)).mDigitalSettings;
                    digital.mEnabled = true;
                    digital.mVinHigh = derived.mThresholdHigh;
                    digital.mVinLow = derived.mThresholdLow;
                    // The width is counted in samples of the derived-digital stream.
                    digital.mMinimumPulseWidthSeconds = derived.mMinimumPulseWidthSamples
                                                            ? PulseWidthSeconds(*derived.mMinimumPulseWidthSamples,
                                                                                constants.mDerivedDigitalSampleRateHz)
                                                            : 0.0;
                },
                [&](const AnalogChannel& analog) {
                    auto& settings =
                        configuration.mChannelConfigurations.at(static_cast<size_t>(analog.mChannel)).mAnalogSettings;
                    settings = AnalogChannelConfiguration{};
                    settings.mEnabled = true;
                    settings.mAfeConfig = AfeConfig_VoltageScale{analog.mCenterVoltage - analog.mVoltageRange / 2,
                                                                 analog.mCenterVoltage + analog.mVoltageRange / 2};
                    settings.mProbeAttenuation = static_cast<double>(static_cast<int32_t>(analog.mProbeAttenuation));
                },
                [&](const RawAnalogChannel& raw) {
                    auto& settings =
                        configuration.mChannelConfigurations.at(static_cast<size_t>(raw.mChannel)).mAnalogSettings;
                    settings = AnalogChannelConfiguration{};
                    settings.mEnabled = true;
                    AfeConfig_RawHardware hardware = AfeConfig_RawHardware::ForConfigNumber(raw.mAfeConfigNumber);
                    hardware.mDacVoltage = raw.mDacVoltage;
                    settings.mAfeConfig = hardware;
                    settings.mCoupling = raw.mCoupling;
                    settings.mBandwidthLimit = raw.mBandwidthLimit;
                    settings.mProbeAttenuation = static_cast<double>(static_cast<int32_t>(raw.mProbeAttenuation));
                }},
            entry);
    }
    if (!options.mAnalogSettings)
        return configuration;

    const int32_t ratio = options.mAnalogSettings->mDownsampleRatio;
    AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    sampling.mDownsampleRatio = static_cast<uint32_t>(ratio);
    std::visit(Overloaded{[&](const TriggeredCaptureSettings& triggered) {
                              sampling.mPreTriggerIndex = -static_cast<int64_t>(triggered.mPreTriggerSamples);
                              sampling.mPostTriggerIndex = triggered.mPostTriggerSamples;
                              trigger.mEnabled = true;
                              trigger.mChannelSource = static_cast<uint8_t>(triggered.mTriggerAnalogChannel);
                              trigger.mThreshold = triggered.mThresholdVoltage;
                              trigger.mHysteresis = triggered.mTriggerHysteresis;
                              trigger.mType = triggered.mTriggerType;
                              trigger.mTriggerHoldoffSamples = kTriggerHoldoffSamples;
                              trigger.mMode =
                                  triggered.mMinWaveforms == 1 ? ScopeTriggerMode::OneShot : ScopeTriggerMode::Normal;
                          },
                          [&](const TimedCaptureSettings& timed) {
                              sampling.mPreTriggerIndex = 0;
                              sampling.mPostTriggerIndex =
                                  static_cast<int64_t>(constants.mAdcSampleRateHz / ratio * timed.mDurationSec);
                              trigger.mEnabled = true;
                              trigger.mChannelSource = 0;
                              trigger.mThreshold = 0.0;
                              trigger.mHysteresis = 0.0;
                              trigger.mTriggerHoldoffSamples = 0;
                              trigger.mMode = ScopeTriggerMode::FreeRun;
                          }},
               options.mCaptureSettings);
    return configuration;
}

void DataRecorder::StartSmartCables()
{
    const auto instruments = mDevice->GetInstruments();
    const RecordDataOptions& options = mSession.Options();
    for (auto& [port, recorder] : mSession.PortRecorders())
    {
        const size_t id = static_cast<size_t>(port) + 1;
        if (port < 0 || id >= instruments.size() || !instruments[id])
            throw std::runtime_error(fmt::format("Logic analyzer probe missing from port {}.", port));
        recorder.mInstrument =
            std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(mDevice->GetInstrument(instruments[id]->id));
        if (!recorder.mInstrument)
            throw std::runtime_error(fmt::format("Logic analyzer probe missing from port {}.", port));
        mWatchedInstruments.push_back(instruments[id]->id);
        mWatchedCables.emplace_back(instruments[id]->id, port);

        DigitalProbeConfiguration real;
        real.mThresholdVolts =
            options.mLogicAnalyzerSettings ? options.mLogicAnalyzerSettings->mThreshold : kDefaultLogicThresholdVolts;
        for (int32_t channel = 0; channel < 4; ++channel)
        {
            ProbeChannelConfiguration& setting = real.mChannels[static_cast<size_t>(channel)];
            const auto found = recorder.mChannelSettings.find(channel);
            setting.mEnabled = found != recorder.mChannelSettings.end();
            if (!setting.mEnabled)
                continue;
            recorder.mCollections.try_emplace(channel);
            if (found->second.mMinimumPulseWidthSamples)
                setting.mGlitchFilter = GlitchFilterSamples{*found->second.mMinimumPulseWidthSamples};
        }

        LogicAnalyzerPortRecorder* target = &recorder;
        recorder.mRegistrations.push_back(recorder.mInstrument->RegisterDigitalMessageCallback(
            [this, target](std::shared_ptr<Graph::VectorKezDigitalMessage> batch) {
                mSession.OnLogicAnalyzerData(*target, batch);
            }));

        // Data of the blank configuration, or of anything before it, carries another id.
        const uint64_t blank = recorder.mInstrument->Configure(DigitalProbeConfiguration{});
        mSession.ExpectPortConfiguration(port, blank + 1);
        const uint64_t configured = recorder.mInstrument->Configure(real);
        if (configured != blank + 1)
            throw std::runtime_error(fmt::format(
                "the logic analyzer on port {} was configured by someone else while the recording started", port));
    }
}

void DataRecorder::StartOscilloscope()
{
    auto scope = std::dynamic_pointer_cast<KezOscilloscopeInstrument>(mDevice->GetInstrument(0));
    if (!scope)
        throw std::runtime_error("Oscilloscope missing.");
    const std::optional<KezDeviceConstants> constants = mDevice->GetDeviceConstants();
    if (!constants)
        throw std::runtime_error("the instrument's constants are not known");
    const RecordDataOptions& options = mSession.Options();
    const OscilloscopeConfiguration real = BuildScopeConfiguration(options, *constants);

    for (auto& [channel, recorder] : mSession.DerivedRecorders())
    {
        recorder.mInstrument = scope;
        DerivedDigitalRecorder* target = &recorder;
        recorder.mRegistration = scope->DigitalMessageCallbacks().RegisterCallback(
            [this, target](std::shared_ptr<Graph::VectorKezDigitalMessage> batch) {
                mSession.OnDerivedDigitalData(*target, batch);
            });
    }
    const auto* triggered = std::get_if<TriggeredCaptureSettings>(&options.mCaptureSettings);
    for (auto& [channel, recorder] : mSession.AnalogRecorders())
        recorder.mInstrument = scope;
    if (triggered && options.mAnalogSettings)
        mSession.SetWaveformSeconds(
            static_cast<double>(int64_t{triggered->mPreTriggerSamples} + triggered->mPostTriggerSamples) *
            options.mAnalogSettings->mDownsampleRatio / constants->mAdcSampleRateHz);
    if (!mSession.AnalogRecorders().empty())
        mWaveformRegistration = scope->WaveformCallbacks().RegisterCallback(
            [this](std::shared_ptr<Graph::VectorRawWaveformData> batch) { mSession.OnWaveformData(std::move(batch)); });

    const uint32_t blank = scope->SetConfiguration(OscilloscopeConfiguration{}, 0);
    const uint32_t expected = blank + 1;
    mSession.ExpectScopeConfiguration(expected);
    const uint32_t configured = scope->SetConfiguration(real, 1);
    if (configured != expected)
        throw std::runtime_error("the oscilloscope was configured by someone else while the recording started");
}

void DataRecorder::WatchInstrumentErrors()
{
    // The ids are complete before the registration and never change after it: the callback
    // reads them on the mailbox thread.
    mInstrumentErrorRegistration =
        mDevice->RegisterInstrumentErrorCallback([this](uint8_t id) { OnInstrumentError(id); });
    // One that failed before the registration called nothing; its slot already holds the error
    // (the table records it before it calls back), so one failing meanwhile is seen here or
    // calls back, perhaps both: only the first report counts.
    for (const uint8_t id : mWatchedInstruments)
        OnInstrumentError(id);

    // An unplugged cable sends nothing more either, and says nothing: its slot just empties.
    mInstrumentRemovedRegistration =
        mDevice->RegisterInstrumentRemovedCallback([this](uint8_t id) { OnInstrumentRemoved(id); });
    const auto instruments = mDevice->GetInstruments();
    for (const auto& [id, port] : mWatchedCables)
    {
        const std::optional<InstrumentInfo>& slot = instruments.at(static_cast<size_t>(port) + 1);
        if (!slot || slot->id != id)
            OnInstrumentRemoved(id);
    }
}

void DataRecorder::OnInstrumentRemoved(uint8_t id)
{
    for (const auto& [cable, port] : mWatchedCables)
        if (cable == id)
        {
            mSession.OnDeviceError(fmt::format("the smart cable on port {} was unplugged during the recording", port));
            return;
        }
}

void DataRecorder::OnInstrumentError(uint8_t id)
{
    if (std::find(mWatchedInstruments.begin(), mWatchedInstruments.end(), id) == mWatchedInstruments.end())
        return;
    const auto instruments = mDevice->GetInstruments();
    for (size_t index = 0; index < instruments.size(); ++index)
    {
        const std::optional<InstrumentInfo>& slot = instruments[index];
        // The error the device imposes when it fails is its own: the state callback reports
        // the device's text.
        if (!slot || slot->id != id || !slot->error || slot->error->code == KezInstrumentError::kDeviceFailed)
            continue;
        ZLOG_ERROR(Loggers::main, "{} reported an error (code {}) during the recording",
                   index == 0 ? std::string("the oscilloscope")
                              : fmt::format("the logic analyzer on port {}", index - 1),
                   slot->error->code);
        mSession.OnDeviceError(slot->error->message);
        return;
    }
}

void DataRecorder::StartRecording()
{
    // The device's error state ends the recording at once, with what came before it.
    const auto onState = [this](const DeviceState& state) {
        if (const auto* failed = std::get_if<DSError>(&state))
            mSession.OnDeviceError(failed->message);
    };
    mStateRegistration = mDevice->RegisterStateChangeCallback(onState);
    onState(mDevice->GetState());
    // What waits to be decoded has its share of what the capture may hold, and counts in it.
    mDevice->SetBulkBacklogBound(mSession.Budget().mDecodeBacklog);
    mBacklogWaitedBefore = mDevice->BulkBacklogWaited();
    mSession.CountDecodeBacklog([device = mDevice] { return device->BulkBacklogBytes(); });
    // So does an error of an instrument the recording reads: it sends nothing after it, so the
    // recording could only wait out its limit.
    if (!mSession.DerivedRecorders().empty() || !mSession.AnalogRecorders().empty())
        mWatchedInstruments.push_back(0);
    StartSmartCables();
    WatchInstrumentErrors();
    // Every capture with cables waits for all of them to stream (the oscilloscope starts only
    // then). One that stays silent is no reason to lose what the others record: it holds
    // completion back like any channel without data, and the capture ends short, naming it.
    if (!mSession.PortRecorders().empty() && !mSession.WaitForSmartCableData())
        ZLOG_ERROR(Loggers::main, "not all LASC channels collected data within the timeout; recording on without them");
    if (!mSession.DerivedRecorders().empty() || !mSession.AnalogRecorders().empty())
        StartOscilloscope();
    mSession.StartProcessing();
    mStarted = true;
}

// --- completion and stop ------------------------------------------------------------------------

bool DataRecorder::BlockUntilComplete()
{
    const CompletionOutcome waited = mSession.WaitForCompletion(
        [this](std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough) {
            mDevice->DeliverWhatArrived(deadline, enough);
        });
    if (waited == CompletionOutcome::FirstWaveformTimedOut)
        return false;
    if (waited == CompletionOutcome::DeviceFailed)
        TakeInWhatWasSent();
    StopRecording();
    mSession.FinishProcessing();
    // Judged on what is kept: the backlog stored after the limit may hold what was asked for.
    const CompletionOutcome outcome = mSession.JudgeStored(waited);
    mCompletionTimedOut = outcome == CompletionOutcome::CompletionTimedOut;
    mSession.TrimAndSummarise(mSession.TrimmedAs(outcome));
    return true;
}

void DataRecorder::TakeInWhatWasSent()
{
    const std::optional<std::chrono::steady_clock::time_point> end = mSession.DrainEnd();
    if (!end)
        return;
    const auto started = std::chrono::steady_clock::now();
    const bool all = mDevice->DeliverWhatWasSent(*end, [this] { return mSession.TakenInUpToTheError(); });
    ZLOG_INFO(Loggers::main, "taking in what the instruments sent before the device error took {} ms{}",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
              all ? "" : "; what was still on its way is left out");
}

void DataRecorder::StopRecording()
{
    for (auto& [port, recorder] : mSession.PortRecorders())
        if (recorder.mInstrument)
            recorder.mInstrument->Configure(DefaultProbeConfiguration(recorder.mInstrument->GetCableType()));
    for (auto& [port, recorder] : mSession.PortRecorders())
        recorder.mRegistrations.clear();
    for (auto& [channel, recorder] : mSession.DerivedRecorders())
        recorder.mRegistration.Unregister();
    mWaveformRegistration.reset();
    mStateRegistration.reset();
    mInstrumentErrorRegistration.reset();
    mInstrumentRemovedRegistration.reset();
    // The bound stays the capture's: the stream goes on during the trim and the export, where what
    // it brings is of no use (the next capture sets its own).
    mSession.NoteReadsWaited(
        std::chrono::duration<double>(mDevice->BulkBacklogWaited() - mBacklogWaitedBefore).count());
}

std::vector<std::filesystem::path> DataRecorder::Export() { return mSession.Export(); }

}  // namespace Zelkor
