#pragma once
// Virtual time for a TaskExecutor built with a clock of its own: timed runs become due only
// when the test moves the clock.
//
//     ManualTaskClock clock;
//     Tasks::TaskExecutor executor(1, "Test", clock.Clock());
//     ASSERT_TRUE(clock.AdvanceTo(executor, 2s));  // every run due by 2 s has run
//
// AdvanceTo needs an executor of one worker: it queues a run of the lowest priority and waits
// for it, and that worker moves every run that is due to the ready queue, and runs it, first.

#include "task_executor/TaskExecutor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>

namespace Zelkor::Testing {

class ManualTaskClock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Starts at the steady clock's epoch; every copy handed out reads this clock.
    Tasks::TaskExecutor::Clock Clock() const
    {
        return [time = mTime] { return TimePoint(std::chrono::nanoseconds(time->load())); };
    }
    TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(mTime->load())); }

    // Moves the clock to `sinceStart` without waking anybody.
    void Set(std::chrono::nanoseconds sinceStart) { mTime->store(sinceStart.count()); }
    // Moves the clock and returns true once every run due by then has run; false when the
    // executor has more than one worker or did not get there within 10 s.
    [[nodiscard]] bool AdvanceTo(Tasks::TaskExecutor& executor, std::chrono::nanoseconds sinceStart)
    {
        if (executor.ThreadCount() != 1)
            return false;
        Set(sinceStart);
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        executor.AddTask([done] { done->set_value(); }, "ManualTaskClock", std::numeric_limits<int32_t>::min());
        return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

private:
    std::shared_ptr<std::atomic<int64_t>> mTime = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace Zelkor::Testing
