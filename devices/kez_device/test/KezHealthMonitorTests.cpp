// The health monitor on its own, fed readings through its hooks (the whole-device tests run
// the FPGA faults and the reconnection refusal on the emulated instrument).
#include "kez_device/KezHealthMonitor.h"

#include "task_executor/testing/ManualTaskClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// Drives a health monitor entirely through its hooks, so readings, exchange failures and power
// answers come from plain fields the test sets, and results land in counters and lists it can
// check. The first tests call the monitor's handlers directly and move time by changing a
// variable. The schedule tests instead create the monitor's tasks on an executor of virtual time:
// a task only posts, and the test must then call the matching handler itself before another run is
// asked for. The hooks read their fields at each call, so a test can change the next answer
// between two calls.
struct MonitorFixture
{
    std::chrono::steady_clock::time_point now{1000s};
    KezHealthMonitor::HeartbeatReading reading;
    bool readFails = false, printFails = false, waiting = true;
    std::deque<bool> wallPower;  // the next answers; a failed exchange when empty
    int printed = 0, initializations = 0;
    std::vector<std::pair<KezErrorState::KezStateError, std::string>> failures;
    std::vector<KezTemperatureLevel> published;
    // Declared last, so the fields its hooks and clock refer to are built before it and destroyed
    // after it.
    KezHealthMonitor monitor{ChipClock([this] { return now; }, [](std::chrono::nanoseconds) {}), false, Hooks()};

    KezHealthMonitor::Hooks Hooks()
    {
        KezHealthMonitor::Hooks hooks;
        hooks.readHeartbeat = [this] {
            if (readFails)
                throw DeviceError("no answer");
            return reading;
        };
        hooks.printFpgaRegisters = [this] {
            ++printed;
            if (printFails)
                throw DeviceError("no answer");
        };
        // Each poll uses up one queued answer, so the queue's order is the order of the polls.
        hooks.readWallPower = [this] {
            if (wallPower.empty())
                throw DeviceError("no answer");
            const bool answer = wallPower.front();
            wallPower.pop_front();
            return answer;
        };
        hooks.waitingForWallPower = [this] { return waiting; };
        hooks.beginInitialization = [this] { ++initializations; };
        hooks.fail = [this](KezErrorState::KezStateError e, const std::string& m) { failures.emplace_back(e, m); };
        hooks.publish = [this](const KezTemperatures&, KezTemperatureLevel level) { published.push_back(level); };
        // No tasks are created with this fixture, so the posting hooks have nothing to do.
        hooks.postHeartbeat = [] {};
        hooks.postWallPowerPoll = [] {};
        return hooks;
    }
    // With the thresholds at 65 and 80, the values used below fall one in each level: 92 is
    // critical, 70 hot and 40 normal.
    void Temperature(float afe)
    {
        reading.temperatures.afeCelsius = afe;
        reading.temperatures.hotThresholdCelsius = 65;
        reading.temperatures.criticalThresholdCelsius = 80;
    }
};

TEST(KezHealthMonitor, ACriticalReadingIsRememberedUntilANormalOne)
{
    MonitorFixture f;
    f.Temperature(92);
    f.monitor.Heartbeat();
    EXPECT_EQ(f.monitor.LastCriticalTemperature(), f.now);
    // Hot keeps the time of the last critical reading; normal forgets it.
    const auto critical = f.now;
    // Time has to move here, otherwise a hot reading that wrongly renewed the stored time could
    // not be told from one that kept it.
    f.now += 2s;
    f.Temperature(70);
    f.monitor.Heartbeat();
    EXPECT_EQ(f.monitor.LastCriticalTemperature(), critical);
    f.Temperature(40);
    f.monitor.Heartbeat();
    EXPECT_FALSE(f.monitor.LastCriticalTemperature().has_value());
    EXPECT_EQ(f.published, (std::vector<KezTemperatureLevel>{KezTemperatureLevel::Critical, KezTemperatureLevel::Hot,
                                                             KezTemperatureLevel::Normal}));
    EXPECT_TRUE(f.failures.empty());
}

