#pragma once
// USB-level device errors. Only UsbPermissionsError, UsbTransferLengthError and
// UsbUnknownError are thrown by this system; the others complete the family.

#include "base_device/DeviceErrors.h"

#include <cstdint>
#include <string>

namespace Zelkor {

class UsbNakError : public DeviceError
{
public:
    UsbNakError();
    ~UsbNakError() override;
};

class UsbPermissionsError : public DeviceError
{
public:
    UsbPermissionsError();
    ~UsbPermissionsError() override;
};

class UsbStallError : public DeviceError
{
public:
    UsbStallError();
    ~UsbStallError() override;
};

class UsbTimeoutError : public DeviceError
{
public:
    UsbTimeoutError();
    ~UsbTimeoutError() override;
};

class UsbTransferLengthError : public DeviceError
{
public:
    UsbTransferLengthError(uint32_t expectedSize, uint32_t actualSize);
    ~UsbTransferLengthError() override;
};

class UsbUnknownError : public DeviceError
{
public:
    using DeviceError::DeviceError;
    ~UsbUnknownError() override;
};

}  // namespace Zelkor
