/*
 * Checks the life of a task behind its handle: the states it passes through, cancelling, periodic
 * schedules and races between threads. Enabling queues a run, disabling leaves a queued run in
 * place but keeps it from calling the function, and cancelling is final. Many tests hold the
 * worker or the task's own function at a gate, so the state can be read while it cannot change. A
 * probe object captured by the function shows when the function is destroyed.
 */
#include "task_executor/TaskExecutor.h"
#include "task_executor/TaskHandleInternals.h"

#include "task_executor/testing/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>

namespace Zelkor::Testing {

using Tasks::TaskExecutor;
using Tasks::TaskHandle;
using Status = Tasks::Detail::TaskStatus;

namespace {
// A momentary reading: it is reliable only while the task is held still. Otherwise a test has to
// poll with WaitForStatus.
Status StatusOf(const TaskHandle& task) { return task.Internals()->GetStatus(); }

bool WaitForStatus(const TaskHandle& task, Status status)
{
    return WaitUntil([&] { return StatusOf(task) == status; });
}

// Keeps the single worker of an executor busy until released, so runs stay queued.
class BusyWorker
{
public:
    // Returns only when the worker is inside the blocking run. That run uses the gates of this
    // object, so a test releases it and waits for idle before the object goes.
    explicit BusyWorker(TaskExecutor& executor)
    {
        executor.AddTask(
            [this] {
                mStarted.Open();
                mGate.Wait();
            },
            "busy", 0);
        mStarted.Wait();
    }
    ~BusyWorker() { Release(); }
    void Release() { mGate.Open(); }

private:
    Gate mGate, mStarted;
};

// Lives in a task's function; tells whether the function has been destroyed.
struct Probe
{
    // Captured through a shared_ptr, so copies of the function share one probe and the flag is set
    // only when the last of them is gone.
    explicit Probe(std::atomic<bool>& destroyed) : mDestroyed(destroyed) {}
    ~Probe() { mDestroyed = true; }
    std::atomic<bool>& mDestroyed;
};
}  // namespace

// The arithmetic of the fixed-rate schedule with its single catch-up run, on a 2 s period of a
// task created at 0.
TEST(TaskSchedule, FixedRateFromCreationWithOneCatchUp)
{
    using namespace std::chrono;
    const auto at = [](double seconds) {
        return Tasks::Detail::SteadyTime{} + duration_cast<nanoseconds>(duration<double>(seconds));
    };
    struct Case
    {
        const char* what;
        double nextRun, now, due, following;
    };
    // The due time is the last planned run plus the period. If it has not passed it stays the
    // plan; if it has, the run happens now and now becomes the plan. For the run at 4 s that lasts
    // until 8.5 s, the due time 6 has passed, so one run follows at 8.5 and the next at 10.5; the
    // slot at 8 s is not made up for.
    const Case cases[] = {
        {"enabled at 0.5 s", 0, 0.5, 2, 2},
        {"run at 2 s ends at 2.1 s", 2, 2.1, 4, 4},
        {"enabled at 5 s: due at once", 0, 5, 2, 5},
        {"after the catch-up run ends at 5.1 s", 5, 5.1, 7, 7},
        {"run at 4 s lasts until 8.5 s", 4, 8.5, 6, 8.5},
        {"after the catch-up run at 8.5 s", 8.5, 8.6, 10.5, 10.5},
        {"queued exactly on time", 4, 6, 6, 6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto schedule = Tasks::Detail::NextTimedRun(at(c.nextRun), 2s, at(c.now));
        EXPECT_EQ(schedule.due, at(c.due));
        EXPECT_EQ(schedule.nextRun, at(c.following));
    }
}

TEST(TaskState, TransitionsWhileQueued)
{
    TaskExecutor executor(1, "States");
    std::atomic<int> runs{0};
    auto busy = std::make_unique<BusyWorker>(executor);
    // With period 0 the task would queue itself again after each run, so the function disables it
    // and each enable leads to a single run.
    TaskHandle task = executor.CreateRepeatingTask(
        [&](TaskHandle& self) {
            ++runs;
            self.DisableTask();
        },
        "states", 0, 0);
    EXPECT_EQ(StatusOf(task), Status::Disabled);
    task.DisableTask();
    EXPECT_EQ(StatusOf(task), Status::Disabled);
    task.EnableTask();
    task.EnableTask();  // one run queued, not two
    EXPECT_EQ(StatusOf(task), Status::Waiting);
    // The queued run cannot be taken out of the queue. The status only records that it must do
    // nothing when a worker reaches it.
    task.DisableTask();
    EXPECT_EQ(StatusOf(task), Status::WaitingDisabled);
    task.EnableTask();  // the queued run stays and is used
    EXPECT_EQ(StatusOf(task), Status::Waiting);
    busy->Release();
    executor.WaitForIdle();
    // One run although the task was enabled three times, since the later calls found a run already
    // queued.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(StatusOf(task), Status::Disabled);

    // Disabled before its run reaches the worker: the function is not called.
    busy = std::make_unique<BusyWorker>(executor);
    task.EnableTask();
    task.DisableTask();
    busy->Release();
    executor.WaitForIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(StatusOf(task), Status::Disabled);

    task.Cancel();
    // Cancelled is a final state: the calls below neither change it nor queue anything.
    EXPECT_EQ(StatusOf(task), Status::Cancelled);
    task.EnableTask();  // ignored
    task.DisableTask();
    EXPECT_EQ(StatusOf(task), Status::Cancelled);
    executor.WaitForIdle();
    EXPECT_EQ(runs, 1);
}

TEST(TaskState, EmptyHandleIgnoresStateOperations)
{
    // A default handle has no task behind it, and these calls do nothing. Registering a cancel
    // callback on such a handle ends the process instead, as a death test below shows.
    TaskHandle empty;
    EXPECT_FALSE(empty.Valid());
    empty.EnableTask();
    empty.DisableTask();
    empty.Cancel();
}

TEST(TaskState, EnableWhileRunningQueuesAgainAfterTheRun)
{
    TaskExecutor executor(2, "Reenable");
    Gate inside, proceed;
    std::atomic<int> runs{0};
    TaskHandle task = executor.CreateRepeatingTask(
        [&](TaskHandle& self) {
            if (++runs == 1)
            {
                // Disabled before the gate opens, so the test is certain to read RunningDisabled
                // while the function is held.
                self.DisableTask();
                inside.Open();
                proceed.Wait();
            }
            else
            {
                // Without this the second run would be followed by more, as the period is 0.
                self.DisableTask();
            }
        },
        nullptr, 0, 0);
    task.EnableTask();
    ASSERT_TRUE(inside.Wait());
    EXPECT_EQ(StatusOf(task), Status::RunningDisabled);
    task.EnableTask();
    // Enabling a running task only changes its status. The next run is queued when the current one
    // ends, so a task never overlaps itself.
    EXPECT_EQ(StatusOf(task), Status::Running);
    proceed.Open();
    ASSERT_TRUE(WaitUntil([&] { return runs == 2; }));
    // The second run raises the counter before it disables the task, so the status has to be
    // waited for separately.
    ASSERT_TRUE(WaitForStatus(task, Status::Disabled));
    task.Cancel();
}

TEST(TaskState, OneShotRunsOnceAndKeepsItsFunctionUntilItRan)
{
    TaskExecutor executor(1, "OneShot");
    std::atomic<int> runs{0};
    std::atomic<bool> destroyed{false};
    auto busy = std::make_unique<BusyWorker>(executor);
    // The probe is created inside the capture, so the task's function is its only owner.
    TaskHandle task =
        executor.CreateTask([&, probe = std::make_shared<Probe>(destroyed)](TaskHandle&) { ++runs; }, "once", 0, 0);
    task.EnableTask();
    task.DisableTask();
    busy->Release();
    executor.WaitForIdle();
    // The queued run was used up without calling the function, so the one allowed run is still to
    // come.
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(destroyed);  // disabled before it ran: may be enabled again
    task.EnableTask();
    executor.WaitForIdle();
    EXPECT_EQ(runs, 1);
    // A one-shot task ends up Disabled by itself after its run. Unlike the state before, it cannot
    // be enabled again.
    EXPECT_EQ(StatusOf(task), Status::Disabled);
    EXPECT_TRUE(destroyed);  // released after its run
}

TEST(TaskCancel, CallbacksRunBeforeWaitingForTheRunToEnd)
{
    TaskExecutor executor(2, "Cancel");
    Gate inside;
    std::atomic<bool> callbackSeenByRun{false}, returned{false};
    std::atomic<int> callbacks{0};
    TaskHandle task = executor.CreateRepeatingTask(
        [&](TaskHandle&) {
            inside.Open();
            // The run waits for the cancel callback. If Cancel waited for the run before calling
            // its callbacks, each would wait for the other and this would end up false.
            callbackSeenByRun = WaitUntil([&] { return callbacks > 0; });
            // Keeps the run going a little after the callback, so a Cancel that came back early
            // would find the flag still false.
            std::this_thread::sleep_for(50ms);
            returned = true;
        },
        nullptr, 0, 0);
    auto registration = task.RegisterCancelCallback([&] { ++callbacks; });
    task.EnableTask();
    ASSERT_TRUE(inside.Wait());
    task.Cancel();
    EXPECT_TRUE(returned);  // Cancel came back only after the run
    EXPECT_TRUE(callbackSeenByRun);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(StatusOf(task), Status::Cancelled);

    task.Cancel();  // again: callbacks again, no wait
    EXPECT_EQ(callbacks, 2);
    // Once unregistered, the callback is not called by later cancels, so the count stays at 2.
    registration.Unregister();
    task.Cancel();
    EXPECT_EQ(callbacks, 2);
}

TEST(TaskCancel, CancelledQueuedRunDoesNothingAndFunctionIsReleased)
{
    TaskExecutor executor(1, "CancelQueued");
    std::atomic<int> runs{0};
    std::atomic<bool> destroyed{false};
    BusyWorker busy(executor);
    TaskHandle task = executor.CreateRepeatingTask(
        [&, probe = std::make_shared<Probe>(destroyed)](TaskHandle&) { ++runs; }, nullptr, 0, 0);
    task.EnableTask();
    task.Cancel();
    // No run is inside the function, so Cancel releases it at once, although the queued run is
    // still waiting behind the busy worker.
    EXPECT_TRUE(destroyed);
    busy.Release();
    executor.WaitForIdle();
    EXPECT_EQ(runs, 0);
}

// Two cancels overlap while the function runs: the second returns at once, but the function
// (and everything it captured) stays alive until the run ends.
TEST(TaskCancel, OverlappingCancelsKeepTheFunctionUntilTheRunEnds)
{
    TaskExecutor executor(2, "CancelTwice");
    Gate inside, finish;
    std::atomic<bool> destroyed{false}, destroyedWhileRunning{false};
    std::atomic<int> callbacks{0};
    auto probe = std::make_shared<Probe>(destroyed);
    TaskHandle task = executor.CreateRepeatingTask(
        [&, probe](TaskHandle&) {
            inside.Open();
            finish.Wait();
            // Read by the run after both cancels have been made, to tell whether either of them
            // destroyed the function under it.
            destroyedWhileRunning = destroyed.load();
            EXPECT_EQ(&probe->mDestroyed, &destroyed);  // touches the capture after both cancels
        },
        nullptr, 0, 0);
    // Drops the test's own reference, so from here on the probe lives only as long as the task's
    // function.
    probe.reset();
    auto registration = task.RegisterCancelCallback([&] { ++callbacks; });
    task.EnableTask();
    ASSERT_TRUE(inside.Wait());

    // Needs its own thread, because the first cancel blocks until the run ends and the run waits
    // for this test to open the gate.
    std::thread first([&] { task.Cancel(); });
    // The callback count shows that the first cancel is under way, so the next one is sure to
    // overlap it.
    ASSERT_TRUE(WaitUntil([&] { return callbacks == 1; }));
    task.Cancel();  // does not wait
    EXPECT_EQ(callbacks, 2);
    EXPECT_FALSE(destroyed);
    finish.Open();
    first.join();
    EXPECT_FALSE(destroyedWhileRunning);
    EXPECT_TRUE(destroyed);  // released once the run ended, before the waiting cancel returned
}

TEST(TaskCancel, TaskOfAGoneExecutorIsNeverQueued)
{
    auto executor = std::make_unique<TaskExecutor>(1, "Gone");
    std::atomic<int> runs{0};
    TaskHandle task = executor->CreateRepeatingTask([&](TaskHandle&) { ++runs; }, nullptr, 0, 0);
    // The handle outlives its executor. Later calls still change the status, but there is no queue
    // to take a run, so Waiting here does not mean that one will come.
    executor.reset();
    task.EnableTask();
    EXPECT_EQ(StatusOf(task), Status::Waiting);
    task.DisableTask();
    EXPECT_EQ(StatusOf(task), Status::WaitingDisabled);
    task.Cancel();
    EXPECT_EQ(StatusOf(task), Status::Cancelled);
    EXPECT_EQ(runs, 0);
}

TEST(TaskPeriodic, PeriodZeroTaskInterleavesWithOtherRuns)
{
    TaskExecutor executor(1, "Interleave");
    std::atomic<int> runs{0};
    std::atomic<int> runsWhenOtherRan{-1};
    // With one worker and period 0, the task has to go back into the queue after each run. If it
    // kept the worker to itself, the plain task added below would never get its turn.
    TaskHandle task = executor.CreateRepeatingTask([&](TaskHandle&) { ++runs; }, nullptr, 0, 0);
    task.EnableTask();
    ASSERT_TRUE(WaitUntil([&] { return runs > 10; }));
    executor.AddTask([&] { runsWhenOtherRan = runs.load(); }, nullptr, 0);
    ASSERT_TRUE(WaitUntil([&] { return runsWhenOtherRan >= 0; }));
    ASSERT_TRUE(WaitUntil([&] { return runs > runsWhenOtherRan + 10; }));  // and it keeps going
    task.Cancel();
}

// A run that overruns its period is followed by one run at once, then the schedule restarts.
TEST(TaskPeriodic, OverrunIsFollowedByOneCatchUpRun)
{
    constexpr auto kPeriod = 400ms;
    TaskExecutor executor(2, "CatchUp");
    std::mutex mutex;
    std::vector<Clock::time_point> starts, ends;
    const auto created = Clock::now();
    TaskHandle task = executor.CreateRepeatingTask(
        [&](TaskHandle& self) {
            const auto start = Clock::now();
            // The first run starts about 400 ms after creation and sleeps for 2 * 400 + 100 = 900
            // ms. It ends near 1300 ms, past the due times at 800 and 1200 ms. One catch-up run
            // should follow at about 1300 ms and the next at about 1700 ms.
            if (starts.size() == 0)
                std::this_thread::sleep_for(kPeriod * 2 + kPeriod / 4);
            std::lock_guard lock(mutex);
            starts.push_back(start);
            ends.push_back(Clock::now());
            if (starts.size() == 3)
                self.DisableTask();
        },
        nullptr, 0, std::chrono::duration_cast<std::chrono::microseconds>(kPeriod).count());
    task.EnableTask();
    // The third run disables the task, and the status turns to Disabled only when that run has
    // ended, so the recorded times are complete.
    ASSERT_TRUE(WaitForStatus(task, Status::Disabled));
    task.Cancel();
    std::lock_guard lock(mutex);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[0], created + kPeriod);
    EXPECT_GE(starts[1], ends[0]);
    EXPECT_LT(starts[1], ends[0] + kPeriod);  // not held until the next period
    EXPECT_GE(starts[2], ends[0] + kPeriod);  // only one catch-up run
}

TEST(TaskPeriodic, EnabledLateRunsAtOnceThenOnePeriodLater)
{
    constexpr auto kPeriod = 500ms;
    constexpr auto kPeriodUs = std::chrono::duration_cast<std::chrono::microseconds>(kPeriod).count();
    TaskExecutor executor(2, "Late");
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    TaskHandle repeating = executor.CreateRepeatingTask(
        [&](TaskHandle& self) {
            std::lock_guard lock(mutex);
            starts.push_back(Clock::now());
            if (starts.size() == 2)
                self.DisableTask();
        },
        nullptr, 0, kPeriodUs);
    std::promise<Clock::time_point> oneShotStart;
    TaskHandle oneShot =
        executor.CreateTask([&](TaskHandle&) { oneShotStart.set_value(Clock::now()); }, nullptr, 0, kPeriodUs);
    // Two periods pass before the tasks are enabled. The first due time, 500 ms after creation, is
    // over by then, so both run at about 1000 ms and the repeating one again at about 1500 ms.
    std::this_thread::sleep_for(kPeriod * 2);
    const auto enabled = Clock::now();
    repeating.EnableTask();
    oneShot.EnableTask();
    ASSERT_TRUE(WaitForStatus(repeating, Status::Disabled));
    // Blocks until the one-shot has run, so the promise is no longer in use when the test ends.
    const auto oneShotAt = oneShotStart.get_future().get();
    EXPECT_LT(oneShotAt, enabled + kPeriod);  // its delay counts from creation
    std::lock_guard lock(mutex);
    EXPECT_LT(starts[0], enabled + kPeriod);
    EXPECT_GE(starts[1], enabled + kPeriod);
    repeating.Cancel();
}

TEST(TaskPeriodic, DelayIsCountedFromCreationAndNeverShortened)
{
    constexpr auto kDelay = 250ms;
    TaskExecutor executor(1, "Delay");
    // Taken before the task is created, so this limit is never later than the true one and the
    // check below cannot fail because of a slow machine.
    const auto created = Clock::now();
    std::promise<Clock::time_point> start;
    TaskHandle task = executor.CreateTask([&](TaskHandle&) { start.set_value(Clock::now()); }, nullptr, 0,
                                          std::chrono::duration_cast<std::chrono::microseconds>(kDelay).count());
    task.EnableTask();
    EXPECT_GE(start.get_future().get(), created + kDelay);
}

// Many threads enable and disable one period-0 task while its runs consume work: it never runs
// concurrently with itself, and work announced by an enable is never left behind.
TEST(TaskRaces, EnableAndDisableFromManyThreads)
{
    TaskExecutor executor(4, "Hammer");
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<int64_t> pending{0}, consumed{0};
    TaskHandle task = executor.CreateRepeatingTask(
        [&](TaskHandle& self) {
            // Four workers could run the task twice at once if its state allowed it; the second
            // entry would see 2.
            if (++inside > 1)
                ++overlaps;
            // Disable first, then look: an enable that follows new work re-enables the task.
            self.DisableTask();
            // The exchange takes everything announced so far in one step, so one run may consume
            // several rounds. An increment that arrives just afterwards stays for the run its
            // enable asks for.
            consumed += pending.exchange(0);
            --inside;
        },
        nullptr, 0, 0);
    constexpr int kThreads = 4, kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Seeded with the thread number, so each thread draws the same sequence of choices
            // every time, though the interleaving still varies.
            std::mt19937 random(t);
            for (int i = 0; i < kRounds; ++i)
            {
                if (random() % 3 == 0)
                {
                    task.DisableTask();
                    std::this_thread::yield();
                }
                // Announced before enabling. In the other order a run could look, find nothing and
                // rest while the work arrives behind it.
                ++pending;
                task.EnableTask();
            }
        });
    for (auto& thread : threads)
        thread.join();
    // All 4 * 3000 = 12000 announcements must be consumed without any further enable, so a single
    // lost wake-up can leave the sum short.
    EXPECT_TRUE(WaitUntil([&] { return consumed == kThreads * kRounds; }));
    EXPECT_EQ(overlaps, 0);
    task.Cancel();
}

// What a thread writes before an enable that changes nothing (the task is running, or its run
// is queued) is visible to the run once it has disabled itself, as after an enable that changes
// the status; nothing else orders the two threads here. Without that order the run could also
// miss a counter published with a plain store and leave the work behind. The thread sanitizer
// reports the missing order as a data race on the payload.
TEST(TaskRaces, WritesBeforeAnEnableThatChangesNothingReachTheRun)
{
    for (const bool running : {true, false})
    {
        SCOPED_TRACE(running ? "enabled while running" : "enabled while queued");
        TaskExecutor executor(1, "Publish");
        int payload = 0;              // plain: ordered only by the enable
        std::atomic<bool> go{false};  // relaxed: orders nothing
        std::atomic<int> seen{-1};
        Gate inside;
        // Opens the gate before the payload is written, so the gate orders nothing that comes
        // later. The relaxed loop only holds the worker back and gives no order either.
        const auto holdUntilGo = [&] {
            inside.Open();
            while (!go.load(std::memory_order_relaxed))
                std::this_thread::yield();
        };
        // In the queued case another run holds the only worker, so the task stays Waiting while
        // the payload is written.
        if (!running)
            executor.AddTask(holdUntilGo, "busy", 0);
        TaskHandle task = executor.CreateRepeatingTask(
            [&](TaskHandle& self) {
                if (running)
                    holdUntilGo();
                // The run's half of the exchange: disabling first makes visible what was written
                // before the last enable. Reading the payload earlier would have no such order.
                self.DisableTask();
                seen = payload;
            },
            nullptr, 0, 0);
        task.EnableTask();
        ASSERT_TRUE(inside.Wait());
        EXPECT_EQ(StatusOf(task), running ? Status::Running : Status::Waiting);
        payload = 42;
        // The task is already enabled, so the status stays as it is, yet this call must still
        // publish the 42 written just before.
        task.EnableTask();
        go.store(true, std::memory_order_relaxed);
        ASSERT_TRUE(WaitUntil([&] { return seen != -1; }));
        EXPECT_EQ(seen, 42);
        ASSERT_TRUE(WaitForStatus(task, Status::Disabled));
        task.Cancel();
    }
}

