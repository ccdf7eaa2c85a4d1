#pragma once
// Whether a recording's intake may still take data in: what can still grow, and what is decided
// once it has stopped.

#include "zelkor_base/Enum.h"

namespace Zelkor {

// A stretch cannot grow, nor a channel complete a trigger, once the intake has stopped.
ZELKOR_ENUM(Intake, Running, Stopped)

}  // namespace Zelkor
