/*
 * Carries one task through its statuses. EnableTask turns Disabled into Waiting and queues a run
 * through ScheduleTask; a worker later calls Run, which executes the function unlocked and then
 * uses the status it finds to queue the next run or release the function. Enabling or disabling in
 * between changes only the status, so a task has at most one run queued. Cancel sets the final
 * status and, if a run was in progress, waits for the promise which that run fulfils.
 */
#include "task_executor/TaskHandleInternals.h"

#include "task_executor/TaskExecutorInternals.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>

namespace Zelkor::Tasks::Detail {

// With a base of 1000 and a period of 100, a call at 1050 gives due 1100 and base 1100. A late
// call at 1350 still gives due 1100, already past, but base 1350, so the following run is due at
// 1450 and missed periods are not made up.
TimedSchedule NextTimedRun(SteadyTime nextRun, std::chrono::microseconds period, SteadyTime now)
{
    const SteadyTime due = nextRun + period;
    return {due, std::max(now, due)};
}

namespace {
SteadyTime NowOf(const std::weak_ptr<TaskExecutorInternals>& executor)
{
    const auto locked = executor.lock();
    return locked ? locked->Now() : std::chrono::steady_clock::now();
}
}  // namespace

// Members are initialised in declaration order: mExecutor has to precede mNextRun, and
// mCancelPromise has to precede mCancelFuture.
TaskHandleInternals::TaskHandleInternals(Function function, std::weak_ptr<TaskExecutorInternals> executor,
                                         const char* name, int32_t priority, int64_t periodUs, bool repeat)
    : mFunc(std::move(function)), mExecutor(std::move(executor)), mNextRun(NowOf(mExecutor)),
      mCancelFuture(mCancelPromise.get_future()), mCancelCallbacks(std::make_shared<CancelCallbacks>()),
      mPriority(priority), mPeriod(periodUs), mRepeat(repeat), mName(name)
{
}

TaskHandleInternals::~TaskHandleInternals()
{
    if (mStatus != Status::Disabled && mStatus != Status::Cancelled && Loggers::main)
        ZLOG_ERROR(Loggers::main, "task handle destroyed that was not canceled or disabled: {}",
                   static_cast<Status>(mStatus));
}

TaskHandleInternals::Status TaskHandleInternals::GetStatus() const
{
    std::lock_guard lock(mMutex);
    return mStatus;
}

void TaskHandleInternals::ScheduleTask(std::shared_ptr<TaskExecutorInternals>& executor)
{
    // The reference is weak because the executor's heaps hold runs that own their tasks; a strong
    // one would close a cycle.
    executor = mExecutor.lock();
    if (!executor)
        return;
    ReadyTask run{{}, shared_from_this(), mPriority, 0, mName};
    if (mPeriod <= 0)
    {
        executor->AddReady(std::move(run));
        return;
    }
    const auto schedule = NextTimedRun(mNextRun, std::chrono::microseconds(mPeriod), executor->Now());
    mNextRun = schedule.nextRun;
    executor->AddTimed(schedule.due, std::move(run));
}

void TaskHandleInternals::EnableTask()
{
    if (mStatus.KeepIf([](Status status) {
            return status == Status::Waiting || status == Status::Running || status == Status::Cancelled;
        }))
        return;
    std::shared_ptr<TaskExecutorInternals> executor;  // released after the lock
    std::lock_guard lock(mMutex);
    // Checked again under the lock, since a cancel may have come after the unlocked look above.
    if (mStatus == Status::Cancelled)
        return;
    ZELKOR_ASSERT(mStatus == Status::Cancelled || mFunc != nullptr,
                  "Cannot enable a task that has finished running and is not repeatable, however we silently "
                  "ignore enabling a canceled task.");
    switch (mStatus)
    {
    case Status::Disabled:
        mStatus = Status::Waiting;
        ScheduleTask(executor);
        break;
    // The earlier run is still queued and keeps its due time; queueing another would give the task
    // two.
    case Status::WaitingDisabled: mStatus = Status::Waiting; break;
    // The run in progress then ends as if never disabled, and a repeating task queues its next
    // run.
    case Status::RunningDisabled: mStatus = Status::Running; break;
    default: break;
    }
}

void TaskHandleInternals::DisableTask()
{
    const Status seen = mStatus.Acquire();
    if (seen != Status::Waiting && seen != Status::Running)
        return;
    std::lock_guard lock(mMutex);
    if (mStatus == Status::Waiting)
        mStatus = Status::WaitingDisabled;
    else if (mStatus == Status::Running)
        mStatus = Status::RunningDisabled;
}

void TaskHandleInternals::Cancel()
{
    bool wasRunning = false;
    {
        std::lock_guard lock(mMutex);
        // Only a run that has started fulfils the promise. A queued one returns early once it sees
        // Cancelled, so waiting for it would never end.
        wasRunning = mStatus == Status::Running || mStatus == Status::RunningDisabled;
        // It would wait for its own run to end.
        ZELKOR_ASSERT(!wasRunning || mRunThread != std::this_thread::get_id(), "A task must not cancel itself");
        mStatus = Status::Cancelled;
    }
    // Called before the wait, so a callback can still tell the running function to finish.
    mCancelCallbacks->Invoke();
    if (wasRunning)
        mCancelFuture.wait();

    // Declared outside the locked block, so the function's captures are destroyed without the
    // mutex held.
    Function released;
    {
        std::lock_guard lock(mMutex);
        // A run still in progress (an overlapping cancel) releases the function when it ends.
        if (!mInRun)
            released = std::move(mFunc);
    }
}

void TaskHandleInternals::Run(TaskHandle& self)
{
    {
        std::lock_guard lock(mMutex);
        if (mStatus == Status::WaitingDisabled)
        {
            mStatus = Status::Disabled;
            return;
        }
        if (mStatus != Status::Waiting)
            return;
        mStatus = Status::Running;
        mInRun = true;
        mRunThread = std::this_thread::get_id();
    }

    // Called without the lock, so the function can enable or disable its own task. mInRun keeps
    // Cancel from moving the function away meanwhile.
    mFunc(self);

    // Declared before the lock: destroyed after it is released.
    std::shared_ptr<TaskExecutorInternals> executor;
    Function released;
    bool cancelled = false;
    {
        std::lock_guard lock(mMutex);
        mInRun = false;
        mRunThread = {};
        switch (mStatus)
        {
        case Status::Running:
            if (mRepeat)
            {
                mStatus = Status::Waiting;
                ScheduleTask(executor);
            }
            else
            {
                mStatus = Status::Disabled;
                released = std::move(mFunc);
            }
            break;
        case Status::RunningDisabled:
            mStatus = Status::Disabled;
            if (!mRepeat)
                released = std::move(mFunc);
            break;
        case Status::Cancelled:
            released = std::move(mFunc);
            cancelled = true;
            break;
        default: break;
        }
    }
    // Destroyed before the promise is set, so the captures are gone when the waiting Cancel
    // continues.
    released = nullptr;
    // Reached at most once per task, because no run starts after Cancelled; setting a promise
    // twice would throw.
    if (cancelled)
        mCancelPromise.set_value();
}

Graph::RegistrationHandle TaskHandleInternals::RegisterCancelCallback(std::function<void()> callback)
{
    return mCancelCallbacks->RegisterCallback(std::move(callback));
}

}  // namespace Zelkor::Tasks::Detail
