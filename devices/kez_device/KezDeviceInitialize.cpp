// The initialisation sequence: event streams, wall power, board bring-up, time origin, signal
// offsets, the bulk stream and the oscilloscope, then ready with the heartbeat running.
// Both phases run on the mailbox thread; the second holds the interface lock throughout.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace Zelkor {

namespace {

bool IsDeviceErrorState(const DeviceState& state) { return std::holds_alternative<DSError>(state); }

}  // namespace

bool KezDevice::IsWaitingForWallPower() const
{
    return IsPending(GetStatus().status, KezPendingKind::KezWaitingForWallPower);
}

void KezDevice::Mailbox_Initialize()
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    ZLOG_INFO(Loggers::kez, "Initializing KEZ");
    {
        const KezDeviceStatus current = GetStatus();
        if (!std::holds_alternative<DSInitializing>(current.state))
        {
            ZLOG_WARN(Loggers::kez, "Attempting to initialize, but device is no longer initializing");
            return;
        }
        const auto* pending = std::get_if<KezStatePending>(&current.status);
        if (pending == nullptr || pending->kind != KezPendingKind::KezWaitingForWallPower)
        {
            ZLOG_INFO(Loggers::kez, "Not waiting for wall-power, can't initialize");
            return;
        }
    }

    // Taken before the bulk stream starts: from then on the stream path holds the table's
    // lock while it may wait for the interface lock, which this thread holds.
    const std::shared_ptr<KezInstrument> scope = mInstruments.Oscilloscope();

    if (!mUsb)
    {
        {
            std::lock_guard lock(mTimeMutex);
            mOriginTime = Graph::Now();
        }
        mInstruments.StartSimulation(0);
        if (scope)
            scope->Initialize();
        SetStatus(KezStateReady{}, DSReady{});
        return;
    }

    std::unique_lock lock(mInterfaceLock);
    try
    {
        mInterface->EnableLpm(0);
    }
    catch (const DeviceError& error)
    {
        // A USB failure here is a device failure like any other: the device ends in its
        // error state, the program goes on.
        ZLOG_WARN(Loggers::kez, "Failed to disable USB LPM: {}", error.message());
        lock.unlock();
        UseState([&](DeviceState current) -> std::optional<DeviceState> {
            if (IsDeviceErrorState(current))
                return std::nullopt;
            mStatus = KezErrorState::KezStateError{{}, KezStateErrorKind::DeviceError};
            return DSError{"Failed to disable USB LPM"};
        });
        return;
    }

    try
    {
        StartEventStreams();

        if (!mInterface->WallPowerIsAvailable())
        {
            UseState([&](DeviceState current) -> std::optional<DeviceState> {
                if (!std::holds_alternative<DSInitializing>(current))
                    return std::nullopt;
                ZLOG_INFO(Loggers::kez, "Waiting for wall power");
                mStatus = KezStatePending{{}, KezPendingKind::KezWaitingForWallPower};
                return DSInitializing{0, std::string("Waiting for wall power")};
            });
            return;
        }
        // The message keeps the step under way (see the step reports below), so that one who
        // waits for the device can tell where a slow or failing bring-up is.
        const KezProgressFunction progress = [this](bool finished, double fraction) {
            UseState([&](DeviceState current) -> std::optional<DeviceState> {
                const auto* initializing = std::get_if<DSInitializing>(&current);
                if (initializing == nullptr)
                    return std::nullopt;
                mStatus = KezStatePending{{}, KezPendingKind::None};
                return DSInitializing{finished ? 1.0 : fraction, initializing->msg};
            });
        };
        if (!Mailbox_Initialize_PostWallPowerDetected(progress, scope))
            return;

        const KezHealth health = GetHealth().health;
        ZELKOR_ASSERT_AS(health.mPmicShutdownReasonAtBoot.has_value(),
                         "mKezHealth.mPmicShutdownReasonAtBoot.has_value()");
        ZELKOR_ASSERT_AS(health.mFx3WakeReason.has_value(), "mKezHealth.mFx3WakeReason.has_value()");
        Analytics::EmitEvent("kezBootHealth",
                             {{"pmicShutdownReasonAtBoot", std::string(EnumToName(*health.mPmicShutdownReasonAtBoot))},
                              {"fx3WakeReason", static_cast<uint64_t>(*health.mFx3WakeReason)},
                              {"deviceId", mDeviceId.id}});
        mMailbox.Post(PollForInstrumentsMessage{}, true);
        UseState([&](DeviceState current) -> std::optional<DeviceState> {
            if (!std::holds_alternative<DSInitializing>(current))
                return std::nullopt;
            mHealth.EnableHeartbeat();
            mStatus = KezStateReady{};
            return DSReady{};
        });
    }
    catch (const DeviceError& error)
    {
        lock.unlock();
        if (mClosing.load(std::memory_order_acquire))
        {
            // The destructor stopped the bring-up's waits: no device error, nobody is waiting.
            ZLOG_INFO(Loggers::kez, "Initialization stopped, the device is being closed: {}", error.message());
            return;
        }
        ZLOG_WARN(Loggers::kez, "Failed to initialize KEZ: {}", error.what());
        HandleDeviceError(KezErrorState::KezStateError{{}, KezStateErrorKind::DeviceError},
                          fmt::format("Failed during initialization: {}", error.message()));
    }
}

