#pragma once
// A controller program that cannot be used as it is: a malformed boot image or smart-cable
// image, a checksum that does not match, a record the download cannot send, or a file that
// cannot be read. Images from files and cables end here, never in an assertion.

#include "base_device/DeviceErrors.h"

namespace Zelkor {

class FirmwareImageError : public DeviceError
{
public:
    using DeviceError::DeviceError;
    ~FirmwareImageError() override;
};

}  // namespace Zelkor
