#pragma once
// What a newly found USB device becomes: the device object (DeviceConnected), or nothing yet
// because its controller was given its program or reset and it will leave the bus and come
// back as a new USB device (DeviceReenumerationExpected). Shared by the device manager and
// the instrument's own connection handler, so that one translation unit can use both.

#include "base_device/GenericDevice.h"

#include <memory>
#include <variant>

namespace Zelkor {

struct DeviceReenumerationExpected
{
};

struct DeviceConnected
{
    std::shared_ptr<GenericDevice> device;
};

using ConnectionResult = std::variant<DeviceReenumerationExpected, DeviceConnected>;

}  // namespace Zelkor
