// What a new USB connection of the instrument becomes (a program download to its boot loader,
// a hard reset of a firmware that was brought up before, or the device), and the device's use
// of the connection history: checked at construction, recorded at disconnection.
#include "kez_device/KezDevice.h"

#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareDownload.h"
#include "firmware/FirmwareImage.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

namespace Zelkor {

// Sorts the connection by tests in a fixed order: no endpoints means the boot loader, a true
// answer from the probe means firmware already brought up, and what is left becomes a device. The
// first two return DeviceReenumerationExpected without building a KezDevice; only the last moves
// the USB handle into one.
KezConnectionResult HandleUsbDeviceConnectionForKezDevice(const DependencyInjector& injector,
                                                          std::shared_ptr<UsbDevice> usb)
{
    ZELKOR_ASSERT(usb && usb->GetDeviceType() == DeviceType::Kez, "a KEZ USB device");
    if (usb->GetEndpoints().empty())
    {
        ZLOG_INFO(Loggers::kez, "Found KEZ device running Cypress bootloader, programming firmware");
        Analytics::EmitEvent("kezBootFirmwareDetected");
        const KezFirmwareImage program = GetKezFirmwareImage();
        FirmwareImageDescriptor image = ParseFirmwareImage(program.mData);
        image.storage = program.storage;
        DownloadFirmware(*usb, image);
        return DeviceReenumerationExpected{};
    }
    {
        // The probe borrows the raw pointer, so this block ends its life before the handle is
        // moved into the device below.
        KezDeviceInterface probe(usb.get());
        // Either call returning true is enough for a reset; EnableVSys is tried only when
        // EnableEvents returned false.
        bool initialized = probe.EnableEvents(1);
        if (!initialized)
            initialized = probe.EnableVSys(1);
        if (initialized)
        {
            ZLOG_WARN(Loggers::kez, "Device is initialized, hard resetting device");
            probe.HardReset();
            return DeviceReenumerationExpected{};
        }
    }
    return DeviceConnected{std::make_shared<KezDevice>(injector, std::move(usb))};
}

// Needs mMetadata, whose serial is the history key. On false the device has already been put
// through FailConstruction.
bool KezDevice::CheckConnectionHistory()
{
    const auto reason = CheckKezConnectionHistory(mMetadata->serial.value, SteadyNow());
    if (reason == KezRejectionReason::ResetLoop)
    {
        ZLOG_ERROR(Loggers::kez, "Reset loop detected, suppressing KEZ connection");
        FailConstruction(KezStateErrorKind::ResetLoop, "Reset loop detected");
        return false;
    }
    if (reason == KezRejectionReason::RecentOverheat)
    {
        ZLOG_ERROR(Loggers::kez, "Reconnect after critical temperature, suppressing KEZ connection");
        FailConstruction(KezStateErrorKind::RecentOverheat, "Recent overheat detected");
        return false;
    }
    return true;
}

void KezDevice::OnDisconnected()
{
    // Without metadata there is no serial to file the disconnection under, so nothing is recorded.
    if (!mMetadata)
        return;
    // Uses the same serial and clock as CheckConnectionHistory, so the times can be compared.
    RecordKezDisconnection(mMetadata->serial.value, {SteadyNow(), mHealth.LastCriticalTemperature()});
}

void KezDevice::ResetConnectionHistory()
{
    ZLOG_INFO(Loggers::kez, "Reset device connection history");
    // No serial is passed, so the clearing is not limited to this device.
    ClearKezConnectionHistory();
}

}  // namespace Zelkor
