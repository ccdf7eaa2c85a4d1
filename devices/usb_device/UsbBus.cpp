/*
 * Formats a bus device's position as text: bus 3 with ports 1, 4 gives "3-1.4".
 */
#include "usb_device/UsbBus.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Zelkor {

std::string UsbBusDevice::Location() const
{
    if (portChain.empty())
        return fmt::format("{}-0", busNumber);
    return fmt::format("{}-{}", busNumber, fmt::join(portChain, "."));
}

}  // namespace Zelkor
