#pragma once
// Device paths: the text that names one USB device to the enumerator, to the device's owners
// and in the logs, and the filters that developers set on them through the environment.
//
//     usb#vid_5a4b&pid_0c00#AB12C#2-1.4&4
//
// Four fields separated by '#': a prefix, the vendor and product ids, the device's serial,
// and the bus location in the sysfs form "B-P.P.P" followed by '&' and the port on the
// device's own hub (the last port of the chain). Two rules read a path back: the serial is
// the text between the last two '#', the port the digits after the last '&'. The serial
// is cleaned of '#', '&' and control characters first, so a device cannot fake its port or
// location through its serial.

#include "usb_device/UsbBus.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Zelkor {

// The serial without '#', '&' and control characters (bytes below 0x20 and 0x7F).
std::string CleanSerial(std::string_view serial);
std::string MakeDevicePath(const UsbBusDevice& device);

// The text between the last two '#' when it is exactly 5 characters; otherwise nothing, with
// the info log "Unexpected serial length: {}" when both '#' exist.
std::optional<std::string> ExtractSerialNumberFromDevicePath(std::string_view path);
// The digits right after the last '&' as a signed 32-bit number; nothing (error log "failed
// to parse port from device path '{}'") without '&' or digit; std::out_of_range when the
// digits do not fit.
std::optional<int32_t> GetPortFromDevicePath(std::string_view path);

// What ZELKOR_ALLOW_BY_SERIAL has already said about what it cannot judge, so that an
// enumerator that scans every 100 ms says it once per device path and once per value.
struct SerialFilterNotes
{
    std::set<std::string, std::less<>> paths;
    std::optional<std::string> value;
};

// ZELKOR_ALLOW_BY_SERIAL: true when the path carries a serial other than the value. Serials
// have 5 characters, and neither side of the comparison is dropped without a word:
// - a path without a 5-character serial is kept, with the warning "Unexpected serial length:
//   {} ...: ZELKOR_ALLOW_BY_SERIAL cannot judge this device, which is kept";
// - a value that is not 5 characters long matches no serial, which a warning says.
// With `notes`, each warning comes once per path (or per value) for the notes' life.
bool ShouldIgnoreDevicePathBySerial(std::string_view path, SerialFilterNotes* notes = nullptr);
// ZELKOR_ALLOW_BY_LOCATION: true when the location differs from the value.
bool ShouldIgnoreDeviceByLocation(std::string_view location);
// ZELKOR_ALLOW_BY_PORT: true when the path's port differs from the value (a decimal number;
// leading blanks and a sign are accepted, text after the digits ignored). Throws
// UsbConfigurationError when the value holds no number or one outside 32 bits, and when the
// path yields no port.
bool ShouldIgnoreDevicePathByDeviceFilter(std::string_view path);

}  // namespace Zelkor
