// The controller program: the version check at construction (with the firmware's last assert
// log) and the update of the program in the flash, which runs on the mailbox thread.
#include "kez_device/KezDevice.h"

#include "kez_device/KezCriticalBanner.h"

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

// The controller needs a moment to finish its own flash accesses before the reset.
constexpr auto kResetDelay = 500ms;

}  // namespace

// Only posts the request. The state check, the flash write and the reset happen later in the
// handler for this message, so a caller learns the outcome from the device status and not from
// this call.
void KezDevice::StartFirmwareUpdate() { mMailbox.Post(StartFirmwareUpdateMessage{}, true); }

// Decides whether the device may go on with the firmware it reports. True lets it continue. The
// two version refusals below store their status before they return false, so the reason can be
// read from the device afterwards.
bool KezDevice::CheckFirmware()
{
    const auto& v = mFirmwareVersion;
    ZLOG_INFO(Loggers::kez, "KEZ firmware version: {:d}.{:d}.{:d}, build date: {}, info: {}", v.version.major,
              v.version.minor, v.version.patch, KezFirmware::TextOf(v.buildDate), KezFirmware::TextOf(v.info));
    // The last argument is the negated switch: with requireExactVersion set, the comparison is
    // told false.
    auto requirement = CompareFirmwareVersions(v.version, kKezRequiredFirmwareVersion, !mSwitches.requireExactVersion);
    // Overrides the version verdict and nothing else. With requireFirmwareInFlash set and no full
    // image in the flash, the update branch below is still taken.
    if (mSwitches.ignoreVersion)
        requirement = FirmwareVersionRequirement::Supported;
    bool containsImage = false;
    {
        // The interface lock covers just this flash read and is released before any status
        // changes. A DeviceError thrown here is not caught in this method and reaches the caller.
        std::lock_guard lock(mInterfaceLock);
        containsImage = mInterface->GetSpiFlash().ReadCypressImageType() == CypressImageType::FullImage;
    }
    const auto& r = kKezRequiredFirmwareVersion;
    // Two separate reasons lead here: the version verdict, or a missing full image when the switch
    // demands one. As this test precedes the Unsupported one, a device with an unsupported version
    // and a missing image is also reported as needing an update if that switch is set.
    if (requirement == FirmwareVersionRequirement::UpdateRequired ||
        (!containsImage && mSwitches.requireFirmwareInFlash))
    {
        ZLOG_CRITICAL(Loggers::device, "{}",
                      CriticalBanner(fmt::format("Incompatible KEZ firmware version detected!\n"
                                                 "device_contains_firmware_image={}\nPlease update your device to "
                                                 "{}.{}.{}",
                                                 containsImage, r.major, r.minor, r.patch)));
        // This pending kind is the key to the update: the StartFirmwareUpdateMessage handler
        // refuses to run under any other status.
        KezStatePending pending;
        pending.kind = KezPendingKind::KezFirmwareUpdateRequired;
        // Device version, required version, a flag that is 1 when the image is missing, and a
        // filler zero. For example, device 1.0.2 against a required 1.1.0 with the image present
        // gives {1, 0, 2, 1, 1, 0, 0, 0}.
        pending.payload = {v.version.major,
                           v.version.minor,
                           v.version.patch,
                           r.major,
                           r.minor,
                           r.patch,
                           static_cast<uint8_t>(containsImage ? 0 : 1),
                           0};
        // The device stays in DSInitializing instead of going to DSError, since this condition can
        // still be resolved by an update.
        SetStatus(pending, DSInitializing{0, fmt::format("Firmware update required. device version={}.{}.{}, "
                                                         "required version={}.{}.{}",
                                                         v.version.major, v.version.minor, v.version.patch, r.major,
                                                         r.minor, r.patch)});
        return false;
    }
    if (requirement == FirmwareVersionRequirement::Unsupported)
    {
        ZLOG_CRITICAL(Loggers::device, "{}",
                      CriticalBanner(fmt::format("Incompatible KEZ firmware version detected!\nFirmware cannot be "
                                                 "automatically updated.\ndevice_contains_firmware_image={}\nRequired "
                                                 "version is {}.{}.{}",
                                                 containsImage, r.major, r.minor, r.patch)));
        // Status and device state change together inside UseState, so a reader under the state
        // lock does not see one without the other. The current state is ignored: whatever it was,
        // the device ends in DSError, as no automatic update is possible here.
        UseState([&](DeviceState) -> std::optional<DeviceState> {
            mStatus = KezErrorState::KezStateError{
                {v.version.major, v.version.minor, v.version.patch, r.major, r.minor, r.patch, 0, 0},
                KezStateErrorKind::UnsupportedFirmware};
            return DSError{"Unsupported firmware version - please update to the latest version of Pelto 2"};
        });
        return false;
    }
    ZLOG_INFO(Loggers::kez, "Firmware is up-to-date");

    // The assert log is fetched from firmware 1.0.x alone. Other accepted versions skip straight
    // to the successful return.
    if (v.version.major == 1 && v.version.minor == 0)
    {
        try
        {
            std::lock_guard lock(mInterfaceLock);
            // Without a stored log nothing is reported and nothing is cleared, and the check still
            // succeeds.
            if (const auto log = mInterface->GetSpiFlash().RequestLastAssertLog())
            {
                const std::string_view text = AssertLogText(*log);
                ZLOG_INFO(Loggers::kez, "Last assert log:\nASSERT_LOG_BEGIN\n{}\nASSERT_LOG_END",
                          text.empty() ? std::string_view("(empty)") : text);
                // When no assert line is found, the line becomes an empty string and the event
                // below is still sent with an empty msg.
                const std::string line(FindAssertLine(text).value_or(std::string_view{}));
                ZLOG_INFO(Loggers::kez, "Assert line: {}", line);
                Analytics::EmitEvent("kezFwAssert", {{"msg", line}, {"deviceId", mDeviceId.id}});
                ZLOG_INFO(Loggers::kez, "Clearing assert log on device");
                // Clearing comes last, after the text is in the log and the event is emitted. If
                // one of the earlier steps throws, the device keeps its copy.
                mInterface->GetSpiFlash().ClearAssertLog();
            }
        }
        catch (const DeviceError& error)
        {
            ZLOG_ERROR(Loggers::kez, "Failed to retrieve assert logs: {}", error.message());
            // A device error while reading or clearing the log ends the construction, even though
            // the version itself was accepted.
            FailConstruction(KezStateErrorKind::DeviceError, "Failed to retrieve assert logs");
            return false;
        }
    }
    return true;
}

