/*
 * Builds the status text used in errors from libusb's own name and description.
 */
#include "usb_device/UsbStatus.h"

#include <fmt/format.h>
#include <libusb.h>

namespace Zelkor {

std::string UsbStatusText(UsbStatus status)
{
    // Cancelled is 1, not a libusb error code.
    if (status == UsbStatus::Cancelled)
        return "LIBUSB_TRANSFER_CANCELLED: Transfer was cancelled";
    const int code = static_cast<int>(status);
    return fmt::format("{}: {}", libusb_error_name(code), libusb_strerror(code));
}

}  // namespace Zelkor
