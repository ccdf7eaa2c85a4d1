#pragma once
// The shared state of one task (see TaskHandle.h for what a task promises).
//
// Locks: the task's mMutex may be held while the executor's lock is taken (queueing a run);
// the executor never takes a task's lock while holding its own. Nothing here holds a lock
// while the task's function, a cancel callback or a destructor of user code runs.

#include "task_executor/TaskHandle.h"

#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/RegistrationHandle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace Zelkor::Tasks::Detail {

class TaskExecutorInternals;

using SteadyTime = std::chrono::steady_clock::time_point;

ZELKOR_ENUM_TYPED(TaskStatus, int32_t, Disabled, Waiting, WaitingDisabled, Running, RunningDisabled, Cancelled)

// Where the next timed run of a task goes: due at nextRun + period, and the base of the
// following one moves to the later of now and that due time. While runs keep up this is a
// fixed rate counted from the task's creation; after a delay one run is due at once and the
// schedule restarts from the moment it was queued (at most one catch-up run).
struct TimedSchedule
{
    SteadyTime due;
    SteadyTime nextRun;
};
TimedSchedule NextTimedRun(SteadyTime nextRun, std::chrono::microseconds period, SteadyTime now);

class TaskHandleInternals : public std::enable_shared_from_this<TaskHandleInternals>
{
public:
    using Status = TaskStatus;
    using Function = std::function<void(TaskHandle&)>;
    using CancelCallbacks = Graph::Detail::CallbackProviderImplementation<void()>;

    // periodUs is the period of a repeating task or the delay of a one-shot task, counted
    // from now; 0 or less queues runs straight to the ready queue. Only the name's pointer is kept.
    TaskHandleInternals(Function function, std::weak_ptr<TaskExecutorInternals> executor, const char* name,
                        int32_t priority, int64_t periodUs, bool repeat);
    ~TaskHandleInternals();
    TaskHandleInternals(const TaskHandleInternals&) = delete;
    TaskHandleInternals& operator=(const TaskHandleInternals&) = delete;

    void EnableTask();
    void DisableTask();
    void Cancel();
    // Executed by a worker for the task's queued run; self is a handle of this task.
    void Run(TaskHandle& self);
    Graph::RegistrationHandle RegisterCancelCallback(std::function<void()> callback);

    Status GetStatus() const;
    const char* Name() const { return mName; }

private:
    // Queues the next run; mMutex held. The executor comes back through the argument so the
    // caller drops it after unlocking: a last reference must not go under this task's lock.
    void ScheduleTask(std::shared_ptr<TaskExecutorInternals>& executor);

    Function mFunc;
    std::weak_ptr<TaskExecutorInternals> mExecutor;
    mutable std::mutex mMutex;
    // Changed only under mMutex. Also read without it by the fast paths of EnableTask and
    // DisableTask: a status on which the call changes nothing lets it return at once, which is
    // what a thread that keeps enabling a busy task mostly finds.
    //
    // An enable that changes nothing must still hand what its caller wrote before it to the run
    // that follows, as the lock would: it rewrites the status it found with a read-modify-write
    // (release), and every change reads the latest value with acquire, so the next change (the
    // run's start, its own disable, its end) is ordered after that enable. A plain load would let
    // the enabler miss a disable that the run made at the same moment, and the work be left behind.
    class PublishedStatus
    {
    public:
        operator Status() const { return mValue.load(std::memory_order_relaxed); }
        PublishedStatus& operator=(Status status)
        {
            mValue.exchange(status, std::memory_order_acq_rel);
            return *this;
        }
        Status Acquire() const { return mValue.load(std::memory_order_acquire); }
        // True, with the status rewritten unchanged, when `keep` holds for the current status.
        template <typename Keep>
        bool KeepIf(Keep keep)
        {
            Status seen = mValue.load(std::memory_order_relaxed);
            while (keep(seen))
                if (mValue.compare_exchange_weak(seen, seen, std::memory_order_acq_rel, std::memory_order_relaxed))
                    return true;
            return false;
        }

    private:
        std::atomic<Status> mValue{Status::Disabled};
    };
    PublishedStatus mStatus;
    SteadyTime mNextRun;
    std::promise<void> mCancelPromise;
    std::future<void> mCancelFuture;
    std::shared_ptr<CancelCallbacks> mCancelCallbacks;
    int32_t mPriority;
    int64_t mPeriod;
    bool mRepeat;
    const char* mName;
    // Between a run's start and its end; a cancel that finds it set leaves the function to the
    // run, which releases it when it ends.
    bool mInRun = false;
    std::thread::id mRunThread;
};

}  // namespace Zelkor::Tasks::Detail
