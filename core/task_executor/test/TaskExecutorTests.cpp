/*
 * Checks the executor itself: how many workers it gets and how they are named, in which order
 * queued runs start, what WaitForIdle waits for and what becomes of runs left at shutdown. The
 * order tests block the single worker, queue everything behind it and then open a gate, so the
 * result comes from the queue and not from timing. Worker counts are proven with a latch that
 * opens only when all workers hold a run at once. Broken contracts are tried in child processes,
 * since they end the process.
 */
#include "task_executor/TaskExecutor.h"
#include "task_executor/TaskHandleInternals.h"
#include "task_executor/ThreadCount.h"

#include "task_executor/testing/TaskTestSupport.h"

#include "zelkor_base/Utilities.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>

namespace Zelkor::Testing {

using Tasks::TaskExecutor;
using Tasks::TaskHandle;

namespace {
// Occupies the single worker of an executor until the gate opens.
void BlockWorker(TaskExecutor& executor, Gate& gate, Gate& started)
{
    // Waits until the worker is really inside this run, so whatever the caller adds afterwards
    // stays queued. Both gates are used by the run and have to outlive it.
    executor.AddTask(
        [&] {
            started.Open();
            gate.Wait();
        },
        "block", 0);
    ASSERT_TRUE(started.Wait());
}
}  // namespace

TEST(TaskExecutorThreadCount, FromVariableOrHardware)
{
    struct Case
    {
        std::optional<std::string> variable;
        uint32_t hardware;
        int32_t expected;
        bool logged;
    };
    // Leading blanks, a plus sign and trailing text are accepted as long as a number comes first.
    // Text without a number, or a number outside 32 bits such as -2147483649, one below the
    // minimum, falls back to the hardware count. The result is raised to at least 1 in either
    // case.
    const Case cases[] = {
        {"3", 8, 3, true},
        {"3x", 8, 3, true},
        {"  12", 8, 12, true},
        {"+2", 8, 2, true},
        {"x", 8, 8, false},
        {"", 8, 8, false},
        {"99999999999", 6, 6, false},
        {"-2147483649", 6, 6, false},
        {std::nullopt, 4, 4, false},
        // No executor may end up without workers.
        {"0", 8, 1, true},
        {"-5", 8, 1, true},
        {std::nullopt, 0, 1, false},
        {"x", 0, 1, false},
    };
    // The logger is shared by the tests of this process, so its level is put back at the end.
    const auto previousLevel = Loggers::main->level();
    Loggers::main->set_level(spdlog::level::debug);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.variable.value_or("<unset>") + " / " + std::to_string(c.hardware));
        LogCapture capture;
        EXPECT_EQ(Tasks::Detail::ThreadCountFrom(c.variable, c.hardware), c.expected);
        // A marker line: once it has arrived in the capture, an earlier message would have arrived
        // too, so a count of 0 really means that nothing was logged.
        ZLOG_INFO(Loggers::main, "thread count case done");
        ASSERT_TRUE(capture.WaitFor("thread count case done"));
        // The log shows the number as read, before it is raised to 1: for "-5" the line says -5
        // while the result is 1. The conversion runs only for logged cases, as std::stoi would
        // throw on text like "x".
        const std::string line =
            fmt::format("ZELKOR_THREAD_COUNT used to set thread count to {}", c.logged ? std::stoi(*c.variable) : 0);
        EXPECT_EQ(capture.Count("ZELKOR_THREAD_COUNT used to set thread count"), c.logged ? 1u : 0u);
        if (c.logged)
        {
            EXPECT_EQ(capture.Count(line), 1u);
        }
    }
    Loggers::main->set_level(previousLevel);
}

TEST(TaskExecutorThreadCount, VariableDecidesWorkersOfUnsizedExecutor)
{
    struct Case
    {
        const char* variable;
        uint64_t workers;
    };
    const Case cases[] = {{"3", 3}, {"3x", 3}, {"0", 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.variable);
        // Has to be set before the executor is constructed, because the constructor without a
        // thread count takes it from here.
        Utilities::SetEnvironmentVar("ZELKOR_THREAD_COUNT", c.variable);
        {
            TaskExecutor executor("CountProbe");
            EXPECT_EQ(executor.ThreadCount(), c.workers);
            // Every worker has named itself once each holds one of these runs at the same time.
            std::latch all(static_cast<std::ptrdiff_t>(c.workers));
            for (uint64_t i = 0; i < c.workers; ++i)
                executor.AddTask([&] { all.arrive_and_wait(); }, nullptr, 0);
            // Threads are counted by name across the process, so this also shows that no more
            // workers were started than ThreadCount reports.
            EXPECT_TRUE(WaitUntil([&] { return CountThreadsNamed("CountProbe") == static_cast<int>(c.workers); }));
            executor.WaitForIdle();
        }
        Utilities::ClearEnvironmentVar("ZELKOR_THREAD_COUNT");
    }
}

