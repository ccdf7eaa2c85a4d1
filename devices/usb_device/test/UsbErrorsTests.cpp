/*
 * Pins the message text of the USB error types and their place in the exception hierarchy. Each
 * error is thrown for real and caught as a base class, the way a general handler would see it.
 */
#include "usb_device/UsbErrors.h"

#include <gtest/gtest.h>

#include <functional>

namespace Zelkor::Testing {

TEST(UsbErrors, MessagesAndFamily)
{
    struct Case
    {
        // Throws the concrete type from inside a call, so one loop can handle unrelated
        // constructors.
        std::function<void()> raise;
        const char* message;
    };
    const Case cases[] = {
        {[] { throw UsbNakError(); }, "USB Nak"},
        {[] { throw UsbPermissionsError(); }, "USB Permissions"},
        {[] { throw UsbStallError(); }, "USB Stall"},
        {[] { throw UsbTimeoutError(); }, "USB Timeout"},
        {[] { throw UsbTransferLengthError(4096, 1000); },
         "USB Transfer Error, expected transfer size=4096, actual transfer size=1000"},
        {[] { throw UsbUnknownError("WinUsb_Initialize failed"); }, "WinUsb_Initialize failed"},
        {[] { throw BitslipError(); }, "Bitslip lock failed."},
        {[] { throw DeviceRevisionUnsupportedError("C3"); }, "Device hardware revision not supported: C3"},
        {[] { throw RecoverableException("retry me"); }, "retry me"},
    };
    for (const Case& c : cases)
    {
        try
        {
            c.raise();
            // Reached only if raise returns; it records the failure and the loop goes on.
            ADD_FAILURE() << "nothing thrown for " << c.message;
        }
        catch (const DeviceError& e)
        {
            EXPECT_STREQ(e.message(), c.message);
            // The copy is a plain DeviceError, so the text must survive losing the derived part.
            const DeviceError copy = e;  // copyable, keeps its message
            EXPECT_STREQ(copy.message(), c.message);
        }
    }
}

TEST(UsbErrors, RecoverableIsADeviceErrorAndAZelkorException)
{
    // EXPECT_THROW also accepts derived types, so these lines test inheritance, not the exact
    // type.
    EXPECT_THROW(throw RecoverableException("x"), DeviceError);
    EXPECT_THROW(throw UsbUnknownError("x"), ZelkorException);
}

}  // namespace Zelkor::Testing
