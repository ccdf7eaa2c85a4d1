// The oscilloscope's life: construction, initialisation on the device, the simulator of a
// simulated device, reset, error and the time conversions. The configuration pipeline, the data
// handling and the waveform requests each have a file of their own.
#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include "task_executor/TaskExecutor.h"
#include "task_executor/TaskExecutorProvider.h"
#include "zelkor_base/Logging.h"

#include <cstdlib>

namespace Zelkor {

namespace {

// Brings the oscilloscope up and down, feeds its simulator and converts between device timestamps
// and graph time. Initialize needs the device constants to be available; it stores them, creates
// the configuration task and any simulator, applies the default configuration and enables the task
// last. HandleError disables that task, and the destructor cancels it before the rest is torn
// down. The analog test pattern is requested by the mere presence of its environment variable,
// whatever its value.
bool AnalogTestPatternRequested() { return std::getenv("ZELKOR_ANALOG_TEST_PATTERN") != nullptr; }

}  // namespace

KezOscilloscopeInstrument::KezOscilloscopeInstrument(const DependencyInjector& injector, KezDevice* device,
                                                     KezCalibrationProfile calibration)
    : KezOscilloscopeInstrument(injector, MakeKezDeviceAccess(*device), std::move(calibration))
{
}

KezOscilloscopeInstrument::KezOscilloscopeInstrument(const DependencyInjector& injector,
                                                     std::shared_ptr<OscilloscopeDeviceAccess> device,
                                                     KezCalibrationProfile calibration)
    : mDevice(std::move(device)), mDependencyInjector(injector), mAnalogTestPattern(AnalogTestPatternRequested()),
      mCalibration(std::move(calibration))
{
}

KezOscilloscopeInstrument::~KezOscilloscopeInstrument()
{
    // The task's function captures `this`, so it is cancelled first, while the members it uses
    // still exist.
    if (mProcessPendingTask.Valid())
        mProcessPendingTask.Cancel();
    mSimulator.store(nullptr);
    std::lock_guard lock(mDataMutex);
    EndOverflowRuns();
    EndReassemblyLogs(mReassemblyState);
}

void KezOscilloscopeInstrument::Initialize()
{
    const auto constants = mDevice->GetDeviceConstants();
    if (!constants)
        throw ZelkorException("The oscilloscope needs the device constants before it is initialised");
    {
        // Written under both mutexes, so a reader holding either one, such as GetDeviceConstants
        // or ReassembleChunk, cannot see a half-written set.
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
        // The simulator's functions capture these copies instead of `this`, so they do not depend
        // on the instrument's lifetime.
        auto waveforms = mWaveformCallbacks;
        auto digital = mDigitalMessageCallbacks;
        mSimulator.store(std::make_shared<OscilloscopeSimulator>(
            mDeviceConstants, mDevice->GetOriginTime(),
            [waveforms](std::shared_ptr<Graph::VectorRawWaveformData> batch) { waveforms.Invoke(batch); },
            [digital](std::shared_ptr<Graph::VectorKezDigitalMessage> batch) { digital.Invoke(batch); }));
    }
    // Must be set before the call below, because ResetToDefault returns at once while it is false.
    mInitialized = true;
    ResetToDefault();
    mProcessPendingTask.EnableTask();
}

KezDeviceConstants KezOscilloscopeInstrument::GetDeviceConstants() const
{
    std::lock_guard lock(mPendingMutex);
    return mDeviceConstants;
}

void KezOscilloscopeInstrument::SimulationStep(Tasks::TaskHandle&)
{
    Simulate(Graph::GraphTime(std::chrono::system_clock::now()));
}

void KezOscilloscopeInstrument::Simulate(const Graph::GraphTime& now)
{
    // The loaded pointer keeps the simulator alive for this call even if the destructor clears the
    // member meanwhile.
    if (auto simulator = mSimulator.load())
        simulator->Simulate(now);
}

void KezOscilloscopeInstrument::SetChannelSimulatorConfiguration(
    int channel, const OscilloscopeSimulatorChannelConfiguration& setting)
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
    // Same order as in HandleData, data before applied; the reverse could deadlock with a packet
    // being handled.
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

// Counts seconds from the origin time: at a rate of 1000 Hz, timestamp 2500 lies 2.5 s after it.
Graph::GraphTime KezOscilloscopeInstrument::TimestampToGraphTime(uint64_t timestamp) const
{
    return mDevice->GetOriginTime() + static_cast<double>(timestamp) / mDeviceConstants.mTimestampRateHz;
}

std::optional<uint64_t> KezOscilloscopeInstrument::GraphTimeToTimestamp(const Graph::GraphTime& time) const
{
    const double seconds = time - mDevice->GetOriginTime();
    // Times before the origin have no timestamp, and converting a negative double to an unsigned
    // integer is undefined.
    if (seconds < 0.0)
        return std::nullopt;
    // The cast cuts off the fraction: 1.2345 s at 1000 Hz gives 1234, so a round trip can land
    // slightly earlier.
    return static_cast<uint64_t>(seconds * mDeviceConstants.mTimestampRateHz);
}

}  // namespace Zelkor
