#pragma once
// The maker of the USB host controller a device hangs off. Read streams never reset a pipe
// on Etron and VIA controllers, and the vendor's display text is part of a stream's failure
// summary. Finding and classifying the controller happens in the enumerator's layer, which
// hands the result to the device through a HostControllerLookup.

#include "usb_device/UsbBus.h"

#include "zelkor_base/Enum.h"

#include <functional>
#include <optional>
#include <string>

namespace Zelkor {

ZELKOR_ENUM_TYPED(UsbHostControllerVendor, uint32_t, UnknownOther = 0, IntelOther = 1, Intel5Series = 2,
                  Intel6Series = 3, Intel7Series = 4, Intel8Series = 5, Intel9Series = 6, Amd = 7, Via = 8, AsMedia = 9,
                  RenesasNec = 10, TexasInstruments = 11, FrescoLogic = 12, Etron = 13)

struct UsbHostController
{
    UsbHostControllerVendor vendor = UsbHostControllerVendor::UnknownOther;
    std::string name;  // the controller's description, as read
};

// The controller above a device, or nothing when it cannot be found.
using HostControllerLookup = std::function<std::optional<UsbHostController>(const UsbBusDevice&)>;

namespace UsbHostInfo {
// "Unknown/Other", "Intel (other)", ... "Etron"; a value outside 0..13 throws
// RecoverableException "Invalid USB host controller vendor".
std::string VendorToString(UsbHostControllerVendor vendor);
}  // namespace UsbHostInfo

}  // namespace Zelkor
