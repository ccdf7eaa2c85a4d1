// The stop of the board's waits: a sleep inside an allowed stretch ends once the stop is
// requested and throws; outside one (a firmware update) nothing is cut short.
#include "kez_device/KezWaitStop.h"
#include "kez_device/component/testing/VirtualClock.h"

#include <gtest/gtest.h>

#include <future>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// A steady sleep of an hour, in a stretch, ends at the request (a bound that only a sleep which
// ignored it would break) and throws.
TEST(KezWaitStop, ARequestEndsASteadySleepUnderWay)
{
    KezWaitStop stop;
    const ChipClock clock = stop.Clock(std::nullopt);
    std::promise<void> sleeping;
    auto sleeper = std::async(std::launch::async, [&] {
        const auto stretch = stop.AllowStop();
        sleeping.set_value();
        clock.Sleep(1h);
    });
    sleeping.get_future().wait();
    stop.RequestStop();
    ASSERT_EQ(sleeper.wait_for(60s), std::future_status::ready);
    EXPECT_THROW(sleeper.get(), KezWaitStopped);
}

struct StopCase
{
    const char* name;
    bool injected;   // an injected (virtual) clock, else the steady clock
    bool stretch;    // the sleep runs inside an allowed stretch
    bool requested;  // a stop was requested before the sleep
    bool throws;
};

TEST(KezWaitStop, OnlyARequestedStopInsideAStretchEndsASleep)
{
    const std::vector<StopCase> cases = {
        {"steady, no request", false, true, false, false},
        {"steady, request outside a stretch", false, false, true, false},
        {"steady, request in a stretch", false, true, true, true},
        {"injected, no request", true, true, false, false},
        {"injected, request outside a stretch", true, false, true, false},
        {"injected, request in a stretch", true, true, true, true},
    };
    for (const StopCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        KezWaitStop stop;
        VirtualClock virtualClock;
        const ChipClock clock = stop.Clock(c.injected ? std::optional(virtualClock.GetChipClock()) : std::nullopt);
        if (c.requested)
            stop.RequestStop();
        const auto sleep = [&] {
            if (c.throws)
            {
                EXPECT_THROW(clock.Sleep(1ms), KezWaitStopped);
            }
            else
            {
                EXPECT_NO_THROW(clock.Sleep(1ms));
            }
        };
        if (c.stretch)
        {
            const auto stretch = stop.AllowStop();
            sleep();
        }
        else
        {
            sleep();
        }
        // The injected clock keeps its own time: a sleep that ran moved it; a stopped one did not.
        if (c.injected)
        {
            EXPECT_EQ(virtualClock.Elapsed(), c.throws ? 0ns : 1ms);
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing
