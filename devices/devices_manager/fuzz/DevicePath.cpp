// Device paths: any text read back for its serial and port without ending the process, and
// a path made from a device whose serial holds anything reads back the device's own port.
#include "devices_manager/UsbDevicePath.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Zelkor::ExtractSerialNumberFromDevicePath(text);
    try
    {
        Zelkor::GetPortFromDevicePath(text);
    }
    catch (const std::out_of_range&)
    {
    }
    if (Zelkor::CleanSerial(text).find_first_of("#&") != std::string::npos)
        __builtin_trap();

    Zelkor::UsbBusDevice device;
    device.busNumber = size > 0 ? data[0] : 1;
    for (std::size_t i = 1; i < size && i < 8; ++i)
        device.portChain.push_back(static_cast<std::uint8_t>(data[i] % 16 + 1));
    device.serial = std::string(text.substr(std::min<std::size_t>(size, 8)));
    const std::string path = Zelkor::MakeDevicePath(device);
    const auto port = Zelkor::GetPortFromDevicePath(path);
    if (!device.portChain.empty() && port != device.portChain.back())
        __builtin_trap();
    return 0;
}
