#pragma once
// Test support: a step that may hang (a deadlock under test) runs on a thread of its own.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace Zelkor::Testing {

// Runs `body` and waits for it. A body that hangs ends the test program at once, naming the
// step, rather than at the ctest time-out; what the body throws is rethrown here.
inline void FinishesWithin(const char* step, std::chrono::seconds limit, std::function<void()> body)
{
    std::packaged_task<void()> task(std::move(body));
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready)
    {
        std::fprintf(stderr, "%s did not finish within %llds\n", step, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    thread.join();
    done.get();
}

}  // namespace Zelkor::Testing
