#pragma once
// The device-type enumeration, from the base library once it has it; until then this
// folder's own copy with the same values and names.

#if __has_include("zelkor_base/DeviceType.h")
#include "zelkor_base/DeviceType.h"
#else
#include "zelkor_base/Enum.h"

namespace Zelkor {
ZELKOR_ENUM(DeviceType, Pelto = 0, Pelto16 = 1, Pelto4 = 4, Pelto8 = 5, PeltoQor8 = 6, PeltoQor16 = 7, Kez = 12,
            Unknown = 100)
}  // namespace Zelkor
#endif