TEST(KezHealthMonitor, FailedExchangesAndFaultsFailTheDeviceAndPublishNothing)
{
    MonitorFixture read;
    read.readFails = true;
    read.monitor.Heartbeat();
    ASSERT_EQ(read.failures.size(), 1u);
    EXPECT_EQ(read.failures[0].first.tag, KezStateErrorKind::DeviceError);
    EXPECT_EQ(read.failures[0].second, "KEZ Communication Failure");

    // The register dump failing too changes nothing of the fault.
    MonitorFixture fault;
    fault.printFails = true;
    fault.reading.ddr.ddrOccFifoUnderflow = true;
    fault.monitor.Heartbeat();
    EXPECT_EQ(fault.printed, 1);
    // The dump's own exception must neither escape the heartbeat nor add a second failure that
    // would hide the FPGA fault.
    ASSERT_EQ(fault.failures.size(), 1u);
    EXPECT_EQ(fault.failures[0].first.tag, KezStateErrorKind::FpgaHealth);
    EXPECT_EQ(fault.failures[0].first.payload[0], 1);  // DdrOccFifoUnderflow
    EXPECT_EQ(fault.failures[0].second, "Failed FPGA health check: DdrOccFifoUnderflow");

    EXPECT_TRUE(read.published.empty());
    EXPECT_TRUE(fault.published.empty());
}

TEST(KezHealthMonitor, WallPowerNeedsThreeAdequateAnswersInARow)
{
    MonitorFixture f;
    // The false at the third place resets the count: the first five answers give runs of 1, 2, 0,
    // 1 and 2, and only the sixth completes a run of three.
    f.wallPower = {true, true, false, true, true, true};
    for (int i = 0; i < 5; ++i)
        f.monitor.PollWallPower();
    EXPECT_EQ(f.initializations, 0);
    f.monitor.PollWallPower();
    EXPECT_EQ(f.initializations, 1);

    // Not waiting: the board is not asked. Waiting again: a failed exchange fails the device.
    f.waiting = false;
    // The answers are used up by now, so asking the board would throw and record a failure; the
    // empty list shows that it was not asked.
    f.monitor.PollWallPower();
    EXPECT_TRUE(f.failures.empty());
    f.waiting = true;
    f.monitor.PollWallPower();
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_EQ(f.failures[0].second, "KEZ Communication Failure");
}

// The monitor's tasks on an executor of virtual time; the test plays the mailbox, handling
// what the tasks post when it chooses.
struct ScheduleFixture
{
    ManualTaskClock clock;
    Tasks::TaskExecutor executor{1, "HealthSchedule", clock.Clock()};
    // Atomic because the tasks increment these on the executor while the test reads them; the
    // plain counters below change only inside handlers the test calls itself.
    std::atomic<int> heartbeatsPosted{0}, pollsPosted{0};
    bool readFails = false, fpgaFault = false, waiting = true;
    int initializations = 0, failures = 0;
    // Shares the executor's virtual clock, so the monitor's idea of now and the due times of its
    // tasks advance together.
    KezHealthMonitor monitor{ChipClock(clock.Clock(), [](std::chrono::nanoseconds) {}), false, Hooks()};

    // Stops the tasks while the counters and flags their hooks use still exist.
    ~ScheduleFixture() { monitor.Cancel(); }

    KezHealthMonitor::Hooks Hooks()
    {
        KezHealthMonitor::Hooks hooks;
        hooks.readHeartbeat = [this] {
            if (readFails)
                throw DeviceError("no answer");
            KezHealthMonitor::HeartbeatReading reading;
            reading.temperatures.hotThresholdCelsius = 65;
            reading.temperatures.criticalThresholdCelsius = 80;
            reading.ddr.ddrIccFifoOverflow = fpgaFault;
            return reading;
        };
        hooks.printFpgaRegisters = [] {};
        hooks.readWallPower = [] { return true; };
        hooks.waitingForWallPower = [this] { return waiting; };
        hooks.beginInitialization = [this] { ++initializations; };
        hooks.fail = [this](KezErrorState::KezStateError, const std::string&) { ++failures; };
        hooks.publish = [](const KezTemperatures&, KezTemperatureLevel) {};
        hooks.postHeartbeat = [this] { ++heartbeatsPosted; };
        hooks.postWallPowerPoll = [this] { ++pollsPosted; };
        return hooks;
    }
    // Virtual time since the tasks were created; every run due by then has run.
    void At(std::chrono::microseconds time) { ASSERT_TRUE(clock.AdvanceTo(executor, time)); }
};

