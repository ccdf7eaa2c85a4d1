// The device's side of its health monitor: the board exchanges the heartbeat and the wall-power
// poll make (under the interface lock), the health record it publishes (under the state lock),
// the periodic tasks, and the public requests.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Logging.h"

namespace Zelkor {

namespace {

// This register and the next are read for the debug line in the heartbeat hook; no decision here
// rests on their values.
constexpr uint16_t kGpifFlagCountersA = 0x028;
constexpr uint16_t kGpifFlagCountersB = 0x02C;

}  // namespace

// Gives the health monitor its access to the device as a set of callbacks. The hooks that touch
// the board take the interface lock themselves and let a DeviceError pass to the monitor. They
// capture a plain this pointer, so they must not be called once the device is gone.
KezHealthMonitor::Hooks KezDevice::HealthHooks()
{
    KezHealthMonitor::Hooks hooks;
    hooks.readHeartbeat = [this] {
        KezHealthMonitor::HeartbeatReading reading;
        std::lock_guard lock(mInterfaceLock);
        // The watchdog is armed again before the slower reads, under the same lock, so a beat that
        // fails later has still renewed the timeout.
        if (!mSwitches.disableWatchdog)
            mInterface->SetHeartbeatDetectionTimer(static_cast<uint32_t>(mHealth.Timing().watchdogTimeout.count()));
        reading.temperatures = mInterface->GetTemperatureState();
        KezFpga& fpga = mInterface->GetFpga();
        reading.jesd = fpga.GetJesdStatus();
        reading.ddr = fpga.GetDdrStatus();
        const uint32_t a = fpga.ReadRegister(kGpifFlagCountersA);
        const uint32_t b = fpga.ReadRegister(kGpifFlagCountersB);
        // The first register is split into its low and high 16 bits: 0x00030005 prints a=5, b=3.
        // The second holds two flags in its top bits and a 27-bit counter: 0xC0000010 prints a=1,
        // b=1, cntr=16.
        ZLOG_DEBUG(Loggers::kez, "FPGA GPIF flag counters: 0x{:08x} [a={}, b={}] 0x{:08x} [a={}, b={}, cntr={}]", a,
                   a & 0xFFFF, a >> 16, b, b >> 31, (b >> 30) & 1, b & 0x07FFFFFF);
        return reading;
    };
    hooks.printFpgaRegisters = [this] {
        std::lock_guard lock(mInterfaceLock);
        mInterface->GetFpga().PrintAllRegisters();
    };
    hooks.readWallPower = [this] {
        std::lock_guard lock(mInterfaceLock);
        return mInterface->WallPowerIsAvailable();
    };
    hooks.waitingForWallPower = [this] { return IsWaitingForWallPower(); };
    hooks.beginInitialization = [this] { Mailbox_Initialize(); };
    hooks.fail = [this](KezErrorState::KezStateError error, const std::string& message) {
        HandleDeviceError(error, message);
    };
    hooks.publish = [this](const KezTemperatures& temperatures, KezTemperatureLevel level) {
        const Graph::GraphTime origin = GetOriginTime();
        // The health record changes with the state lock held and the state stays (so nothing
        // is logged); then every state-change subscriber hears of the new record.
        bool inError = false;
        UseState([&](DeviceState current) -> std::optional<DeviceState> {
            mKezHealth.mOriginTime = origin;
            mKezHealth.mTemperatures = temperatures;
            mKezHealth.mTemperatureLevel = level;
            inError = std::holds_alternative<DSError>(current);
            return std::nullopt;
        });
        // A device in error still gets the new record stored, but subscribers are not notified of
        // it.
        if (!inError)
            BroadcastCurrentState();
    };
    hooks.postHeartbeat = [this] { mMailbox.Post(HeartbeatMessage{}, true); };
    hooks.postWallPowerPoll = [this] { mMailbox.Post(PollWallPowerMessage{}, true); };
    return hooks;
}

void KezDevice::StartTasks()
{
    mHealth.CreateTasks(*mExecutor, mUsb != nullptr, mDeviceId.id);
    // A device that has already left DSInitializing, for example into an error, keeps its state.
    // Otherwise the status set here is the one Mailbox_Initialize insists on before it starts the
    // bring-up.
    if (std::holds_alternative<DSInitializing>(GetState()))
    {
        ZLOG_INFO(Loggers::kez, "Waiting for wall power");
        SetStatus(Pending(KezPendingKind::KezWaitingForWallPower),
                  DSInitializing{0, std::string("Waiting for wall power")});
    }
}

KezDevice::HealthReport KezDevice::GetHealth() const
{
    HealthReport report;
    // The three parts are copied in one UseState call, so they belong to the same moment.
    // Returning nullopt leaves the state unchanged, which is why the const_cast does not alter the
    // device.
    const_cast<KezDevice*>(this)->UseState([&](DeviceState state) -> std::optional<DeviceState> {
        report = {mKezHealth, mStatus, state};
        return std::nullopt;
    });
    return report;
}

std::future<bool> KezDevice::RequestHeartbeat() { return mMailbox.Post(HeartbeatMessage{}, true); }

std::future<bool> KezDevice::RequestWallPowerPoll() { return mMailbox.Post(PollWallPowerMessage{}, true); }

std::chrono::steady_clock::time_point KezDevice::SteadyNow() const { return mHealth.SteadyNow(); }

void KezDevice::Mailbox_HandleMessage(const HeartbeatMessage&)
{
    // Without a USB connection the message is accepted and has no effect.
    if (mUsb)
        mHealth.Heartbeat();
}

void KezDevice::Mailbox_HandleMessage(const PollWallPowerMessage&)
{
    if (mUsb)
        mHealth.PollWallPower();
}

}  // namespace Zelkor
