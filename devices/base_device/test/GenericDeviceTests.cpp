/*
 * Pins down the state machine GenericDevice keeps for its subclasses: Initializing may repeat or
 * move to Ready or Error, Ready may repeat or move to Error, and Error is final. The tests drive a
 * small concrete device through SetDeviceState, UseState and BroadcastCurrentState and watch the
 * stored state, the callbacks, the log and the analytics events. Callbacks and recorders are set
 * up after the preparatory transitions, so they see just the step under test. Transitions that end
 * the process run as death tests.
 */
#include "base_device/GenericDevice.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace Zelkor;

namespace {

// A concrete device without hardware. OnDisconnected and IsSimulated are left to the base class,
// whose defaults one test checks, and the using-declarations let the tests call the state setters
// directly.
class TestDevice : public GenericDevice
{
public:
    void Initialize() override {}
    void ResetToDefault() override {}
    // The tests below expect this fixed id as "Kez/0x1A2B" in the log line and as a plain number
    // in the analytics arguments.
    DeviceId GetDeviceId() override { return {0x1A2B, DeviceType::Kez}; }
    using GenericDevice::BroadcastCurrentState;
    using GenericDevice::SetDeviceState;
};

// The callback captures this, so a recorder must stay where it was constructed: a copied or moved
// one would leave the callback writing to the old object.
struct AnalyticsRecorder
{
    // Declared before the handle, so the vector exists before the callback can run and is
    // destroyed after the handle.
    std::vector<Analytics::AnalyticsEvent> events;
    Graph::RegistrationHandle handle = Analytics::GetAnalyticsEmitter().GetRegistry()->RegisterCallback(
        [this](Analytics::AnalyticsEvent e) { events.push_back(std::move(e)); });
};

// Progress is a fraction, not a percentage: 0.5 stands for 50%.
DeviceState Init(double progress, std::optional<std::string> msg = std::nullopt)
{
    return DSInitializing{progress, msg};
}

}  // namespace

TEST(DeviceState, TextForms)
{
    // An absent message prints as nothing after "msg=", and the percentage keeps its decimals when
    // it has them: 0.123 gives 12.3%, 0.5 gives 50%.
    const std::pair<DeviceState, std::string> cases[] = {
        {Init(0), "DSInitializing(msg=, progress=0%)"},
        {Init(0.5, "loading"), "DSInitializing(msg=loading, progress=50%)"},
        {Init(0.123), "DSInitializing(msg=, progress=12.3%)"},
        {Init(1), "DSInitializing(msg=, progress=100%)"},
        {DSReady{}, "DSReady()"},
        {DSError{"cable unplugged"}, "DSError(cable unplugged)"},
    };
    for (const auto& [state, text] : cases)
    {
        EXPECT_EQ(ToString(state), text);
        // The fmt formatter and ToString must agree, since either may end up in a log line.
        EXPECT_EQ(fmt::format("{}", state), text);
    }
}

TEST(GenericDevice, StartsInitializingWithNoProgressAndDefaultVirtuals)
{
    TestDevice device;
    const DeviceState state = device.GetState();
    ASSERT_TRUE(std::holds_alternative<DSInitializing>(state));
    EXPECT_EQ(std::get<DSInitializing>(state).progress, 0);
    EXPECT_FALSE(std::get<DSInitializing>(state).msg);
    EXPECT_FALSE(device.IsSimulated());
    // The base class's OnDisconnected leaves the state as it was; a disconnect alone does not make
    // an error.
    device.OnDisconnected();
    EXPECT_EQ(ToString(device.GetState()), "DSInitializing(msg=, progress=0%)");
}

