/*
 * Spins until a deadline fixed on entry, so zero or negative waits return immediately.
 */
#include "kez/CommandHelpers.h"

#include <chrono>

namespace Zelkor::Cli {

void BusyWaitFor(int64_t nanoseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
    }
}

}  // namespace Zelkor::Cli