TEST(TaskRaces, CancelRacingWithRunsAndEnables)
{
    TaskExecutor executor(3, "CancelRace");
    for (int round = 0; round < 200; ++round)
    {
        std::atomic<bool> destroyed{false};
        std::atomic<int> runsAfterCancel{0};
        std::atomic<bool> cancelled{false};
        // The function refers to variables of this round, so no run may still be using them once
        // the round ends. The executor is shared by all rounds.
        TaskHandle task = executor.CreateRepeatingTask(
            [&, probe = std::make_shared<Probe>(destroyed)](TaskHandle&) { runsAfterCancel += cancelled ? 1 : 0; },
            nullptr, 0, 0);
        task.EnableTask();
        std::thread enabler([&] {
            for (int i = 0; i < 50; ++i)
                task.EnableTask();
        });
        // Moves the cancel by 0 to 120 microseconds from round to round, so it meets the task
        // queued, running or between runs.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 20));
        task.Cancel();
        // Set after Cancel has returned, so a run that still sees it would have started too late
        // and is counted.
        cancelled = true;
        // There is only one cancel here, so it waits for a current run and the function must be
        // gone when it returns, even while the other thread goes on enabling.
        EXPECT_TRUE(destroyed);
        enabler.join();
        EXPECT_EQ(runsAfterCancel, 0);
        EXPECT_EQ(StatusOf(task), Status::Cancelled);
    }
    // Rounds may leave queued runs of cancelled tasks behind; this lets the workers get through
    // them.
    executor.WaitForIdle();
}

TEST(TaskDeathTest, ContractViolationsEndTheProcess)
{
    // A one-shot task that has run has already released its function, so enabling it again is
    // treated as a programming error and not ignored.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            TaskExecutor executor(1, "Again");
            TaskHandle task = executor.CreateTask([](TaskHandle&) {}, nullptr, 0, 0);
            task.EnableTask();
            executor.WaitForIdle();
            task.EnableTask();
        },
        "Cannot enable a task that has finished running and is not repeatable");
    // The pattern is a regular expression, so the parentheses of the assert text are escaped.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            TaskHandle empty;
            empty.RegisterCancelCallback([] {});
        },
        "Assert: Valid\\(\\)");
    // Cancel waits for the current run to end, which a run that cancels itself could never get
    // past, so the process is ended with a message instead of hanging.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            TaskExecutor executor(1, "SelfCancel");
            TaskHandle task = executor.CreateRepeatingTask([](TaskHandle& self) { self.Cancel(); }, nullptr, 0, 0);
            task.EnableTask();
            std::this_thread::sleep_for(kPatience);
        },
        "A task must not cancel itself");
}

}  // namespace Zelkor::Testing
