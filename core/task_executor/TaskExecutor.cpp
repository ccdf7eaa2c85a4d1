/*
 * Forwards each call to one shared internals object that owns the queues and the threads. Plain
 * functions go straight into its ready or timed queue, while the two Create methods wrap the
 * function in a handle that refers to the same internals.
 */
#include "task_executor/TaskExecutor.h"

#include "task_executor/TaskExecutorInternals.h"
#include "task_executor/ThreadCount.h"

#include "zelkor_base/Assert.h"

#include <algorithm>

namespace Zelkor::Tasks {

TaskExecutor::TaskExecutor(std::string name)
    : TaskExecutor(static_cast<uint64_t>(Detail::GetThreadCount()), std::move(name))
{
}

// A thread count of 0 is raised to 1, so queued work has a thread to run on.
TaskExecutor::TaskExecutor(uint64_t threadCount, std::string name, Clock clock)
    : mInternals(std::make_shared<Detail::TaskExecutorInternals>(std::move(name), std::max<uint64_t>(threadCount, 1),
                                                                 std::move(clock)))
{
    // Started only after make_shared has returned, when the internals are complete and already
    // owned by a shared_ptr.
    mInternals->StartThreads();
}

TaskExecutor::~TaskExecutor()
{
    // Handles were given the internals too, so dropping this reference need not destroy them; the
    // explicit call stops the work regardless.
    mInternals->Shutdown();
    mInternals.reset();
}

TaskHandle TaskExecutor::CreateTask(TaskFunction function, const char* name, int32_t priority, int64_t delayUs)
{
    return TaskHandle(
        std::make_shared<Detail::TaskHandleInternals>(std::move(function), mInternals, name, priority, delayUs, false));
}

TaskHandle TaskExecutor::CreateRepeatingTask(TaskFunction function, const char* name, int32_t priority,
                                             int64_t periodUs)
{
    // The same constructor as for a single task: the final true makes it read the time as a period
    // instead of a delay.
    return TaskHandle(
        std::make_shared<Detail::TaskHandleInternals>(std::move(function), mInternals, name, priority, periodUs, true));
}

void TaskExecutor::AddTask(std::function<void()> function, const char* name, int32_t priority)
{
    // An empty function is ignored here, while AddTimedTask asserts on one.
    if (!function)
        return;
    mInternals->AddReady({std::move(function), nullptr, priority, 0, name});
}

void TaskExecutor::AddTimedTask(std::function<void()> function, std::chrono::steady_clock::time_point due,
                                const char* name, int32_t priority)
{
    ZELKOR_ASSERT(function != nullptr);
    mInternals->AddTimed(due, {std::move(function), nullptr, priority, 0, name});
}

void TaskExecutor::WaitForIdle() { mInternals->WaitForIdle(); }

uint64_t TaskExecutor::ThreadCount() const { return mInternals->ThreadCount(); }

const std::string& TaskExecutor::Name() const { return mInternals->Name(); }

}  // namespace Zelkor::Tasks