TEST(TaskExecutorThreadCount, ExplicitZeroStillRuns)
{
    TaskExecutor executor(0, "ZeroProbe");
    // A count of 0 would leave tasks queued forever, so it is raised to one worker, and the task
    // below proves that this worker runs.
    EXPECT_EQ(executor.ThreadCount(), 1u);
    std::promise<void> ran;
    executor.AddTask([&] { ran.set_value(); }, nullptr, 0);
    EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TaskExecutorThreads, WorkersCarryTheNameCutToFifteenBytes)
{
    struct Case
    {
        std::string executorName, threadName;
    };
    // Linux keeps 16 bytes for a thread name including the terminating zero. A name of exactly 15
    // bytes fits whole and a longer one is cut, while Name() still returns it in full.
    const Case cases[] = {
        {"Short", "Short"},
        {"ExactlyFifteen_", "ExactlyFifteen_"},
        {"MemoryDeleterTaskWorker", "MemoryDeleterTa"},
    };
    for (const auto& c : cases)
    {
        TaskExecutor executor(2, c.executorName);
        EXPECT_EQ(executor.Name(), c.executorName);
        std::promise<std::string> name;
        executor.AddTask(
            [&] {
                char buffer[64] = {};
                pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                name.set_value(buffer);
            },
            nullptr, 0);
        EXPECT_EQ(name.get_future().get(), c.threadName);
    }
}

TEST(TaskExecutorQueues, ReadyRunsByPriorityThenArrival)
{
    TaskExecutor executor(1, "Order");
    Gate gate, started;
    BlockWorker(executor, gate, started);
    EventLog order;
    // The letter gives the order of arrival and the number the priority. Higher priorities run
    // first and equal ones in arrival order: c5 and e5, then a0 and b0, then d-1.
    executor.AddTask([&] { order.Add("a0"); }, "a", 0);
    executor.AddTask([&] { order.Add("b0"); }, "b", 0);
    executor.AddTask([&] { order.Add("c5"); }, "c", 5);
    executor.AddTask([&] { order.Add("d-1"); }, "d", -1);
    executor.AddTask([&] { order.Add("e5"); }, "e", 5);
    // If the empty function were queued, its priority of 9 would put it ahead of all the others.
    // It has to be dropped without ending the process, unlike an empty timed one.
    executor.AddTask(nullptr, "empty is ignored", 9);
    gate.Open();
    executor.WaitForIdle();
    EXPECT_EQ(order.Events(), (std::vector<std::string>{"c5", "e5", "a0", "b0", "d-1"}));
}

TEST(TaskExecutorQueues, TimedRunsDueTogetherRunInArrivalOrder)
{
    TaskExecutor executor(1, "TimedOrder");
    Gate gate, started;
    BlockWorker(executor, gate, started);
    EventLog order;
    const auto now = Clock::now();
    executor.AddTimedTask([&] { order.Add("later due, added first"); }, now + 60ms, nullptr, 0);
    executor.AddTimedTask([&] { order.Add("earlier due, added second"); }, now + 20ms, nullptr, 0);
    // Both due times, 20 ms and 60 ms, pass while the worker is blocked. Once both are due,
    // arrival decides and the earlier due time no longer counts.
    std::this_thread::sleep_for(150ms);
    gate.Open();
    executor.WaitForIdle();
    EXPECT_EQ(order.Events(), (std::vector<std::string>{"later due, added first", "earlier due, added second"}));
}

// A worker waiting for a late due time must notice an earlier one added meanwhile, with one
// worker as with several; and no run starts before its due time.
TEST(TaskExecutorQueues, EarlierTimedRunIsNotHeldBehindLaterOne)
{
    for (const uint64_t workers : {1u, 3u})
    {
        SCOPED_TRACE(workers);
        TaskExecutor executor(workers, "Deadline");
        EventLog order;
        std::atomic<bool> lateEarly{false}, earlyEarly{false};
        const auto lateDue = Clock::now() + 1500ms;
        executor.AddTimedTask(
            [&] {
                // Compared inside the run, so the flag tells whether the run itself started before
                // its due time.
                lateEarly = Clock::now() < lateDue;
                order.Add("late");
            },
            lateDue, "late", 0);
        std::this_thread::sleep_for(100ms);  // the workers are waiting for the late run by now
        // Due about 300 ms after the start, long before the late run at 1500 ms. A single worker
        // that slept on until 1500 ms would find both due and take them in arrival order, with
        // "late" first.
        const auto earlyDue = Clock::now() + 200ms;
        executor.AddTimedTask(
            [&] {
                earlyEarly = Clock::now() < earlyDue;
                order.Add("early");
            },
            earlyDue, "early", 0);
        ASSERT_TRUE(WaitUntil([&] { return order.Size() == 2; }));
        EXPECT_EQ(order.Events(), (std::vector<std::string>{"early", "late"}));
        EXPECT_FALSE(lateEarly);
        EXPECT_FALSE(earlyEarly);
    }
}