TEST(KezHealthMonitorSchedule, EachGoodHeartbeatAsksForTheNextTwoSecondsLater)
{
    ScheduleFixture f;
    f.monitor.CreateTasks(f.executor, false, 7);
    f.monitor.EnableHeartbeat();
    EXPECT_EQ(f.monitor.Timing().heartbeatPeriod, 2s);
    f.At(1'999'999us);
    EXPECT_EQ(f.heartbeatsPosted, 0);
    f.At(2s);
    EXPECT_EQ(f.heartbeatsPosted, 1);
    // Until the message is handled the task stays off, however long that takes.
    f.At(3'900ms);
    EXPECT_EQ(f.heartbeatsPosted, 1);
    // Handled at 3.9 s, yet the next run is due at 4 s: the period counts from the run at 2 s, not
    // from the handling, which would give 5.9 s.
    f.monitor.Heartbeat();
    f.At(3'999'999us);
    EXPECT_EQ(f.heartbeatsPosted, 1);
    f.At(4s);
    EXPECT_EQ(f.heartbeatsPosted, 2);
    EXPECT_EQ(f.pollsPosted, 0);  // a device not waiting for wall power never polls
}

TEST(KezHealthMonitorSchedule, AFailedHeartbeatAsksForNoOther)
{
    // Exactly one cause is active in each pass, so each is shown to stop the schedule by itself.
    for (const bool readFails : {true, false})
    {
        SCOPED_TRACE(readFails ? "failed exchange" : "FPGA fault");
        ScheduleFixture f;
        f.readFails = readFails;
        f.fpgaFault = !readFails;
        f.monitor.CreateTasks(f.executor, false, 7);
        f.monitor.EnableHeartbeat();
        f.At(2s);
        ASSERT_EQ(f.heartbeatsPosted, 1);
        f.monitor.Heartbeat();
        EXPECT_EQ(f.failures, 1);
        // Long enough for 29 more periods, so a heartbeat that was merely delayed would show up
        // too.
        f.At(60s);
        EXPECT_EQ(f.heartbeatsPosted, 1);
    }
}

TEST(KezHealthMonitorSchedule, TheWallPowerPollRunsEverySecondUntilTheDeviceStopsWaiting)
{
    ScheduleFixture f;
    f.monitor.CreateTasks(f.executor, true, 7);
    EXPECT_EQ(f.monitor.Timing().wallPowerPollPeriod, 1s);
    f.At(999'999us);
    EXPECT_EQ(f.pollsPosted, 0);
    // Three adequate answers begin the initialisation, and the poll goes on while waiting.
    for (int second = 1; second <= 4; ++second)
    {
        f.At(std::chrono::seconds(second) - 1us);
        EXPECT_EQ(f.pollsPosted, second - 1);
        f.At(std::chrono::seconds(second));
        ASSERT_EQ(f.pollsPosted, second);
        // The poll has to be handled within each pass, since handling it is what asks for the next
        // one.
        f.monitor.PollWallPower();
    }
    // The third answer begins the initialisation and the fourth does so again, because the hook
    // only counts and leaves the device waiting, and the run of adequate answers is not cleared by
    // the first start.
    EXPECT_EQ(f.initializations, 2);
    f.At(5s);
    ASSERT_EQ(f.pollsPosted, 5);
    f.waiting = false;
    // The poll posted at 5 s is still handled, but finds the device no longer waiting and asks for
    // no successor.
    f.monitor.PollWallPower();
    f.At(60s);
    EXPECT_EQ(f.pollsPosted, 5);
    // The heartbeat was never enabled here, so creating the tasks alone does not start it, even
    // over 60 s.
    EXPECT_EQ(f.heartbeatsPosted, 0);
}

}  // namespace
}  // namespace Zelkor::Testing
