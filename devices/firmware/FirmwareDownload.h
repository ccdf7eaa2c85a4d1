#pragma once
// Loading a program into a USB controller that runs only its ROM boot loader. Such a device
// enumerates without endpoints; after the download it drops off the bus and comes back with
// its endpoints, and the UsbDevice used for the download is stale. Callers handle that.
//
//     if (!IsFirmwareDownloaded(*usb, &LogicAnalyzerDevice::IsDeviceResponsive))
//         DownloadFirmware(injector, *usb);           // the program of the device's type
//
// Before the first transfer the image is checked: the boot image's checksum, the Intel-HEX
// records the download would send, and whether it is a generated placeholder. A
// placeholder goes only to emulated devices (ZELKOR_USB_BACKEND=emulated); for a real
// device the download is refused with a DeviceError that names ZELKOR_FIRMWARE_DIR.
//
// Every transfer is a vendor request 0xA0 with a 200 ms time-out; a failing one ends the
// download with its error, and one that moves fewer bytes than it carried ends it with
// UsbTransferLengthError, so a controller is never started on a program cut short.

#include "firmware/FirmwareImage.h"

#include "usb_device/UsbDevice.h"
#include "zelkor_base/DependencyInjector.h"

#include <functional>

namespace Zelkor {

// Confirms that a controller runs a program (true) or throws; never answers false.
using ResponsivenessTest = std::function<bool(UsbDevice&)>;

// False when the device has no endpoints (only the boot loader answers), else the test's
// answer. The legacy models pass LogicAnalyzerDevice::IsDeviceResponsive.
bool IsFirmwareDownloaded(UsbDevice& device, const ResponsivenessTest& isDeviceResponsive);

// Sends the image to the device's controller and returns when the last transfer is done.
// The image must be the family's form (a boot image for PeltoQor8, PeltoQor16 and Kez, an
// Intel-HEX text for the others): any other alternative is a programming error. A rejected
// image (FirmwareImageError) or a refused placeholder (DeviceError) sends nothing.
void DownloadFirmware(UsbDevice& device, const FirmwareImageVariant& image);

// Chooses the program for the device's type and sends it: a registered DeviceTester's
// custom boot image for boot-image controllers, else GetFirmwareForDeviceType. A custom
// file that cannot be read fails with std::invalid_argument "custom firmware image path
// {} failed to load". Kez is a programming error ("Cannot download KEZ firmware").
void DownloadFirmware(DependencyInjector& injector, UsbDevice& device);

// The checks made before the first transfer, for every path that puts a program into a
// controller or its flash: a boot image's checksum or a text's records (FirmwareImageError),
// then a placeholder outside the emulated bus (DeviceError naming ZELKOR_FIRMWARE_DIR and
// the type's file name).
void CheckFirmwareImage(DeviceType type, const FirmwareImageVariant& image);

// Whether placeholders may be sent: only when the process runs on the emulated bus.
bool PlaceholderDownloadsAllowed();

}  // namespace Zelkor