TEST(GenericDevice, AcceptedTransitionsAreLoggedAndBroadcast)
{
    struct Case
    {
        std::vector<DeviceState> before;  // reached first
        DeviceState next;
    };
    // Initializing to Initializing and Ready to Ready are in the list because a repeated kind of
    // state still counts as a transition, with its own log line and callback.
    const Case cases[] = {
        {{}, Init(0.25, "fpga")}, {{Init(0.1)}, Init(0.9)}, {{}, DSReady{}},
        {{}, DSError{"boom"}},    {{DSReady{}}, DSReady{}}, {{DSReady{}}, DSError{"lost"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToString(c.next));
        TestDevice device;
        for (const auto& s : c.before)
            device.SetDeviceState(s);
        // Read before the transition because the log line names the old state too, as in "from
        // DSReady() to DSError(lost)".
        const std::string from = ToString(device.GetState());
        std::vector<std::string> seen;
        auto handle = device.RegisterStateChangeCallback([&](DeviceState s) { seen.push_back(ToString(s)); });
        // The "2:" prefix makes the order visible: callbacks must run in the order they were
        // registered.
        auto second = device.RegisterStateChangeCallback([&](DeviceState s) { seen.push_back("2:" + ToString(s)); });
        Testing::LogCapture log;
        AnalyticsRecorder analytics;
        device.SetDeviceState(c.next);
        EXPECT_EQ(ToString(device.GetState()), ToString(c.next));
        EXPECT_EQ(seen, (std::vector<std::string>{ToString(c.next), "2:" + ToString(c.next)}));
        EXPECT_EQ(log.Count(fmt::format("Updating device state (Kez/0x1A2B) from {} to {}", from, ToString(c.next))),
                  1u);
        // Of the accepted transitions, just those into Error send an analytics event, and exactly
        // one.
        if (std::holds_alternative<DSError>(c.next))
        {
            ASSERT_EQ(analytics.events.size(), 1u);
            EXPECT_EQ(analytics.events[0].mName, "deviceStateError");
            EXPECT_FALSE(analytics.events[0].mShouldUploadLogs);
            const Analytics::AnalyticsArgs expected = {{"deviceType", std::string("Kez")},
                                                       {"deviceId", uint64_t{0x1A2B}},
                                                       {"errorMessage", std::get<DSError>(c.next).message}};
            EXPECT_EQ(analytics.events[0].mArgs, expected);
        }
        else
            EXPECT_TRUE(analytics.events.empty());
    }
}

TEST(GenericDevice, SecondErrorIsIgnoredAndKeepsTheFirstMessage)
{
    TestDevice device;
    // Set before the callback and the recorders exist, so the zero counts below speak of the
    // second error alone.
    device.SetDeviceState(DSError{"first"});
    int calls = 0;
    auto handle = device.RegisterStateChangeCallback([&](DeviceState) { ++calls; });
    Testing::LogCapture log;
    AnalyticsRecorder analytics;
    device.SetDeviceState(DSError{"second"});
    EXPECT_EQ(ToString(device.GetState()), "DSError(first)");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(analytics.events.empty());
    EXPECT_EQ(log.Count("Device tried to move from one error state to another - ignoring"), 1u);
}

TEST(GenericDevice, NoValueMeansNoChangeNoLogNoCallback)
{
    TestDevice device;
    int calls = 0;
    auto handle = device.RegisterStateChangeCallback([&](DeviceState) { ++calls; });
    Testing::LogCapture log;
    // An empty optional is how a function passed to UseState looks at the state without changing
    // it.
    device.UseState([](DeviceState) { return std::optional<DeviceState>(); });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log.Count("Updating device state"), 0u);
}

TEST(GenericDevice, BroadcastTellsTheCurrentStateWithoutAChangeOrALogLine)
{
    TestDevice device;
    device.SetDeviceState(DSReady{});
    std::vector<std::string> seen;
    auto handle = device.RegisterStateChangeCallback([&](DeviceState s) { seen.push_back(ToString(s)); });
    Testing::LogCapture log;
    device.BroadcastCurrentState();
    EXPECT_EQ(seen, std::vector<std::string>{"DSReady()"});
    EXPECT_EQ(log.Count("Updating device state"), 0u);
}

TEST(GenericDevice, FailuresOfTheFunctionAndOfCallbacks)
{
    TestDevice device;
    // nullptr becomes an empty std::function, which throws std::bad_function_call when it is
    // called.
    EXPECT_THROW(device.UseState(nullptr), std::bad_function_call);
    EXPECT_THROW(device.UseState([](DeviceState) -> std::optional<DeviceState> { throw std::runtime_error("f"); }),
                 std::runtime_error);
    EXPECT_EQ(ToString(device.GetState()), "DSInitializing(msg=, progress=0%)");  // unchanged, lock released

    // Relocking from inside the function is refused, not a hang.
    EXPECT_THROW(device.UseState([&](DeviceState) {
        // GetState needs the lock that UseState holds while the function runs. The exception
        // leaves before the return below, so Ready is not stored.
        device.GetState();
        return std::optional<DeviceState>(DSReady{});
    }),
                 std::system_error);

    int later = 0;
    auto first = device.RegisterStateChangeCallback([](DeviceState) { throw std::runtime_error("cb"); });
    auto second = device.RegisterStateChangeCallback([&](DeviceState) { ++later; });
    // An exception from one callback ends the round and reaches the caller of SetDeviceState, so
    // the second callback is not called.
    EXPECT_THROW(device.SetDeviceState(DSReady{}), std::runtime_error);
    EXPECT_EQ(ToString(device.GetState()), "DSReady()");  // stored before the callbacks ran
    EXPECT_EQ(later, 0);
}

TEST(GenericDeviceDeathTest, ForbiddenTransitionsAreFatal)
{
    // EXPECT_DEATH matches its pattern against the child's stderr, so log lines are copied there.
    // Each statement calls this itself, which keeps the redirected log inside the child process.
    const auto mirror = [] {
        SetLogCallback([](spdlog::memory_buf_t& line) { fwrite(line.data(), 1, line.size(), stderr); });
    };
    EXPECT_DEATH(
        {
            mirror();
            TestDevice d;
            d.SetDeviceState(DSReady{});
            d.SetDeviceState(Init(0.5));
        },
        "Cannot move from Ready state to Initializing state");
    EXPECT_DEATH(
        {
            mirror();
            TestDevice d;
            d.SetDeviceState(DSError{"x"});
            d.SetDeviceState(DSReady{});
        },
        "Cannot move from Error state to non-Error state state");
    // Even a return to the state a new device starts with is refused after an error.
    EXPECT_DEATH(
        {
            mirror();
            TestDevice d;
            d.SetDeviceState(DSError{"x"});
            d.SetDeviceState(Init(0));
        },
        "Cannot move from Error state to non-Error state state");
}
