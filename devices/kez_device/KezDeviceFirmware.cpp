// The device's handlers of firmware events (wall power, smart-cable plugs) and the firmware
// update. All run on the mailbox thread.
#include "kez_device/KezDevice.h"

#include "kez_device/protocol/KezErrors.h"

#include "firmware/FirmwareDownload.h"
#include "firmware/FirmwareImage.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

namespace Zelkor {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSmartCablePorts = 5;
// The controller needs a moment to finish its own flash accesses before the reset.
constexpr auto kResetDelay = 500ms;

bool IsPending(const KezStatus& status, KezPendingKind kind)
{
    const auto* pending = std::get_if<KezStatePending>(&status);
    return pending != nullptr && pending->kind == kind;
}

KezStatePending Pending(KezPendingKind kind, std::array<uint8_t, 8> payload = {})
{
    KezStatePending pending;
    pending.kind = kind;
    pending.payload = payload;
    return pending;
}

}  // namespace

std::future<bool> KezDevice::PostFirmwareEvent(FirmwareInterruptMessage event)
{
    // Caught: a handler's exception from device input must never end the process.
    return mMailbox.Post(std::move(event), true);
}

void KezDevice::StartFirmwareUpdate()
{
    mMailbox.Post(StartFirmwareUpdateMessage{}, true);
}

// --- firmware events --------------------------------------------------------------------------

void KezDevice::Mailbox_HandleMessage(const FirmwareInterruptMessage& message)
{
    ZELKOR_ASSERT(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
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
    case KezFirmwareEventKind::kWallPower:
        HandleWallPowerEvent(message);
        return;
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
        ZLOG_CRITICAL(Loggers::kez__firmware, "[fw_thread {}] Wall power: Unknown parameter: {}. Event count {}", thread,
                      message.parameter, count);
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
        if (mIgnoreWallPowerInterrupt)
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

// --- firmware update ---------------------------------------------------------------------------

void KezDevice::Mailbox_HandleMessage(const StartFirmwareUpdateMessage&)
{
    ZELKOR_ASSERT(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    if (!mUsb || !IsPending(GetStatus().status, KezPendingKind::KezFirmwareUpdateRequired))
    {
        ZLOG_WARN(Loggers::kez, "Attempting to start firmware update, but not in KezFirmwareUpdateRequired state");
        return;
    }
    mFirmwareUpdateProgress.Reset();
    try
    {
        // Checked before anything is erased, as a download through the boot loader is: a
        // malformed file, or a placeholder outside the emulated bus, never reaches the flash.
        const KezFirmwareImage program = GetKezFirmwareImage();
        CheckFirmwareImage(DeviceType::Kez, ParseFirmwareImage(program.mData));
        SetStatus(Pending(KezPendingKind::KezUpdatingFirmware, FirmwareUpdateProgressPayload(0.0)),
                  DSInitializing{0, std::nullopt});
        Analytics::EmitEvent("kezFwUpdateStarted", {{"deviceId", mDeviceId.id}});
        {
            std::lock_guard lock(mInterfaceLock);
            ZLOG_INFO(Loggers::kez, "Starting firmware upgrade for {}", EnumToName(mMetadata->boardRevision));
            // The state lock is taken under the interface lock here: the documented order.
            mInterface->GetSpiFlash().WriteFirmware(program, [this](double progress) {
                if (!mFirmwareUpdateProgress.Pass(progress))
                    return;
                SetStatus(Pending(KezPendingKind::KezUpdatingFirmware, FirmwareUpdateProgressPayload(progress)),
                          DSInitializing{progress, std::nullopt});
            });
        }
        SetStatus(Pending(KezPendingKind::KezFirmwareUpdateFinished), DSInitializing{0, std::nullopt});
        Analytics::EmitEvent("kezFwUpdateFinished", {{"deviceId", mDeviceId.id}});
        const auto clock = mInjector.HasInterface<KezChipClockProvider>()
                               ? mInjector.GetInterface<KezChipClockProvider>()->GetChipClock()
                               : ChipClock{};
        clock.Sleep(kResetDelay);
        // The instrument re-enumerates with the new program; a new connection builds a new device.
        std::lock_guard lock(mInterfaceLock);
        mInterface->HardReset();
    }
    catch (const DeviceError& error)
    {
        ZLOG_CRITICAL(Loggers::kez, "Failed to update firmware: {}", error.what());
        HandleDeviceError(ToKezStateError(error), "Failed during firmware update");
    }
}

}  // namespace Zelkor
