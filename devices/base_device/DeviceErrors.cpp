/*
 * Fixes the message texts of the device exceptions and defines their destructors out of line;
 * revision "7" gives "Device hardware revision not supported: 7".
 */
#include "base_device/DeviceErrors.h"

#include <fmt/format.h>

namespace Zelkor {

DeviceError::~DeviceError() = default;
RecoverableException::~RecoverableException() = default;

BitslipError::BitslipError() : DeviceError("Bitslip lock failed.") {}
BitslipError::~BitslipError() = default;

DeviceRevisionUnsupportedError::DeviceRevisionUnsupportedError(const std::string& revision)
    : DeviceError(fmt::format("Device hardware revision not supported: {}", revision))
{
}
DeviceRevisionUnsupportedError::~DeviceRevisionUnsupportedError() = default;

}  // namespace Zelkor
