// The device object: construction as a list of named steps (each in the file of its concern),
// destruction, the GenericDevice entry points, the accessors and the time conversions.
#include "kez_device/KezDevice.h"

#include "task_executor/TaskExecutorProvider.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <limits>

namespace Zelkor {

// --- construction ------------------------------------------------------------------------------

KezDevice::KezDevice(const DependencyInjector& injector, std::shared_ptr<UsbDevice> usb)
    : mInjector(injector.Clone()), mExecutor(mInjector.GetInterface<Graph::TaskExecutorProvider>()->GetTaskExecutor()),
      mUsb(std::move(usb)), mMailbox(*mExecutor, [this](KezMailMessage message) { HandleMailbox(std::move(message)); })
{
    mDeviceId = {1200, DeviceType::Kez};
    SharedCtor();
}

KezDevice::KezDevice(const DependencyInjector& injector, DeviceId id)
    : mInjector(injector.Clone()), mExecutor(mInjector.GetInterface<Graph::TaskExecutorProvider>()->GetTaskExecutor()),
      mMailbox(*mExecutor, [this](KezMailMessage message) { HandleMailbox(std::move(message)); })
{
    mDeviceId = id;
    SharedCtor();
}

void KezDevice::SetStatus(KezStatus status, DeviceState state)
{
    // Status and state change inside one UseState call, so GetStatus cannot see a new status
    // beside an old state. Returning nullopt leaves both as they were.
    UseState([&](DeviceState current) -> std::optional<DeviceState> {
        if (std::holds_alternative<DSError>(current))
            return std::nullopt;
        mStatus = status;
        return state;
    });
}

KezDevice::Switches KezDevice::ReadSwitches()
{
    // Runs as the initializer of mSwitches, so a device keeps the values it was built with.
    // mHealth is declared later and takes ignoreJesdSyncErrors from here, which makes the member
    // order matter.
    Switches switches;
    switches.podOverride = GetPodPartNumberOverride();
    switches.calibrationPath = Utilities::GetEnvironmentVar("ZELKOR_KEZ_CALIBRATION_PATH");
    switches.requireExactVersion = Utilities::IsEnvironmentVarSet("ZELKOR_REQUIRE_EXACT_KEZ_VERSION");
    switches.ignoreVersion = Utilities::IsEnvironmentVarSet("ZELKOR_IGNORE_KEZ_VERSION");
    switches.requireFirmwareInFlash = Utilities::IsEnvironmentVarSet("ZELKOR_REQUIRE_FIRMWARE_IN_FLASH");
    switches.allowUnityCalibration = Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_ALLOW_UNITY_CALIBRATION");
    switches.ignoreWallPowerInterrupt = Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_IGNORE_WALL_POWER_INTERRUPT");
    switches.disableInterruptEp = Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_DISABLE_INTERRUPT_EP");
    switches.disableAsyncEp = Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_DISABLE_ASYNC_EP");
    switches.disableWatchdog = Utilities::IsEnvironmentVarSet("KEZ_DISABLE_HEARTBEAT");
    switches.ignoreJesdSyncErrors = Utilities::IsEnvironmentVarSet("ZELKOR_IGNORE_JESD_SYNC_ERRORS");
    return switches;
}

ChipClock KezDevice::ClockOf(const DependencyInjector& injector, const KezWaitStop& stop)
{
    // The provider is optional, so HasInterface is asked before GetInterface. This runs while
    // mClock is initialized and needs mInjector and mWaitStop, which must stay declared before it.
    const auto clock =
        injector.HasInterface<KezChipClockProvider>() ? injector.GetInterface<KezChipClockProvider>() : nullptr;
    return stop.Clock(clock ? std::optional<ChipClock>(clock->GetChipClock()) : std::nullopt);
}

void KezDevice::FailConstruction(KezStateErrorKind tag, const std::string& message)
{
    UseState([&](DeviceState current) -> std::optional<DeviceState> {
        if (std::holds_alternative<DSError>(current))
            return std::nullopt;
        // The tag goes into the status and the text into DSError, both under the state lock. A
        // later failure changes neither, so the first cause stays visible.
        mStatus = KezErrorState::KezStateError{{}, tag};
        return DSError{message};
    });
}

void KezDevice::SharedCtor()
{
    // The simulated constructor passes on the caller's id, whose type may be a different one.
    mDeviceId.type = DeviceType::Kez;
    mInterface = std::make_unique<KezDeviceInterface>(mUsb.get(), mClock);
    if (!mUsb)
        UseSimulatedBoard();
    else
    {
        FindEndpoints();
        ReadMetadata();
        // An early return still leaves a constructed object, but one without calibration,
        // oscilloscope slot or periodic tasks. The destructor has to cope with such a device as
        // well.
        if (!CheckConnectionHistory())
            return;
    }
    LoadCalibration();
    CreateOscilloscopeSlot();
    // A simulated board has no firmware to check and goes straight on to its tasks.
    if (mUsb && !CheckFirmware())
        return;
    StartTasks();
}

KezDevice::~KezDevice()
{
    ZLOG_DEBUG(Loggers::kez, "Destroying KezDevice");
    // The mailbox closes first: an initialisation still running there creates the periodic
    // tasks and adds instruments, which must not happen after they are cancelled and emptied.
    // Handlers that still run see the closing flag and do nothing more.
    mClosing.store(true, std::memory_order_release);
    // A bring-up under way retries for many seconds (the JESD link: eleven attempts of 2 s);
    // it ends at its next wait instead, so that the mailbox closes at once.
    mWaitStop.RequestStop();
    // Close waits for the running message. If a handler releases the last reference, the
    // destructor runs on the mailbox thread itself, and closing here would wait for its own caller
    // forever.
    if (!mMailbox.IsOnMailboxThread())
        mMailbox.Close();
    mHealth.Cancel();
    // The streams post to the mailbox (now unhandled) and deliver packets to the instruments.
    StopBulkReadStream(true);
    StopInterruptReadStream(true);
    StopAsyncReadStream(true);
    mInstruments.Clear();
}

// --- GenericDevice ---------------------------------------------------------------------------

void KezDevice::Initialize() { mMailbox.Post(InitializeMessage{}, true); }

void KezDevice::ResetToDefault()
{
    ZLOG_INFO(Loggers::kez, "Resetting KezDevice to default configuration");
    mInstruments.ResetToDefault();
}

// --- accessors -------------------------------------------------------------------------------

KezDeviceSignalOffsets KezDevice::GetSignalOffsets() const
{
    std::lock_guard lock(mTimeMutex);
    // The offsets have no value until they are first set, so asking earlier is a caller's error
    // and not an empty result.
    ZELKOR_ASSERT_AS(mSignalOffsets.has_value(), "mSignalOffsets.has_value()");
    return *mSignalOffsets;
}

Graph::GraphTime KezDevice::GetOriginTime() const
{
    std::lock_guard lock(mTimeMutex);
    return mOriginTime;
}

KezDeviceStatus KezDevice::GetStatus() const
{
    KezDeviceStatus result;
    // UseState is not const, hence the cast. The callback returns nullopt, which makes this a pure
    // read that copies state and status as a matching pair.
    const_cast<KezDevice*>(this)->UseState([&](DeviceState state) -> std::optional<DeviceState> {
        result = {state, mStatus};
        return std::nullopt;
    });
    return result;
}

Graph::GraphTime KezDevice::TimestampToGraphTime(uint64_t timestamp) const
{
    ZELKOR_ASSERT(mConstants.has_value(), "device constants are known");
    // At a rate of 1,000,000 Hz, timestamp 2,500,000 lies 2.5 s after the origin. The conversion
    // to double is exact up to 2^53; larger timestamps may lose their lowest bits.
    return GetOriginTime() + static_cast<double>(timestamp) / mConstants->mTimestampRateHz;
}

std::optional<uint64_t> KezDevice::GraphTimeToTimestamp(const Graph::GraphTime& time) const
{
    ZELKOR_ASSERT(mConstants.has_value(), "device constants are known");
    // The inverse of TimestampToGraphTime. Times before the origin have no timestamp and give
    // nullopt; the origin itself gives 0, and a fraction of a tick is cut off.
    const double d = time.GetDifferenceSeconds(GetOriginTime());
    if (d < 0)
        return std::nullopt;
    const double x = d * mConstants->mTimestampRateHz;
    constexpr double kTwo63 = 9223372036854775808.0;
    // The constant is 2^64. Converting a double that large to uint64_t is undefined, so the result
    // stays at the largest timestamp.
    if (x >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    // For the upper half of the range, 2^63 is taken off before the cast and added back as an
    // integer, so the value cast stays below 2^63. For x = 2^63 + 4096 the cast sees 4096.
    if (x >= kTwo63)
        return static_cast<uint64_t>(x - kTwo63) + (uint64_t{1} << 63);
    return static_cast<uint64_t>(x);
}

}  // namespace Zelkor
