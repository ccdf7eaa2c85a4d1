/*
 * Builds the text path of a USB device, reads the serial and port back out of it, and decides from
 * environment variables whether a device is to be ignored. MakeDevicePath and the readers depend
 * on each other: the readers search from the end for '#' and '&', which works because CleanSerial
 * removes both from the serial. The three filters read their variable at each call and ignore
 * nothing when it is unset.
 */
#include "devices_manager/UsbDevicePath.h"

#include "devices_manager/UsbConfigurationError.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Zelkor {

std::string CleanSerial(std::string_view serial)
{
    std::string clean;
    clean.reserve(serial.size());
    for (char c : serial)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '#' || c == '&' || byte < 0x20 || byte == 0x7F)
            continue;
        clean.push_back(c);
    }
    return clean;
}

std::string MakeDevicePath(const UsbBusDevice& device)
{
    std::string path = fmt::format("usb#vid_{:04x}&pid_{:04x}#{}#{}", device.vendorId, device.productId,
                                   CleanSerial(device.serial), device.Location());
    // A device with an empty port chain gets no port suffix. The last '&' of its path is then the
    // one before "pid_", where no digit follows, so GetPortFromDevicePath returns nothing.
    if (!device.portChain.empty())
        path += fmt::format("&{}", device.portChain.back());
    return path;
}

namespace {

constexpr std::size_t kSerialLength = 5;

// The text between the last two '#', of whatever length; nothing without two '#'.
std::optional<std::string_view> SerialField(std::string_view path)
{
    const auto last = path.rfind('#');
    // The check for 0 is needed because last - 1 would wrap around and make the second search
    // cover the whole text, finding the same '#' again.
    if (last == std::string_view::npos || last == 0)
        return std::nullopt;
    const auto before = path.rfind('#', last - 1);
    if (before == std::string_view::npos)
        return std::nullopt;
    return path.substr(before + 1, last - before - 1);
}

// True the first time a text is said with these notes (always without notes).
bool FirstTime(std::set<std::string, std::less<>>* said, std::string_view text)
{
    return !said || said->emplace(text).second;
}

}  // namespace

std::optional<std::string> ExtractSerialNumberFromDevicePath(std::string_view path)
{
    const auto serial = SerialField(path);
    if (!serial)
        return std::nullopt;
    if (serial->size() != kSerialLength)
    {
        ZLOG_INFO(Loggers::usb, "Unexpected serial length: {}", serial->size());
        return std::nullopt;
    }
    return std::string(*serial);
}

std::optional<int32_t> GetPortFromDevicePath(std::string_view path)
{
    const auto amp = path.rfind('&');
    // Ends one past the last digit after the '&': for "...#2-1.4&4" the run is "4". Only digits
    // are taken, so a sign gives no port and a result is never negative.
    std::size_t end = amp == std::string_view::npos ? 0 : amp + 1;
    while (end < path.size() && path[end] >= '0' && path[end] <= '9')
        ++end;
    if (amp == std::string_view::npos || end == amp + 1)
    {
        ZLOG_ERROR(Loggers::device, "failed to parse port from device path '{}'", path);
        return std::nullopt;
    }
    // std::stoi: a run beyond 32 bits throws std::out_of_range.
    return static_cast<int32_t>(std::stoi(std::string(path.substr(amp + 1, end - amp - 1))));
}

bool ShouldIgnoreDevicePathBySerial(std::string_view path, SerialFilterNotes* notes)
{
    const auto wanted = Utilities::GetEnvironmentVar("ZELKOR_ALLOW_BY_SERIAL");
    if (!wanted)
        return false;
    // With notes, the warning is repeated only when the value differs from the one last warned
    // about; without notes it comes at each call.
    if (wanted->size() != kSerialLength && (!notes || notes->value != *wanted))
    {
        ZLOG_WARN(Loggers::usb,
                  "ZELKOR_ALLOW_BY_SERIAL is '{}', {} characters: serial numbers have {}, so no device with one is "
                  "used",
                  *wanted, wanted->size(), kSerialLength);
        if (notes)
            notes->value = *wanted;
    }
    const auto serial = SerialField(path);
    // A serial of the wrong length is handled before the comparison, so such a device is kept
    // whatever the variable holds.
    if (!serial || serial->size() != kSerialLength)
    {
        if (FirstTime(notes ? &notes->paths : nullptr, path))
            ZLOG_WARN(Loggers::usb,
                      "Unexpected serial length: {} ('{}' of {}): ZELKOR_ALLOW_BY_SERIAL cannot judge this device, "
                      "which is kept",
                      serial ? serial->size() : 0, serial.value_or(""), path);
        return false;
    }
    // The serial has 5 characters here, so a value of another length, such as "AB12" against
    // AB12C, differs from each serial and the device is ignored.
    return *serial != *wanted;
}

bool ShouldIgnoreDeviceByLocation(std::string_view location)
{
    const auto wanted = Utilities::GetEnvironmentVar("ZELKOR_ALLOW_BY_LOCATION");
    return wanted && *wanted != location;
}

bool ShouldIgnoreDevicePathByDeviceFilter(std::string_view path)
{
    const auto text = Utilities::GetEnvironmentVar("ZELKOR_ALLOW_BY_PORT");
    if (!text)
        return false;
    int32_t wanted = 0;
    try
    {
        // The value is parsed before the path is looked at, so a bad value throws for whichever
        // device comes first. std::stoi accepts a sign, but a negative number matches no port and
        // so ignores each device that has one.
        wanted = static_cast<int32_t>(std::stoi(*text));
    }
    catch (const std::logic_error&)  // invalid_argument, out_of_range
    {
        throw UsbConfigurationError(
            fmt::format("ZELKOR_ALLOW_BY_PORT must be a port number (a 32-bit decimal integer), not '{}'", *text));
    }
    const auto port = GetPortFromDevicePath(path);
    if (!port)
        throw UsbConfigurationError("When the port filter is active, we require that port parsing is successful.");
    return *port != wanted;
}

}  // namespace Zelkor
