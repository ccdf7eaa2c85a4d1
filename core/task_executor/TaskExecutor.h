#pragma once
// A named pool of worker threads that executes runs from two queues: a ready queue ordered by
// priority (greatest first) and then by arrival, and a timed queue ordered by due time; a timed
// run moves to the ready queue once it is due and never starts before. Components mostly create
// tasks (TaskHandle.h) rather than queue plain functions. Every worker takes the executor's name
// as its thread name (Linux keeps its first 15 bytes).
//
// An exception that leaves a run ends the process: functions run here catch their own errors.
// Destroying the executor stops and joins the workers (each finishes its current run); runs
// still queued are never started. It must not be destroyed from one of its own workers.

#include "task_executor/TaskHandle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Zelkor::Tasks {

namespace Detail {
class TaskExecutorInternals;
}  // namespace Detail

class TaskExecutor
{
public:
    using TaskFunction = std::function<void(TaskHandle&)>;
    // What times the runs; empty means std::chrono::steady_clock.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Thread count from ZELKOR_THREAD_COUNT, else the hardware thread count; at least 1.
    explicit TaskExecutor(std::string name);
    // A count of 0 gives one worker. A worker that cannot be started stops and joins the
    // others, and the error propagates.
    //
    // With a `clock` of its own (a test's virtual time), every time here is that clock's: the
    // schedules of tasks, the due times of AddTimedTask. A worker waiting for the next due run
    // cannot be told when that clock moves, so it looks again every millisecond. The clock is
    // read with the executor's lock held: it must not call back into the executor.
    TaskExecutor(uint64_t threadCount, std::string name, Clock clock = {});
    ~TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // New Disabled tasks; nothing is queued until they are enabled. The delay of a one-shot task
    // and the schedule of a repeating one count from now (creation), not from the enable; 0 or
    // less means a run goes straight to the ready queue. Only the name's pointer is kept.
    TaskHandle CreateTask(TaskFunction function, const char* name, int32_t priority, int64_t delayUs);
    TaskHandle CreateRepeatingTask(TaskFunction function, const char* name, int32_t priority, int64_t periodUs);

    // One run in the ready queue; an empty function is ignored.
    void AddTask(std::function<void()> function, const char* name, int32_t priority);
    // One run due at the given time; the function must not be empty.
    void AddTimedTask(std::function<void()> function, std::chrono::steady_clock::time_point due, const char* name,
                      int32_t priority);

    // Blocks until both queues are empty and no worker executes a run. An enabled repeating
    // task always has a run queued, so this returns only once all of them are disabled or cancelled.
    void WaitForIdle();

    uint64_t ThreadCount() const;
    const std::string& Name() const;

private:
    std::shared_ptr<Detail::TaskExecutorInternals> mInternals;
};

}  // namespace Zelkor::Tasks
