/*
 * Turns a controller vendor into its display text by table lookup, and throws for a value the
 * table does not cover.
 */
#include "usb_device/UsbHostController.h"

#include "base_device/DeviceErrors.h"

#include <array>

namespace Zelkor::UsbHostInfo {

std::string VendorToString(UsbHostControllerVendor vendor)
{
    // A text's position is its enumerator's value: Via = 8 picks "VIA", Etron = 13 the last entry.
    // A new vendor needs its text at the matching position and a larger size.
    static constexpr std::array<const char*, 14> kTexts = {"Unknown/Other",
                                                           "Intel (other)",
                                                           "Intel 5 Series",
                                                           "Intel 6 Series",
                                                           "Intel 7 Series",
                                                           "Intel 8 Series",
                                                           "Intel 9 Series",
                                                           "AMD",
                                                           "VIA",
                                                           "ASMedia",
                                                           "Renesas/NEC",
                                                           "Texas Instruments",
                                                           "Fresco Logic",
                                                           "Etron"};
    // The index is unsigned, so one upper-bound check is enough: 13 passes, 14 throws.
    const auto index = static_cast<uint32_t>(vendor);
    if (index >= kTexts.size())
        throw RecoverableException("Invalid USB host controller vendor");
    return kTexts[index];
}

}  // namespace Zelkor::UsbHostInfo
