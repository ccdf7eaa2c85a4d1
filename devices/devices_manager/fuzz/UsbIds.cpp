// ZELKOR_USB_IDS text: any text parses over the built-in table or throws
// UsbConfigurationError; a parsed table answers every look-up of the ids it lists.
#include "devices_manager/UsbConfigurationError.h"
#include "devices_manager/UsbDeviceIds.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const auto table = Zelkor::UsbIdTable::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const Zelkor::DeviceType type : Zelkor::UsbDeviceTypes())
            for (const auto& id : table.IdsOf(type))
                if (!table.TypeOf(id.vendorId, id.productId).has_value())
                    __builtin_trap();
    }
    catch (const Zelkor::UsbConfigurationError&)
    {
    }
    return 0;
}
