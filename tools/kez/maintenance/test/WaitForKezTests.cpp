#include "kez/maintenance/WaitForKez.h"

#include "kez/maintenance/KezSearchServices.h"

#include "devices_manager/DevicesManager.h"
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/cli/testing/EmulatedCommandContextFixture.h"
#include "kez_device/KezDevice.h"
#include "task_executor/TaskExecutorProvider.h"

#include <gtest/gtest.h>

#include <future>
#include <variant>

namespace Zelkor::Testing {
namespace {

using namespace Cli;
using namespace std::chrono_literals;
constexpr auto kPoll = 2ms;

bool IsReady(const GenericDevice& device) { return std::holds_alternative<DSReady>(device.GetState()); }

std::string ErrorOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return "no error";
}

// The emulated bus with the instruments `devices` names (ZELKOR_EMULATED_DEVICES syntax) and
// no command context: the search under test opens the instrument itself.
class EmulatedBus : public EmulatedCommandContextFixture
{
public:
    explicit EmulatedBus(const char* devices) : EmulatedCommandContextFixture(devices, std::nullopt) {}
};

std::shared_ptr<DevicesManager> ManagerOf(const DependencyInjector& registry)
{
    return registry.GetInterface<DevicesManagerProvider>()->GetDevicesManager();
}

TEST(WaitForKez, RegistryWithoutDeviceManagerIsRefused)
{
    DependencyInjector registry;
    registry.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    try
    {
        WaitForKez(&registry, 1s, kPoll);
        ADD_FAILURE();
    }
    catch (const ZelkorException& error)
    {
        EXPECT_STREQ(error.message(), "Unable to obtain desired interface");
    }
}

TEST(WaitForKez, NoInstrumentTimesOut)
{
    EmulatedBus bus("none");
    for (const double seconds : {0.05, -1.0})
    {
        CliLogCapture log;
        DependencyInjector registry = MakeKezSearchRegistry();
        EXPECT_EQ(ErrorOf([&] { WaitForKez(&registry, std::chrono::duration<double>(seconds), kPoll); }),
                  "Did not detect KEZ within timeout period");
        log.Sync();
        EXPECT_EQ(log.Count("Searching for Ready KEZ"), 1u);
    }
}

TEST(WaitForKez, InstrumentThatIsNotReadyIsSkipped)
{
    // Its ADC does not answer: the device is built, then fails its initialisation.
    EmulatedBus bus("kez:program-in-flash,adc-failure");
    DependencyInjector registry = MakeKezSearchRegistry();
    EXPECT_EQ(ErrorOf([&] { WaitForKez(&registry, 3s, kPoll); }), "Did not detect KEZ within timeout period");
    const auto devices = ManagerOf(registry)->GetDevices();
    ASSERT_EQ(devices.size(), 1u);
    const auto kez = std::dynamic_pointer_cast<KezDevice>(devices.begin()->second);
    ASSERT_NE(kez, nullptr);
    EXPECT_FALSE(IsReady(*kez));
}

TEST(WaitForKez, ReturnsTheReadyInstrument)
{
    EmulatedBus bus("kez:program-in-flash,adc-failure;kez:program-in-flash");
    DependencyInjector registry = MakeKezSearchRegistry();
    const std::shared_ptr<KezDevice> kez = WaitForKez(&registry, 10s, kPoll);
    ASSERT_NE(kez, nullptr);
    EXPECT_TRUE(IsReady(*kez));
    EXPECT_TRUE(kez->GetMetadata().has_value());
}

TEST(WaitForKez, WithoutRegistryItsOwnServicesServeTheDevice)
{
    {
        EmulatedBus bus("none");
        EXPECT_EQ(ErrorOf([&] { WaitForKez(nullptr, -1s, kPoll); }), "Did not detect KEZ within timeout period");
        ReleaseWaitForKezServices();
    }
    EmulatedBus bus("kez:program-in-flash");
    std::shared_ptr<KezDevice> kez = WaitForKez(nullptr, 10s, kPoll);
    ASSERT_NE(kez, nullptr);
    EXPECT_TRUE(IsReady(*kez));
    // Still served after the call: its executors and its manager live on.
    auto poll = kez->RequestInstrumentPoll();
    EXPECT_EQ(poll.wait_for(5s), std::future_status::ready);
    kez.reset();
    ReleaseWaitForKezServices();
}

TEST(WaitForKezCallback, FirstInstrumentIsHandedOverOnce)
{
    for (const char* devices : {"kez:program-in-flash", "kez:program-in-flash;kez:program-in-flash"})
    {
        SCOPED_TRACE(devices);
        EmulatedBus bus(devices);
        CliLogCapture log;
        int calls = 0;
        DeviceId id;
        WaitForKez([&](KezDevice& kez) {
            ++calls;
            id = kez.GetDeviceId();
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(id.type, DeviceType::Kez);
        log.Sync();
        EXPECT_EQ(log.Count("Searching for KEZ"), 1u);
        EXPECT_EQ(log.Count("KEZ Found"), 1u);
    }
}

TEST(WaitForKezCallback, EmptyFunctionIsBadFunctionCall)
{
    EmulatedBus bus("kez:program-in-flash");
    EXPECT_THROW(WaitForKez(std::function<void(KezDevice&)>{}), std::bad_function_call);
}

}  // namespace
}  // namespace Zelkor::Testing
