// Host-controller descriptions: any text is classified, and a description made from any
// vendor id, PCI class and driver name read from sysfs classifies too.
#include "devices_manager/SysfsHostController.h"
#include "devices_manager/UsbHostInfo.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Zelkor::UsbHostControllerVendor vendor{};
    if (Zelkor::UsbHostInfo::ParseHostVendor(text, vendor) != Zelkor::UsbHostInfo::IsHostController(text))
        __builtin_trap();
    if (size >= 6)
    {
        const std::optional<std::uint16_t> vendorId =
            data[0] & 1 ? std::nullopt
                        : std::optional<std::uint16_t>(static_cast<std::uint16_t>(data[1] << 8 | data[2]));
        const std::uint32_t pciClass = 0x0C0300u | data[3];
        const auto description = Zelkor::DescribePciUsbController(vendorId, pciClass, text.substr(4));
        Zelkor::UsbHostInfo::ParseHostVendor(description, vendor);
    }
    return 0;
}