// Runs the whole update on the mailbox thread: check the image, write it under the interface lock,
// report the end, wait, then reset. Progress and result are visible through the status changes
// made on the way.
void KezDevice::Mailbox_HandleMessage(const StartFirmwareUpdateMessage&)
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    // This also filters repeated requests. If two are queued, the first moves the status on to
    // KezUpdatingFirmware, so the second finds a different kind, logs a warning and returns. A
    // simulated device has no mUsb and stops here too.
    if (!mUsb || !IsPending(GetStatus().status, KezPendingKind::KezFirmwareUpdateRequired))
    {
        ZLOG_WARN(Loggers::kez, "Attempting to start firmware update, but not in KezFirmwareUpdateRequired state");
        return;
    }
    // The progress filter is a member and outlives a single update, so it starts afresh before the
    // first report of this run.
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
            // Held for the entire write, so the heartbeat hooks and other users of this lock
            // cannot talk to the board between two flash operations. It is released before the
            // finished status is set and before the delay.
            std::lock_guard lock(mInterfaceLock);
            ZLOG_INFO(Loggers::kez, "Starting firmware upgrade for {}", EnumToName(mMetadata->boardRevision));
            // The state lock is taken under the interface lock here: the documented order.
            mInterface->GetSpiFlash().WriteFirmware(program, [this](double progress) {
                // Progress values the filter rejects are dropped, so a callback does not
                // necessarily cause a state change.
                if (!mFirmwareUpdateProgress.Pass(progress))
                    return;
                SetStatus(Pending(KezPendingKind::KezUpdatingFirmware, FirmwareUpdateProgressPayload(progress)),
                          DSInitializing{progress, std::nullopt});
            });
        }
        SetStatus(Pending(KezPendingKind::KezFirmwareUpdateFinished), DSInitializing{0, std::nullopt});
        Analytics::EmitEvent("kezFwUpdateFinished", {{"deviceId", mDeviceId.id}});
        // Waits without the interface lock, which is taken again just for the reset.
        mClock.Sleep(kResetDelay);
        // The instrument re-enumerates with the new program; a new connection builds a new device.
        std::lock_guard lock(mInterfaceLock);
        mInterface->HardReset();
    }
    catch (const DeviceError& error)
    {
        ZLOG_CRITICAL(Loggers::kez, "Failed to update firmware: {}", error.what());
        // The lock guards live inside the try block, so the interface lock taken there is already
        // released when this handler runs.
        HandleDeviceError(ToKezStateError(error), "Failed during firmware update");
    }
}

}  // namespace Zelkor
