#pragma once
// The device's two periodic checks of a USB instrument:
// - the heartbeat (every 2 s once ready): restarts the firmware's watchdog, reads the
//   temperatures and the FPGA's health; an FPGA fault (JESD sync error unless ignored, DDR
//   FIFO underflow or overflow) logs every FPGA register and fails the device with
//   FpgaHealth and the fault in the payload's first word ("Failed FPGA health check: <fault>");
//   otherwise the temperatures and their level are published. A critical level records the
//   time (the connection history refuses a reconnection for 300 s), a normal one clears it.
// - the wall-power poll (every 1 s while the device waits for an adequate supply): three
//   adequate answers in a row begin the initialisation; any other answer starts the count
//   again.
// A failed exchange of either is a communication failure of the device ("KEZ Communication
// Failure", the status record of the caught error).
//
// Threads: each task only posts its message and disables itself; Heartbeat and PollWallPower
// run on the device's mailbox thread and enable their task again when they want another cycle,
// so at most one cycle is queued or running. LastCriticalTemperature may be read from any
// thread (its own mutex, taken alone). Cancel waits for a task run in progress.
//
// The board is reached only through the hooks; the monitor holds no lock while they run.

#include "kez_device/KezDeviceStatus.h"
#include "kez_device/KezHealth.h"
#include "kez_device/component/ChipTransport.h"
#include "kez_device/component/KezFpgaTypes.h"
#include "kez_device/protocol/KezTemperatures.h"

#include "task_executor/TaskExecutor.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace Zelkor {

// Every time of the device's health checks, in one place.
struct KezHealthTiming
{
    std::chrono::microseconds heartbeatPeriod = std::chrono::seconds(2);
    std::chrono::microseconds wallPowerPollPeriod = std::chrono::seconds(1);
    // The firmware's watchdog that expects the host: the initialisation arms it with the first
    // timeout before the board's bring-up, every heartbeat re-arms it with the other.
    std::chrono::milliseconds firstWatchdogTimeout = std::chrono::seconds(60);
    std::chrono::milliseconds watchdogTimeout = std::chrono::seconds(20);
};

class KezHealthMonitor
{
public:
    static constexpr int WallPowerPollThreshold = 3;

    struct HeartbeatReading
    {
        KezTemperatures temperatures;
        KezFpgaTypes::FpgaJesdStatus jesd;
        KezFpgaTypes::DdrStatus ddr;
    };
    struct Hooks
    {
        // Restarts the watchdog and reads the board (under the interface lock); may throw
        // DeviceError.
        std::function<HeartbeatReading()> readHeartbeat;
        // After an FPGA fault; may throw DeviceError (logged, the fault stands).
        std::function<void()> printFpgaRegisters;
        // Whether the wall supply is adequate; may throw DeviceError.
        std::function<bool()> readWallPower;
        std::function<bool()> waitingForWallPower;
        // The supply was adequate WallPowerPollThreshold times in a row.
        std::function<void()> beginInitialization;
        // The device's error state.
        std::function<void(KezErrorState::KezStateError, const std::string&)> fail;
        // A good heartbeat's temperatures and level (the health record).
        std::function<void(const KezTemperatures&, KezTemperatureLevel)> publish;
        // What the tasks do.
        std::function<void()> postHeartbeat;
        std::function<void()> postWallPowerPoll;
    };

    // `clock` stamps the critical temperatures; `ignoreJesdSyncErrors` lets a JESD sync error
    // pass (ZELKOR_IGNORE_JESD_SYNC_ERRORS).
    KezHealthMonitor(ChipClock clock, bool ignoreJesdSyncErrors, Hooks hooks, KezHealthTiming timing = {});
    KezHealthMonitor(const KezHealthMonitor&) = delete;
    KezHealthMonitor& operator=(const KezHealthMonitor&) = delete;

    // Creates both tasks disabled ("KezHeartbeat" and "KezPollWallPower", repeating at their
    // periods) and enables the poll when `pollWallPower`. `deviceId` names the device in the
    // analytics events.
    void CreateTasks(Tasks::TaskExecutor& executor, bool pollWallPower, uint64_t deviceId);
    // The device is ready: the heartbeat starts.
    void EnableHeartbeat();
    // Cancels the heartbeat, then the poll.
    void Cancel();

    // The mailbox handlers.
    void Heartbeat();
    void PollWallPower();

    const KezHealthTiming& Timing() const { return mTiming; }
    std::optional<std::chrono::steady_clock::time_point> LastCriticalTemperature() const;
    std::chrono::steady_clock::time_point SteadyNow() const { return mClock.Now(); }

private:
    // The fault the readings show, the last of JESD sync, DDR underflow, DDR overflow.
    std::optional<FpgaHealthError> FindFpgaFault(const HeartbeatReading& reading) const;
    void RecordLevel(KezTemperatureLevel level);

    ChipClock mClock;
    bool mIgnoreJesdSyncErrors;
    Hooks mHooks;
    KezHealthTiming mTiming;
    uint64_t mDeviceId = 0;
    Tasks::TaskHandle mHeartbeatTask;
    Tasks::TaskHandle mWallPowerTask;
    int mWallPowerPollCount = 0;  // mailbox thread
    mutable std::mutex mMutex;
    std::optional<std::chrono::steady_clock::time_point> mLastCriticalTemperature;
};

}  // namespace Zelkor
