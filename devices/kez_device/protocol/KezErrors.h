#pragma once
// The instrument's own failures, all DeviceErrors so that every device-failure handler
// catches them, while callers that care can catch one kind apart. Each is copyable and
// thrown by value; none adds a virtual operation.

#include "kez_device/protocol/FirmwareMessages.h"
#include "kez_device/protocol/KezMetadata.h"

#include "base_device/DeviceErrors.h"

#include <cstdint>
#include <string>

namespace Zelkor {

// An error reply of the firmware: "Firmware error {code} (cypressErrorCode={c}): {text}".
class FirmwareError : public DeviceError
{
public:
    FirmwareError(uint8_t code, uint8_t cypressErrorCode, const std::string& text,
                  const KezFirmware::ErrorResponse& response);
    // From a decoded error record (text up to its NUL).
    explicit FirmwareError(const KezFirmware::ErrorResponse& response);
    ~FirmwareError() override;

    uint8_t Code() const { return mCode; }
    uint8_t CypressErrorCode() const { return mCypressErrorCode; }
    const KezFirmware::ErrorResponse& Response() const { return mResponse; }

private:
    uint8_t mCode;
    uint8_t mCypressErrorCode;
    KezFirmware::ErrorResponse mResponse;
};

// Firmware data that cannot be decoded (or encoded); the text is the failed call,
// e.g. "SerializeCmdResponse( &bb, &response )".
class KezSerializationError : public DeviceError
{
public:
    using DeviceError::DeviceError;
    ~KezSerializationError() override;
};

// A board metadata record that did not encode or decode: "Metadata error: <result name>".
// Built from Success is an assertion; a result without a name throws "No such string".
class MetadataError : public DeviceError
{
public:
    explicit MetadataError(MetadataResult result);
    ~MetadataError() override;
    MetadataResult Result() const { return mResult; }

private:
    MetadataResult mResult;
};

// A smart cable refused a tunnelled I2C operation ("I2c tunnel error code {:#X}").
class SmartCableNakError : public DeviceError
{
public:
    using DeviceError::DeviceError;
    ~SmartCableNakError() override;
};

// The USB controller's own error code: "Cypress error".
class CypressError : public DeviceError
{
public:
    explicit CypressError(int32_t code);
    ~CypressError() override;
    int32_t Code() const { return mCode; }

private:
    int32_t mCode;
};

class UnsupportedRevisionError : public DeviceError
{
public:
    UnsupportedRevisionError();
    ~UnsupportedRevisionError() override;
};

}  // namespace Zelkor
