// The two periodic checks of a USB device: the heartbeat (watchdog, temperatures, FPGA
// health; every 2 s once ready) and the wall-power poll (every 1 s while waiting for an
// adequate supply). Each task only posts its message; the work runs on the mailbox thread.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <cstring>

namespace Zelkor {

namespace {

// 20,000 ms is 20 s, ten times the 2 s heartbeat period, so a few late beats do not let the
// watchdog expire.
constexpr uint32_t kHeartbeatWatchdogMs = 20'000;
constexpr uint16_t kGpifFlagCountersA = 0x028;
constexpr uint16_t kGpifFlagCountersB = 0x02C;

}  // namespace

// Both thresholds are inclusive, and the critical one must be tested first because a critical
// reading normally exceeds the hot threshold as well. With thresholds of 70 and 85, a reading of
// 85 is Critical, 84 and 70 are Hot, and 69 is Normal.
KezTemperatureLevel GetKezTemperatureLevel(const KezTemperatures& temperatures)
{
    if (temperatures.afeCelsius >= temperatures.criticalThresholdCelsius)
        return KezTemperatureLevel::Critical;
    if (temperatures.afeCelsius >= temperatures.hotThresholdCelsius)
        return KezTemperatureLevel::Hot;
    return KezTemperatureLevel::Normal;
}

KezDevice::HealthReport KezDevice::GetHealth() const
{
    HealthReport report;
    const_cast<KezDevice*>(this)->UseState([&](DeviceState state) -> std::optional<DeviceState> {
        report = {mKezHealth, mStatus, state};
        return std::nullopt;
    });
    return report;
}

std::future<bool> KezDevice::RequestHeartbeat()
{
    return mMailbox.Post(HeartbeatMessage{}, true);
}

std::future<bool> KezDevice::RequestWallPowerPoll()
{
    return mMailbox.Post(PollWallPowerMessage{}, true);
}

std::chrono::steady_clock::time_point KezDevice::SteadyNow() const
{
    // Uses the device's own clock object, so the time stored for the last critical temperature
    // must be compared with values from this method.
    return mClock.Now();
}

// Reads the board under the interface lock, judges the FPGA flags, then publishes the
// temperatures. A failed read or health check hands over to HandleDeviceError and returns without
// enabling the heartbeat task again.
void KezDevice::Mailbox_HandleMessage(const HeartbeatMessage&)
{
    if (!mUsb)
        return;
    KezTemperatures temperatures;
    KezFpga::FpgaJesdStatus jesd;
    KezFpga::DdrStatus ddr;
    try
    {
        std::lock_guard lock(mInterfaceLock);
        // Renewed ahead of the reads, so the watchdog is fed even when one of them throws.
        if (!mDisableHeartbeat)
            mInterface->SetHeartbeatDetectionTimer(kHeartbeatWatchdogMs);
        temperatures = mInterface->GetTemperatureState();
        KezFpga& fpga = mInterface->GetFpga();
        jesd = fpga.GetJesdStatus();
        ddr = fpga.GetDdrStatus();
        const uint32_t a = fpga.ReadRegister(kGpifFlagCountersA);
        const uint32_t b = fpga.ReadRegister(kGpifFlagCountersB);
        ZLOG_DEBUG(Loggers::kez, "FPGA GPIF flag counters: 0x{:08x} [a={}, b={}] 0x{:08x} [a={}, b={}, cntr={}]", a,
                   a & 0xFFFF, a >> 16, b, b >> 31, (b >> 30) & 1, b & 0x07FFFFFF);
    }
    catch (const DeviceError& error)
    {
        ZLOG_INFO(Loggers::main, "Failed to heartbeat device: {}", error.what());
        HandleDeviceError(ToKezStateError(error), "KEZ Communication Failure");
        return;
    }

    // Holds a single error although several may be found. Later checks overwrite earlier ones: a
    // JESD sync error together with an ICC FIFO overflow logs both lines but reports
    // DdrIccFifoOverflow.
    std::optional<FpgaHealthError> failure;
    if (jesd.sync_err && !mIgnoreJesdSyncErrors)
    {
        failure = FpgaHealthError::JesdSyncError;
        ZLOG_CRITICAL(Loggers::kez, "JESD Sync Error Detected");
    }
    if (ddr.ddrOccFifoUnderflow)
    {
        failure = FpgaHealthError::DdrOccFifoUnderflow;
        ZLOG_CRITICAL(Loggers::kez, "DDR OCC FIFO Underflow Detected");
    }
    if (ddr.ddrIccFifoOverflow)
    {
        failure = FpgaHealthError::DdrIccFifoOverflow;
        ZLOG_CRITICAL(Loggers::kez, "DDR ICC FIFO Overflow Detected");
    }
    if (failure)
    {
        // The register dump is a diagnostic extra. If it fails as well, that is a warning, and the
        // health error found above is still the one reported.
        try
        {
            std::lock_guard lock(mInterfaceLock);
            mInterface->GetFpga().PrintAllRegisters();
        }
        catch (const DeviceError& error)
        {
            ZLOG_WARN(Loggers::main, "Failed to print all FPGA registers: {}", error.what());
        }
        KezErrorState::KezStateError state{{}, KezStateErrorKind::FpgaHealth};
        const auto kind = static_cast<uint32_t>(*failure);
        // The error kind is widened to 32 bits and copied into the first four payload bytes in the
        // host's byte order; the remaining bytes stay zero.
        std::memcpy(state.payload.data(), &kind, sizeof(kind));
        HandleDeviceError(state, fmt::format("Failed FPGA health check: {}", EnumToName(*failure)));
        return;
    }

    ZLOG_DEBUG(Loggers::kez, "Temperatures: {}", temperatures);
    const KezTemperatureLevel level = GetKezTemperatureLevel(temperatures);
    {
        // Hot changes nothing here, so the time of the last critical reading survives a partial
        // cool-down. Critical at 10 s and Hot at 12 s keeps 10 s; Normal at 14 s clears it.
        std::lock_guard lock(mTimeMutex);
        if (level == KezTemperatureLevel::Critical)
            mLastCriticalTemperature = SteadyNow();
        else if (level == KezTemperatureLevel::Normal)
            mLastCriticalTemperature.reset();
    }
    // Fetched before UseState, so the state lock is not held during this call.
    const Graph::GraphTime origin = GetOriginTime();
    // The health record changes with the state lock held and the state stays (so nothing is
    // logged); then every state-change subscriber hears of the new record.
    bool inError = false;
    UseState([&](DeviceState current) -> std::optional<DeviceState> {
        mKezHealth.mOriginTime = origin;
        mKezHealth.mTemperatures = temperatures;
        mKezHealth.mTemperatureLevel = level;
        inError = std::holds_alternative<DSError>(current);
        return std::nullopt;
    });
    if (!inError)
        BroadcastCurrentState();
    // Reached when the reads and the health checks have passed; the early returns above skip it.
    mHeartbeatTask.EnableTask();
}

void KezDevice::Mailbox_HandleMessage(const PollWallPowerMessage&)
{
    // A poll message may still be queued when the device stops waiting. It then ends here, without
    // touching the board or enabling the task again.
    if (!mUsb || !IsWaitingForWallPower())
        return;
    bool available = false;
    try
    {
        std::lock_guard lock(mInterfaceLock);
        available = mInterface->WallPowerIsAvailable();
    }
    catch (const DeviceError& error)
    {
        ZLOG_WARN(Loggers::kez, "Failed to poll for wall power: {}", error.what());
        HandleDeviceError(ToKezStateError(error), "KEZ Communication Failure");
        return;
    }
    // Counts detections in a row, so a supply that flickers does not start the bring-up. With a
    // threshold of 3, the readings yes, yes, no, yes give 1, 2, 0, 1.
    mWallPowerPollCount = available ? mWallPowerPollCount + 1 : 0;
    if (mWallPowerPollCount >= WallPowerPollThreshold)
    {
        Analytics::EmitEvent("kezWallPowerAvailableViaPolling", {{"deviceId", mDeviceId.id}});
        ZLOG_INFO(Loggers::kez, "Wall power polling met threshold, beginning initialization");
        // Called directly, as this handler already runs on the mailbox thread. The interface lock
        // was released after the read above; Mailbox_Initialize acquires it itself.
        Mailbox_Initialize();
        // Enabled even after the call, because Mailbox_Initialize checks the supply again and may
        // return still waiting. If the bring-up went through, the next poll stops at the guard at
        // the top.
        mWallPowerTask.EnableTask();
        return;
    }
    ZLOG_INFO(Loggers::kez, "Wall power polling, detected {} times (threshold={})", mWallPowerPollCount,
              WallPowerPollThreshold);
    mWallPowerTask.EnableTask();
}

}  // namespace Zelkor
