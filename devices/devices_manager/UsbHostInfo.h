#pragma once
// Classifies a USB host controller by its description text: whether the text names a host
// controller at all, and which maker and series. The descriptions come from
// SysfsHostController.h; the rules only look for words, so any description source works.

#include "usb_device/UsbHostController.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace Zelkor::UsbHostInfo {

// Every byte through the C library's tolower.
std::string ToLower(std::string_view text);

// False for anything naming a "hub" or "total phase"; else true when the text holds one of
// "extensible", "host", "controller", "enhanced", "hci" or "universal" (any case).
bool IsHostController(std::string_view description);

// Sets `vendor` (UnknownOther when the text names no known maker, or is no host controller)
// and returns IsHostController. Later rules overwrite earlier ones; the Intel series rules
// are tried only for an Intel description.
bool ParseHostVendor(std::string_view description, UsbHostControllerVendor& vendor);

// A developer check: classifies every line of a text file and logs "is host: ..., vendor:
// ... line: ..." for each at info level. A file that cannot be read logs an error.
void TestUsbParser(const std::filesystem::path& file);

}  // namespace Zelkor::UsbHostInfo
