#pragma once
// WAITING FOR THE BOARD-COMPONENTS HEADERS (devices/kez_device/protocol, component).
// Declarations the models need from the instrument's board components, kept here only
// until those headers exist; then this file includes them instead and everything below
// goes. Nothing else in the folder declares a board type.

#include "base_device/DeviceErrors.h"

namespace Zelkor {

// The error of the stream payload parsers (and of the firmware message serializers).
class KezSerializationError : public DeviceError
{
public:
    using DeviceError::DeviceError;
};

}  // namespace Zelkor
