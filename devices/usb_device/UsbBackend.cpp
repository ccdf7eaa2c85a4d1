/*
 * Picks the USB bus from an environment variable, looked up on each call; libusb serves when it is
 * unset.
 */
#include "usb_device/EmulatedUsbBus.h"
#include "usb_device/LibusbBus.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/Utilities.h"

namespace Zelkor {

std::shared_ptr<UsbBus> GetUsbBus()
{
    const std::string backend = Utilities::GetEnvironmentVar("ZELKOR_USB_BACKEND").value_or("libusb");
    if (backend == "libusb")
        return LibusbBus::Instance();
    if (backend == "emulated")
        return EmulatedUsbBus::Instance();
    // The match is exact and case-sensitive, so "LibUsb" ends here too.
    throw RecoverableException("ZELKOR_USB_BACKEND must be 'libusb' or 'emulated', not '" + backend + "'");
}

}  // namespace Zelkor
