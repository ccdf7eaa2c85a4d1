#pragma once
// Finds the USB host controller a device hangs off through sysfs: from the root hub of the
// device's bus (<root>/bus/usb/devices/usb<B>) up the device tree to the first PCI device of
// the USB controller class (0x0c03xx). Its vendor id, programming interface and driver make
// a description, which UsbHostInfo::ParseHostVendor classifies like any other.
//
// Without sysfs, or for a controller that is no PCI device, there is no answer, and the
// device names its controller "Unknown".

#include "usb_device/UsbHostController.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Zelkor {

// "<maker> <kind> USB host controller (<driver>)", e.g. "ASMedia xHCI USB host controller
// (xhci_hcd)"; an unknown maker is named by its id ("PCI vendor 0x1234").
std::string DescribePciUsbController(std::optional<uint16_t> vendorId, uint32_t pciClass, std::string_view driver);

std::optional<UsbHostController> FindHostController(const std::filesystem::path& sysfsRoot, uint8_t busNumber);

// A lookup for LinuxUsbDevice over the sysfs tree at `sysfsRoot`.
HostControllerLookup SysfsHostControllerLookup(std::filesystem::path sysfsRoot = "/sys");

}  // namespace Zelkor
