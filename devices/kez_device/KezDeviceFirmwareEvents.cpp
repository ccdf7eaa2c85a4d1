// The device's handlers of firmware events: smart-cable plugs (a poll of the cables once
// ready) and the wall supply's conditions. All run on the mailbox thread.
#include "kez_device/KezDevice.h"

#include "kez_device/protocol/KezErrors.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

namespace Zelkor {

namespace {

constexpr uint32_t kSmartCablePorts = 5;

}  // namespace

std::future<bool> KezDevice::PostFirmwareEvent(FirmwareInterruptMessage event)
{
    // Caught: a handler's exception from device input must never end the process.
    return mMailbox.Post(std::move(event), true);
}

void KezDevice::Mailbox_HandleMessage(const FirmwareInterruptMessage& message)
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    switch (message.kind)
    {
    case KezFirmwareEventKind::kSmartCablePlugged:
    case KezFirmwareEventKind::kSmartCableUnplugged:
    {
        const uint32_t port = SmartCableEventPort(message.parameter);
        if (message.kind == KezFirmwareEventKind::kSmartCablePlugged)
            ZLOG_INFO(Loggers::kez__firmware, "[fw_thread {}] Smart cable plugged in on port {}", message.thread, port);
        else
            ZLOG_INFO(Loggers::kez__firmware, "[fw_thread {}] Smart cable unplugged on port {}", message.thread, port);
        if (port >= kSmartCablePorts)
            ZLOG_CRITICAL(Loggers::kez__firmware, "Invalid port number received for plug/unplug event: {}", port);
        // The poll reads all ports itself, so a bad port number still finds the cables. Before
        // ready the initialisation asks for them when it completes.
        if (std::holds_alternative<KezStateReady>(GetStatus().status))
            PollForInstruments();
        return;
    }
    case KezFirmwareEventKind::kWallPower: HandleWallPowerEvent(message); return;
    default:
        ZLOG_WARN(Loggers::kez__firmware, "[fw_thread {}] Received unhandled event {}", message.thread, message.kind);
        return;
    }
}

void KezDevice::HandleWallPowerEvent(const FirmwareInterruptMessage& message)
{
    const auto condition = WallPowerConditionOf(message.parameter);
    const uint32_t count = WallPowerEventCount(message.parameter);
    const uint8_t thread = message.thread;
    if (!condition)
    {
        ZLOG_CRITICAL(Loggers::kez__firmware, "[fw_thread {}] Wall power: Unknown parameter: {}. Event count {}",
                      thread, message.parameter, count);
        return;
    }
    switch (*condition)
    {
    case KezWallPowerCondition::Unplugged:
        ZLOG_INFO(Loggers::kez__firmware, "[fw_thread {}] Wall power: unplugged. Event count {}", thread, count);
        return;
    case KezWallPowerCondition::PluggedBeforeContract:
        ZLOG_INFO(Loggers::kez__firmware, "[fw_thread {}] Wall power: plugged, before PD contract. Event count {}",
                  thread, count);
        return;
    case KezWallPowerCondition::PluggedInsufficient:
        ZLOG_INFO(Loggers::kez__firmware,
                  "[fw_thread {}] Wall power: plugged, but PD power is insufficient. Event count {}", thread, count);
        if (IsPending(GetStatus().status, KezPendingKind::KezWaitingForWallPower))
            SetStatus(Pending(KezPendingKind::KezWaitingForWallPower, {1}), DSInitializing{0, std::nullopt});
        return;
    case KezWallPowerCondition::ContractEstablished:
        ZLOG_INFO(Loggers::kez__firmware, "[fw_thread {}] Wall power: PD contract established. Event count {}", thread,
                  count);
        if (mSwitches.ignoreWallPowerInterrupt)
        {
            ZLOG_WARN(Loggers::kez, "Ignoring wall power interrupt message");
            return;
        }
        // Checks the state itself and asks the firmware again whether the supply is adequate.
        Mailbox_Initialize();
        return;
    case KezWallPowerCondition::VoltageDetected:
        ZLOG_INFO(Loggers::kez__firmware, "[fw_thread {}] Wall power: voltage detected. Event count {}", thread, count);
        return;
    }
}

}  // namespace Zelkor