TEST(TaskExecutorQueues, ManyTimedRunsOnSeveralWorkersNeverStartEarly)
{
    TaskExecutor executor(3, "TimedMany");
    std::atomic<int> done{0}, early{0};
    const auto base = Clock::now();
    for (int i = 0; i < 60; ++i)
    {
        // Due times out of order, some already past.
        const auto due = base + std::chrono::milliseconds((i * 37) % 200) - 20ms;
        // The offsets jump about: i = 0 gives -20 ms, already past, i = 5 gives 165 ms and i = 6
        // gives 222 % 200 - 20 = 2 ms. The due time is captured by value because it belongs to one
        // pass of the loop.
        executor.AddTimedTask(
            [&, due] {
                early += Clock::now() < due ? 1 : 0;
                ++done;
            },
            due, nullptr, 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return done == 60; }));
    EXPECT_EQ(early, 0);
}

TEST(TaskExecutorQueues, ReadyRunsSpreadOverIdleWorkers)
{
    constexpr int kWorkers = 4;
    TaskExecutor executor(kWorkers, "Spread");
    // Each run waits for all the others: only possible if every worker got one.
    std::latch all(kWorkers);
    std::atomic<int> done{0};
    for (int i = 0; i < kWorkers; ++i)
        executor.AddTask(
            [&] {
                all.arrive_and_wait();
                ++done;
            },
            nullptr, 0);
    EXPECT_TRUE(WaitUntil([&] { return done == kWorkers; }));
}

TEST(TaskExecutorIdle, WaitForIdleWithNothingQueuedLogsZeros)
{
    const auto previousLevel = Loggers::main->level();
    // The level is lowered to debug for this test so that the idle message gets through to the
    // capture.
    Loggers::main->set_level(spdlog::level::debug);
    {
        LogCapture capture;
        TaskExecutor executor(2, "Idle");
        executor.WaitForIdle();
        EXPECT_TRUE(capture.WaitFor("Waiting for idle (tasks: 0, pending tasks: 0, active threads: 0)"));
    }
    Loggers::main->set_level(previousLevel);
}

TEST(TaskExecutorIdle, WaitForIdleWaitsForRunsAndTheirFollowers)
{
    TaskExecutor executor(2, "IdleRuns");
    std::atomic<int> finished{0};
    executor.AddTask(
        [&] {
            std::this_thread::sleep_for(100ms);
            // Queued from inside a run, so there is no moment at which the executor is idle
            // between the two. The sleep makes sure WaitForIdle is already waiting by then.
            executor.AddTask([&] { ++finished; }, "follower", 0);
            ++finished;
        },
        nullptr, 0);
    // A run that is not due yet also counts as outstanding. The three are the first run, its
    // follower and this one.
    executor.AddTimedTask([&] { ++finished; }, Clock::now() + 150ms, nullptr, 0);
    executor.WaitForIdle();
    EXPECT_EQ(finished, 3);
}

TEST(TaskExecutorShutdown, QueuedRunsNeverExecuteAndEnabledTasksReportTheirState)
{
    LogCapture capture;
    auto executor = std::make_unique<TaskExecutor>(1, "Shutdown");
    Gate gate, started;
    BlockWorker(*executor, gate, started);
    std::atomic<int> executed{0};
    executor->AddTask([&] { ++executed; }, nullptr, 0);
    {
        TaskHandle task = executor->CreateRepeatingTask([&](TaskHandle&) { ++executed; }, "dropped", 0, 0);
        task.EnableTask();  // its queued run now holds the last handle
    }
    // The destructor has to wait for the blocked worker, so it runs on a thread of its own while
    // this one opens the gate.
    std::thread destroyer([&] { executor.reset(); });
    std::this_thread::sleep_for(500ms);  // the destroyer has asked the workers to stop
    gate.Open();
    destroyer.join();
    // After the gate opens the worker finishes the run in hand and must not start the two behind
    // it.
    EXPECT_EQ(executed, 0);
    // The dropped run held the last handle of a task that was still enabled, so destroying it logs
    // the state the task was in.
    EXPECT_TRUE(capture.WaitFor("task handle destroyed that was not canceled or disabled: Waiting"));
}

TEST(TaskExecutorDeathTest, ContractViolationsEndTheProcess)
{
    // An exception that leaves a plain task has no future to travel in and ends the process. The
    // sleep keeps the child alive until the worker has run the task.
    EXPECT_DEATH(
        {
            TaskExecutor executor(1, "Throws");
            executor.AddTask([] { throw std::runtime_error("escaped"); }, nullptr, 0);
            std::this_thread::sleep_for(kPatience);
        },
        "");
    // An empty timed function is a broken contract, while AddTask quietly ignores an empty one.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            TaskExecutor executor(1, "EmptyTimed");
            executor.AddTimedTask(nullptr, Clock::now(), nullptr, 0);
        },
        "Assert: function != nullptr");
}

}  // namespace Zelkor::Testing