bool KezDevice::Mailbox_Initialize_PostWallPowerDetected(const KezProgressFunction& progress,
                                                         const std::shared_ptr<KezInstrument>& scope)
{
    ZELKOR_ASSERT_AS(!IsSimulated(), "!IsSimulation()");
    KezDeviceInterface& kez = *mInterface;

    const PmicShutdownReason pmic = kez.GetPmicShutdownSource()[0];
    const uint32_t wake = kez.GetWakeReason();
    UseState([&](DeviceState) -> std::optional<DeviceState> {
        mKezHealth.mPmicShutdownReasonAtBoot = pmic;
        mKezHealth.mFx3WakeReason = wake;
        return std::nullopt;
    });
    if (!mSwitches.disableWatchdog)
        kez.SetHeartbeatDetectionTimer(static_cast<uint32_t>(mHealth.Timing().firstWatchdogTimeout.count()));

    const KezStepFunction step = [this](const std::string& what) {
        UseState([&](DeviceState current) -> std::optional<DeviceState> {
            const auto* initializing = std::get_if<DSInitializing>(&current);
            if (initializing == nullptr)
                return std::nullopt;
            mStatus = KezStatePending{{}, KezPendingKind::None};
            return DSInitializing{initializing->progress, what};
        });
    };
    {
        // Its waits end early once the device is being closed (a failing step retries for
        // seconds): KezWaitStopped then leaves through the error path below.
        const KezWaitStop::Stretch stoppable = mWaitStop.AllowStop();
        kez.Initialize(*mMetadata, GetAdcConfigurationOptions(mAfeMetadata), progress, step);
    }

    // Time origin: the wall time of the FPGA timestamp's reset, corrected by a quarter of the
    // time the reset took.
    const int revision = static_cast<int>(mAfeMetadata.boardRevision);
    if (revision >= 3)
        kez.GetAdc().SetTimestampEnabled(true);
    const auto wall = std::chrono::system_clock::now();
    const auto s1 = std::chrono::steady_clock::now();
    kez.GetFpga().ResetTimestamp();
    const auto s2 = std::chrono::steady_clock::now();
    if (revision >= 3)
        kez.GetAdc().SetTimestampEnabled(false);
    const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(s2 - s1) / 4;
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    const auto origin = std::chrono::time_point_cast<Ticks>(wall + offset);
    {
        std::lock_guard lock(mTimeMutex);
        mOriginTime = Graph::GraphTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(origin));
    }
    ZLOG_INFO(Loggers::device, "KEZ origin time is {:%H:%M:%S} (timestamp_offset={})",
              std::chrono::time_point_cast<std::chrono::seconds>(origin), offset);

    std::optional<uint16_t> measured;
    if (revision >= 3)
    {
        const size_t channels = static_cast<size_t>(std::min<int64_t>(mConstants->mAnalogChannelCount, 4));
        const auto offsets = kez.GetFpga().GetTimestampOffsets();
        for (size_t i = 1; i < channels; ++i)
            if (offsets.offsets[i] != offsets.offsets[0])
            {
                const std::string message =
                    fmt::format("The FPGA/ADC timestamp offsets do not all match! {} channel device. Timestamps: {}",
                                channels, fmt::join(offsets.offsets, "; "));
                ZLOG_ERROR(Loggers::kez, "{}", message);
                throw DeviceError(message);
            }
        if (offsets.offsets[0] == 0)
        {
            ZLOG_ERROR(Loggers::kez, "The FPGA/ADC timestamp offsets must not be zero");
            throw DeviceError("The FPGA/ADC timestamp offsets must not be zero");
        }
        ZLOG_INFO(Loggers::kez, "Measured ADC/FPGA offset is {} samples", offsets.offsets[0]);
        measured = offsets.offsets[0];
    }
    {
        auto signalOffsets = KezDeviceSignalOffsets::GetSignalOffsetsForDevice(*mMetadata, mAfeMetadata, measured);
        std::lock_guard lock(mTimeMutex);
        mSignalOffsets = signalOffsets;
    }

    kez.EnableGpifStreaming();
    StartBulkStream();
    if (scope)
        scope->Initialize();
    return true;
}

}  // namespace Zelkor
