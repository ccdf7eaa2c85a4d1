#include "usb_device/UsbHostController.h"

#include "base_device/DeviceErrors.h"

#include <gtest/gtest.h>

#include <set>

namespace Zelkor::Testing {

// The texts themselves are checked where a user reads them (the device manager's host
// controller tests); here: every vendor has a text of its own, and a value outside the
// enumeration is an error, not a read past the table.
TEST(UsbHostController, EveryVendorHasATextOfItsOwn)
{
    std::set<std::string> texts;
    for (const UsbHostControllerVendor vendor : ZelkorEnumValues(UsbHostControllerVendor{}))
    {
        const std::string text = UsbHostInfo::VendorToString(vendor);
        EXPECT_FALSE(text.empty()) << EnumToName(vendor);
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    EXPECT_EQ(texts.size(), EnumCount<UsbHostControllerVendor>());
    try
    {
        UsbHostInfo::VendorToString(static_cast<UsbHostControllerVendor>(EnumCount<UsbHostControllerVendor>()));
        FAIL() << "accepted a value past the enumeration";
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "Invalid USB host controller vendor");
    }
}

}  // namespace Zelkor::Testing
