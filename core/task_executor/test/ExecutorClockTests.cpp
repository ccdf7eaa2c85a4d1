// An executor that runs on a clock of its own (a test's virtual time).
#include "task_executor/TaskExecutor.h"

#include "task_executor/testing/ManualTaskClock.h"
#include "task_executor/testing/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

namespace Zelkor::Testing {

using Tasks::TaskExecutor;
using Tasks::TaskHandle;

TEST(TaskExecutorOwnClock, TimedRunsBecomeDueOnlyOnTheExecutorsClock)
{
    // The clock is declared before the executor that reads it, so it is destroyed only after the
    // workers have gone.
    ManualTaskClock clock;
    TaskExecutor executor(1, "OwnClock", clock.Clock());
    std::atomic<int> ticks{0}, once{0}, timed{0};
    // Delays and periods are given in microseconds: 1'000'000 puts the ticks at 1 s, 2 s and 3 s
    // of the manual clock, and 500'000 below puts the single run at 0.5 s.
    TaskHandle repeating = executor.CreateRepeatingTask([&](TaskHandle&) { ++ticks; }, "Tick", 0, 1'000'000);
    TaskHandle delayed = executor.CreateTask([&](TaskHandle&) { ++once; }, "Once", 0, 500'000);
    repeating.EnableTask();
    delayed.EnableTask();
    executor.AddTimedTask([&] { ++timed; }, clock.Now() + 3s, "Timed", 0);

    struct Step
    {
        std::chrono::microseconds at;
        int ticks, once, timed;
    };
    // Counts are cumulative. Due times are approached to within one microsecond and then met
    // exactly: 499'999us must show nothing, 500ms the one-shot run, and 3s both the third tick and
    // the timed run.
    const Step steps[] = {{499'999us, 0, 0, 0},   {500ms, 0, 1, 0}, {999'999us, 0, 1, 0},   {1s, 1, 1, 0},
                          {1'999'999us, 1, 1, 0}, {2s, 2, 1, 0},    {2'999'999us, 2, 1, 0}, {3s, 3, 1, 1}};
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.at.count());
        ASSERT_TRUE(clock.AdvanceTo(executor, step.at));
        EXPECT_EQ(ticks, step.ticks);
        EXPECT_EQ(once, step.once);
        EXPECT_EQ(timed, step.timed);
    }
    // The task is still enabled, and the counters it captures die before the executor does, so it
    // has to be cancelled here.
    repeating.Cancel();
}

TEST(TaskExecutorOwnClock, AWaitingWorkerSeesTheClockMoveWithoutBeingWoken)
{
    ManualTaskClock clock;
    TaskExecutor executor(2, "OwnClock", clock.Clock());
    std::atomic<int> runs{0};
    executor.AddTimedTask([&] { ++runs; }, clock.Now() + 1h, "Later", 0);
    // Unlike AdvanceTo, Set is not handed the executor. The run can start only if a worker that is
    // already waiting looks at the clock again by itself.
    clock.Set(1h);
    EXPECT_TRUE(WaitUntil([&] { return runs == 1; }));
}

}  // namespace Zelkor::Testing
