/*
 * Composes the texts of the device failures while their base class is constructed, and keeps
 * codes, metadata result or firmware record beside the text for callers that branch on them.
 */
#include "kez_device/protocol/KezErrors.h"

#include "zelkor_base/Assert.h"

#include <fmt/format.h>

namespace Zelkor {

namespace {

// Runs inside MetadataError's base initializer, so the check comes before any part of the
// exception exists.
std::string MetadataErrorText(MetadataResult error_result)
{
    ZELKOR_ASSERT(error_result != MetadataResult::Success);
    return fmt::format("Metadata error: {}", EnumToName(error_result));
}

}  // namespace

// The text uses the separate arguments, not `response`. fmt prints uint8_t as a number: code 5,
// cypress code 0 and text "x" give "Firmware error 5 (cypressErrorCode=0): x".
FirmwareError::FirmwareError(uint8_t code, uint8_t cypressErrorCode, const std::string& text,
                             const KezFirmware::ErrorResponse& response)
    : DeviceError(fmt::format("Firmware error {} (cypressErrorCode={}): {}", code, cypressErrorCode, text)),
      mCode(code), mCypressErrorCode(cypressErrorCode), mResponse(response)
{
}

FirmwareError::FirmwareError(const KezFirmware::ErrorResponse& response)
    : FirmwareError(response.code, response.cypressErrorCode, std::string(KezFirmware::TextOf(response.message)),
                    response)
{
}

FirmwareError::~FirmwareError() = default;
KezSerializationError::~KezSerializationError() = default;

MetadataError::MetadataError(MetadataResult result) : DeviceError(MetadataErrorText(result)), mResult(result) {}
MetadataError::~MetadataError() = default;

SmartCableNakError::~SmartCableNakError() = default;

// The text is the same for every code; the number is reachable only through Code().
CypressError::CypressError(int32_t code) : DeviceError("Cypress error"), mCode(code) {}
CypressError::~CypressError() = default;

UnsupportedRevisionError::UnsupportedRevisionError() : DeviceError("Unsupported revision") {}
UnsupportedRevisionError::~UnsupportedRevisionError() = default;

}  // namespace Zelkor
