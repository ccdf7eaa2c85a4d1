#pragma once
// How a smart cable is plugged into its port: the firmware reports 1 for CC1 and 2 for CC2.
// With CC2 the cable's channels arrive in reverse order (see ProbeConfigurationMapping.h).

#include "zelkor_base/Enum.h"

#include <cstdint>

namespace Zelkor {

ZELKOR_ENUM_TYPED(CableOrientation, int32_t, CC1 = 0, CC2 = 1)

}  // namespace Zelkor
