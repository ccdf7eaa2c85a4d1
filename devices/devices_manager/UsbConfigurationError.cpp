/*
 * Defines the virtual destructor out of line, anchoring the class here.
 */
#include "devices_manager/UsbConfigurationError.h"

namespace Zelkor {

UsbConfigurationError::~UsbConfigurationError() = default;

}  // namespace Zelkor
