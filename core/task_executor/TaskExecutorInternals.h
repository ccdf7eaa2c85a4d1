#pragma once
// The shared state behind a TaskExecutor: the two run queues and the workers.
//
// Waiting for work: an idle worker waits on mCondition. While timed runs are queued, one idle
// worker at a time (the timer) waits on mTimerCondition until the earliest due time instead,
// and re-reads that time on every wake-up, so a run added with an earlier due time is never
// held up behind a later one. A worker that leaves the timer's place with timed runs still
// queued wakes an idle worker to take it over.

#include "task_executor/TaskHandleInternals.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Tasks::Detail {

// One queued run: a plain function, or (cheaper, no type erasure) the run of a task.
struct ReadyTask
{
    std::function<void()> function;
    std::shared_ptr<TaskHandleInternals> task;
    int32_t priority = 0;
    uint64_t sequence = 0;
    const char* name = nullptr;

    void Execute();
};

struct TimedTask
{
    SteadyTime due;
    ReadyTask run;
};

class TaskExecutorInternals
{
public:
    // An empty `clock` is the steady clock.
    TaskExecutorInternals(std::string name, uint64_t threadCount, std::function<SteadyTime()> clock = {});
    ~TaskExecutorInternals();
    TaskExecutorInternals(const TaskExecutorInternals&) = delete;
    TaskExecutorInternals& operator=(const TaskExecutorInternals&) = delete;

    // Starts every worker; if one cannot be started, shuts down and rethrows.
    void StartThreads();
    // Stops the workers after their current runs and joins them in order. Runs still queued stay
    // queued, never started, until the internals are destroyed.
    void Shutdown();

    // Queue one run (the sequence number is assigned here) and wake one idle worker.
    void AddReady(ReadyTask run);
    void AddTimed(SteadyTime due, ReadyTask run);
    void WaitForIdle();

    SteadyTime Now() const { return mClock ? mClock() : std::chrono::steady_clock::now(); }
    const std::string& Name() const { return mName; }
    uint64_t ThreadCount() const { return mThreads.size(); }

private:
    void RunWorker();
    // Both with mMutex held: is there anything a worker could start now?
    bool HasWorkNow() const;
    void PushReady(ReadyTask run);

    const std::string mName;
    const uint64_t mThreadCount;
    const std::function<SteadyTime()> mClock;
    bool mStop = false;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::condition_variable mTimerCondition;
    std::vector<ReadyTask> mReadyTasks;  // binary heaps (std::push_heap order)
    std::vector<TimedTask> mTimedTasks;
    std::vector<std::thread> mThreads;
    uint64_t mNextSequence = 0;
    uint64_t mActiveThreads = 0;
    std::condition_variable mIdleCondition;
    uint64_t mIdleWaiters = 0;
    uint64_t mWaitingWorkers = 0;  // idle workers waiting on mCondition
    bool mTimerTaken = false;      // an idle worker waits on mTimerCondition
};

}  // namespace Zelkor::Tasks::Detail
