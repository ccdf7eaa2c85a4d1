#pragma once
// The error record every legacy stream reports to its error callbacks, and its code.

#include "usb_device/UsbDevice.h"

#include "zelkor_base/Enum.h"

#include <string>

namespace Zelkor {

// Flag values; a value outside the table has no name ("No such string").
ZELKOR_ENUM(PeltoErrorCode, NoException = 0, ReadTimeoutException = 1, ReadQueueException = 2,
            StartCommandException = 4, DeviceSetupFailureException = 8, OtherUsbException = 16, MemoryException = 32)

struct PeltoError
{
    PeltoErrorCode code = PeltoErrorCode::NoException;
    std::string message;  // empty when reported with a code only
};

// None -> NoException, ReadTimeout -> ReadTimeoutException, TransferSubmissionFailure ->
// ReadQueueException, OnSpooledError -> StartCommandException, anything else -> OtherUsbException.
PeltoErrorCode ToPeltoErrorCode(ReadStreamError error);

}  // namespace Zelkor
