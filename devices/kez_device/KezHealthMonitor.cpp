/*
 * Runs two self-rearming check cycles, one for the board's health and one for its wall supply. A
 * task run only posts a message; the handler for it reads the board through the hooks, judges the
 * reading and then decides whether its task runs again. A heartbeat that fails ends its cycle by
 * returning before the task is enabled, while a good one records and publishes the temperature
 * level first. The mutex covers just the time of the last critical reading, since the poll count
 * belongs to the mailbox thread.
 */
#include "kez_device/KezHealthMonitor.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <cstring>

namespace Zelkor {

KezTemperatureLevel GetKezTemperatureLevel(const KezTemperatures& temperatures)
{
    // With a hot threshold of 70 and a critical one of 85, a reading of 85 is Critical, 84 is Hot
    // and 69 is Normal.
    if (temperatures.afeCelsius >= temperatures.criticalThresholdCelsius)
        return KezTemperatureLevel::Critical;
    if (temperatures.afeCelsius >= temperatures.hotThresholdCelsius)
        return KezTemperatureLevel::Hot;
    return KezTemperatureLevel::Normal;
}

KezHealthMonitor::KezHealthMonitor(ChipClock clock, bool ignoreJesdSyncErrors, Hooks hooks, KezHealthTiming timing)
    : mClock(std::move(clock)), mIgnoreJesdSyncErrors(ignoreJesdSyncErrors), mHooks(std::move(hooks)), mTiming(timing)
{
}

void KezHealthMonitor::CreateTasks(Tasks::TaskExecutor& executor, bool pollWallPower, uint64_t deviceId)
{
    mDeviceId = deviceId;
    mHeartbeatTask = executor.CreateRepeatingTask(
        [this](Tasks::TaskHandle& task) {
            // Disabling comes before posting: the handler may run at once on the mailbox thread
            // and enable the task, and a disable after that would end the cycle for good.
            task.DisableTask();
            mHooks.postHeartbeat();
        },
        "KezHeartbeat", 0, mTiming.heartbeatPeriod.count());
    mWallPowerTask = executor.CreateRepeatingTask(
        [this](Tasks::TaskHandle& task) {
            task.DisableTask();
            mHooks.postWallPowerPoll();
        },
        "KezPollWallPower", 0, mTiming.wallPowerPollPeriod.count());
    if (pollWallPower)
        mWallPowerTask.EnableTask();
}

void KezHealthMonitor::EnableHeartbeat() { mHeartbeatTask.EnableTask(); }

void KezHealthMonitor::Cancel()
{
    mHeartbeatTask.Cancel();
    mWallPowerTask.Cancel();
}

std::optional<std::chrono::steady_clock::time_point> KezHealthMonitor::LastCriticalTemperature() const
{
    std::lock_guard lock(mMutex);
    return mLastCriticalTemperature;
}

std::optional<FpgaHealthError> KezHealthMonitor::FindFpgaFault(const HeartbeatReading& reading) const
{
    // Every fault present is logged, but a later test overwrites an earlier one. With both a JESD
    // sync error and an ICC overflow, two lines are logged and DdrIccFifoOverflow is returned.
    std::optional<FpgaHealthError> fault;
    if (reading.jesd.sync_err && !mIgnoreJesdSyncErrors)
    {
        fault = FpgaHealthError::JesdSyncError;
        ZLOG_CRITICAL(Loggers::kez, "JESD Sync Error Detected");
    }
    if (reading.ddr.ddrOccFifoUnderflow)
    {
        fault = FpgaHealthError::DdrOccFifoUnderflow;
        ZLOG_CRITICAL(Loggers::kez, "DDR OCC FIFO Underflow Detected");
    }
    if (reading.ddr.ddrIccFifoOverflow)
    {
        fault = FpgaHealthError::DdrIccFifoOverflow;
        ZLOG_CRITICAL(Loggers::kez, "DDR ICC FIFO Overflow Detected");
    }
    return fault;
}

void KezHealthMonitor::RecordLevel(KezTemperatureLevel level)
{
    std::lock_guard lock(mMutex);
    // Hot changes nothing here: after Critical and then Hot the recorded time stays, and only a
    // Normal reading clears it.
    if (level == KezTemperatureLevel::Critical)
        mLastCriticalTemperature = SteadyNow();
    else if (level == KezTemperatureLevel::Normal)
        mLastCriticalTemperature.reset();
}

void KezHealthMonitor::Heartbeat()
{
    HeartbeatReading reading;
    try
    {
        reading = mHooks.readHeartbeat();
    }
    catch (const DeviceError& error)
    {
        ZLOG_INFO(Loggers::main, "Failed to heartbeat device: {}", error.what());
        // Returning here leaves the task disabled, so no further heartbeat is posted until
        // EnableHeartbeat is called.
        mHooks.fail(ToKezStateError(error), "KEZ Communication Failure");
        return;
    }

    if (const auto fault = FindFpgaFault(reading))
    {
        // The register dump is only a diagnostic, so its failure is logged and the FPGA fault is
        // still reported below.
        try
        {
            mHooks.printFpgaRegisters();
        }
        catch (const DeviceError& error)
        {
            ZLOG_WARN(Loggers::main, "Failed to print all FPGA registers: {}", error.what());
        }
        KezErrorState::KezStateError state{{}, KezStateErrorKind::FpgaHealth};
        const auto kind = static_cast<uint32_t>(*fault);
        std::memcpy(state.payload.data(), &kind, sizeof(kind));
        mHooks.fail(state, fmt::format("Failed FPGA health check: {}", EnumToName(*fault)));
        return;
    }

    ZLOG_DEBUG(Loggers::kez, "Temperatures: {}", reading.temperatures);
    const KezTemperatureLevel level = GetKezTemperatureLevel(reading.temperatures);
    RecordLevel(level);
    mHooks.publish(reading.temperatures, level);
    mHeartbeatTask.EnableTask();
}

void KezHealthMonitor::PollWallPower()
{
    // A poll message may be handled after the device has stopped waiting; returning without
    // enabling the task ends the polling.
    if (!mHooks.waitingForWallPower())
        return;
    bool available = false;
    try
    {
        available = mHooks.readWallPower();
    }
    catch (const DeviceError& error)
    {
        ZLOG_WARN(Loggers::kez, "Failed to poll for wall power: {}", error.what());
        mHooks.fail(ToKezStateError(error), "KEZ Communication Failure");
        return;
    }
    // Adequate, adequate, inadequate, adequate counts 1, 2, 0, 1, so a supply that comes and goes
    // does not reach the threshold.
    mWallPowerPollCount = available ? mWallPowerPollCount + 1 : 0;
    if (mWallPowerPollCount >= WallPowerPollThreshold)
    {
        Analytics::EmitEvent("kezWallPowerAvailableViaPolling", {{"deviceId", mDeviceId}});
        ZLOG_INFO(Loggers::kez, "Wall power polling met threshold, beginning initialization");
        mHooks.beginInitialization();
        // The count is kept and the poll goes on: the next run ends it if the device no longer
        // waits, otherwise another adequate answer calls beginInitialization again.
        mWallPowerTask.EnableTask();
        return;
    }
    ZLOG_INFO(Loggers::kez, "Wall power polling, detected {} times (threshold={})", mWallPowerPollCount,
              WallPowerPollThreshold);
    mWallPowerTask.EnableTask();
}

}  // namespace Zelkor
