#pragma once
// The level of one digital sample.

#include "zelkor_base/Enum.h"

#include <cstdint>

namespace Zelkor::Digital {

ZELKOR_ENUM_TYPED(BitState, std::uint32_t, Low = 0, High = 1)

constexpr BitState Invert(BitState state) { return state == BitState::Low ? BitState::High : BitState::Low; }

}  // namespace Zelkor::Digital
