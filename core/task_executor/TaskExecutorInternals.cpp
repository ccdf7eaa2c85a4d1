/*
 * Executes queued runs on a fixed set of threads that share two heaps under one mutex. AddReady
 * and AddTimed stamp a run with a sequence number and push it; RunWorker moves due timed runs to
 * the ready heap, pops its top and executes it with the mutex released. The counts of sleeping
 * workers, changed only under the mutex, tell a notifier which condition variable has a sleeper.
 * Construction starts no thread, so StartThreads has to follow it, and Shutdown ends the workers.
 */
#include "task_executor/TaskExecutorInternals.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <algorithm>

namespace Zelkor::Tasks::Detail {

namespace {
// Heap orders: the top is the greatest priority, then the run added first; the earliest due time.
bool ReadyBelow(const ReadyTask& a, const ReadyTask& b)
{
    // Of two runs with priority 5 and sequences 7 and 9, the second ranks below the first, so 7 is
    // popped first. A heap alone keeps no order between equals.
    return a.priority < b.priority || (a.priority == b.priority && a.sequence > b.sequence);
}
// The comparison is reversed because the standard heap keeps the greatest element on top. Equal
// due times need no tie-break: the ready heap orders those runs by priority and sequence.
bool TimedBelow(const TimedTask& a, const TimedTask& b) { return a.due > b.due; }
// How often a waiting timer reads a clock of the executor's own, which cannot wake it.
constexpr std::chrono::milliseconds kOwnClockPoll{1};
}  // namespace

void ReadyTask::Execute()
{
    if (task)
    {
        // The handle takes over the run's reference and keeps the task alive until Run has
        // returned.
        TaskHandle handle(std::move(task));
        handle.Internals()->Run(handle);
    }
    else
    {
        function();
    }
}

TaskExecutorInternals::TaskExecutorInternals(std::string name, uint64_t threadCount, std::function<SteadyTime()> clock)
    : mName(std::move(name)), mThreadCount(threadCount), mClock(std::move(clock))
{
}

TaskExecutorInternals::~TaskExecutorInternals() { Shutdown(); }

void TaskExecutorInternals::StartThreads()
{
    try
    {
        mThreads.reserve(mThreadCount);
        for (uint64_t i = 0; i < mThreadCount; ++i)
            mThreads.emplace_back([this] { RunWorker(); });
    }
    catch (...)
    {
        Shutdown();
        throw;
    }
}

void TaskExecutorInternals::Shutdown()
{
    {
        // Set under the lock, so a worker cannot check mStop, miss the notification and then go to
        // sleep for good.
        std::lock_guard lock(mMutex);
        mStop = true;
    }
    mCondition.notify_all();
    mTimerCondition.notify_all();
    // The joinable check lets Shutdown run twice, as when StartThreads fails and the destructor
    // follows.
    for (auto& thread : mThreads)
        if (thread.joinable())
            thread.join();
}

void TaskExecutorInternals::PushReady(ReadyTask run)
{
    mReadyTasks.push_back(std::move(run));
    std::push_heap(mReadyTasks.begin(), mReadyTasks.end(), ReadyBelow);
}

bool TaskExecutorInternals::HasWorkNow() const
{
    return !mReadyTasks.empty() || (!mTimedTasks.empty() && mTimedTasks.front().due <= Now());
}

void TaskExecutorInternals::AddReady(ReadyTask run)
{
    std::condition_variable* wake = nullptr;
    {
        std::lock_guard lock(mMutex);
        run.sequence = ++mNextSequence;
        PushReady(std::move(run));
        // A plain idle worker is preferred, which leaves the timer in its place. With nobody
        // asleep no wake-up is needed: a busy worker checks the heaps again before it waits.
        wake = mWaitingWorkers > 0 ? &mCondition : mTimerTaken ? &mTimerCondition : nullptr;
    }
    if (wake)
        wake->notify_one();
}

void TaskExecutorInternals::AddTimed(SteadyTime due, ReadyTask run)
{
    std::condition_variable* wake = nullptr;
    {
        std::lock_guard lock(mMutex);
        run.sequence = ++mNextSequence;
        // The run is moved away on the next line; its number is how it is recognised at the top of
        // the heap.
        const uint64_t sequence = run.sequence;
        mTimedTasks.push_back({due, std::move(run)});
        std::push_heap(mTimedTasks.begin(), mTimedTasks.end(), TimedBelow);
        // Only a new earliest due time changes what the timer waits for.
        if (mTimedTasks.front().run.sequence == sequence)
            wake = mTimerTaken ? &mTimerCondition : mWaitingWorkers > 0 ? &mCondition : nullptr;
    }
    if (wake)
        wake->notify_one();
}

void TaskExecutorInternals::RunWorker()
{
    Utilities::SetThreadName(mName);
    std::unique_lock lock(mMutex);
    bool ran = false;
    while (true)
    {
        if (ran)
        {
            --mActiveThreads;
            ran = false;
            if (mIdleWaiters != 0)
                mIdleCondition.notify_all();
        }

        while (!mStop && !HasWorkNow())
        {
            if (!mTimedTasks.empty() && !mTimerTaken)
            {
                // Copied: the heap may change while this worker waits.
                const SteadyTime deadline = mTimedTasks.front().due;
                // Waiting releases the mutex, so other threads see this flag set and wait on
                // mCondition or notify the timer.
                mTimerTaken = true;
                if (mClock)
                    mTimerCondition.wait_for(lock, kOwnClockPoll);
                else
                    mTimerCondition.wait_until(lock, deadline);
                mTimerTaken = false;
            }
            else
            {
                ++mWaitingWorkers;
                mCondition.wait(lock);
                --mWaitingWorkers;
            }
        }
        if (mStop)
            return;

        // A moved run keeps the sequence it got when it was queued: with equal priority, a timed
        // run numbered 3 goes ahead of a ready run numbered 8.
        while (!mTimedTasks.empty() && mTimedTasks.front().due <= Now())
        {
            std::pop_heap(mTimedTasks.begin(), mTimedTasks.end(), TimedBelow);
            PushReady(std::move(mTimedTasks.back().run));
            mTimedTasks.pop_back();
        }
        // HasWorkNow and the loop above read the clock separately; if a supplied clock steps back
        // in between, there may be nothing to pop.
        if (mReadyTasks.empty())
            continue;

        std::pop_heap(mReadyTasks.begin(), mReadyTasks.end(), ReadyBelow);
        ReadyTask run = std::move(mReadyTasks.back());
        mReadyTasks.pop_back();
        // Counted in the same locked section as the pop, so WaitForIdle cannot find empty heaps
        // and no active worker while this run is in hand.
        ++mActiveThreads;
        ran = true;
        if (mIdleWaiters != 0)
            mIdleCondition.notify_all();

        // Hand over what this worker leaves behind: more ready runs, or the timer's place.
        std::condition_variable* wake = nullptr;
        // One wake-up may uncover several runs: if three fall due together, the timer takes one
        // and wakes a worker for the next, which does the same for the third.
        if (!mReadyTasks.empty())
            wake = mWaitingWorkers > 0 ? &mCondition : mTimerTaken ? &mTimerCondition : nullptr;
        else if (!mTimedTasks.empty() && !mTimerTaken && mWaitingWorkers > 0)
            wake = &mCondition;

        lock.unlock();
        if (wake)
            wake->notify_one();
        run.Execute();
        run = {};  // the run's function and handle go before the lock is taken again
        lock.lock();
    }
}

// Must not be called from a run of this executor: that run counts as active, so the wait would
// never end.
void TaskExecutorInternals::WaitForIdle()
{
    std::unique_lock lock(mMutex);
    ++mIdleWaiters;
    while (true)
    {
        if (Loggers::main)
            ZLOG_DEBUG(Loggers::main, "Waiting for idle (tasks: {}, pending tasks: {}, active threads: {})",
                       mReadyTasks.size(), mTimedTasks.size(), mActiveThreads);
        if (mReadyTasks.empty() && mTimedTasks.empty() && mActiveThreads == 0)
            break;
        mIdleCondition.wait(lock);
    }
    --mIdleWaiters;
}

}  // namespace Zelkor::Tasks::Detail
