#pragma once
// Small helpers for commands that work with a device directly.

#include <cstdint>

namespace Zelkor::Cli {

// Returns once the steady clock has advanced by at least `nanoseconds`, spinning without
// sleeping or yielding (for waits shorter than a scheduler tick).
void BusyWaitFor(int64_t nanoseconds);

}  // namespace Zelkor::Cli
