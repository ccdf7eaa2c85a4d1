/*
 * Gives the USB error classes their messages, passed to the DeviceError base; defining the virtual
 * destructors here keeps their vtables in one object file.
 */
#include "usb_device/UsbErrors.h"

#include <fmt/format.h>

namespace Zelkor {

UsbNakError::UsbNakError() : DeviceError("USB Nak") {}
UsbNakError::~UsbNakError() = default;
UsbPermissionsError::UsbPermissionsError() : DeviceError("USB Permissions") {}
UsbPermissionsError::~UsbPermissionsError() = default;
UsbStallError::UsbStallError() : DeviceError("USB Stall") {}
UsbStallError::~UsbStallError() = default;
UsbTimeoutError::UsbTimeoutError() : DeviceError("USB Timeout") {}
UsbTimeoutError::~UsbTimeoutError() = default;

// The sizes live only in the text, not in fields: 512 and 64 read "expected transfer size=512,
// actual transfer size=64".
UsbTransferLengthError::UsbTransferLengthError(uint32_t expectedSize, uint32_t actualSize)
    : DeviceError(fmt::format("USB Transfer Error, expected transfer size={}, actual transfer size={}", expectedSize,
                              actualSize))
{
}
UsbTransferLengthError::~UsbTransferLengthError() = default;

UsbUnknownError::~UsbUnknownError() = default;

}  // namespace Zelkor
