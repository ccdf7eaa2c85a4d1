#include "usb_device/UsbHostController.h"

#include "base_device/DeviceErrors.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {

TEST(UsbHostController, VendorDisplayTexts)
{
    const char* texts[] = {"Unknown/Other",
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
    ASSERT_EQ(std::size(texts), EnumCount<UsbHostControllerVendor>());
    for (uint32_t v = 0; v < std::size(texts); ++v)
        EXPECT_EQ(UsbHostInfo::VendorToString(static_cast<UsbHostControllerVendor>(v)), texts[v]);
    try
    {
        UsbHostInfo::VendorToString(static_cast<UsbHostControllerVendor>(14));
        FAIL() << "accepted 14";
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "Invalid USB host controller vendor");
    }
}

}  // namespace Zelkor::Testing
