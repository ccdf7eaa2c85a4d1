#pragma once
// Test support: waits for a condition that another thread makes true, with a deadline.

#include <chrono>
#include <functional>
#include <thread>

namespace Zelkor::Testing {

// Polls `condition` every millisecond until it holds (true) or `timeout` has passed (false,
// after one last look). Generous by default: the bound only decides how long a failing test
// hangs, and the sanitizer builds, or a test beside a busy machine, run many times slower.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace Zelkor::Testing
