#pragma once
// Outcome of one operation below the device classes. The values are libusb-1.0's error
// codes, so both backends report alike and every error text names the libusb error.

#include "zelkor_base/Enum.h"

#include <cstdint>
#include <string>

namespace Zelkor {

ZELKOR_ENUM_TYPED(UsbStatus, int32_t, Success = 0, Io = -1, InvalidParam = -2, Access = -3, NoDevice = -4,
                  NotFound = -5, Busy = -6, Timeout = -7, Overflow = -8, Pipe = -9, Interrupted = -10, NoMem = -11,
                  NotSupported = -12, Other = -99, Cancelled = 1)

// "LIBUSB_ERROR_PIPE: Pipe error"; a cancelled transfer is "LIBUSB_TRANSFER_CANCELLED: Transfer was cancelled".
std::string UsbStatusText(UsbStatus status);

}  // namespace Zelkor
