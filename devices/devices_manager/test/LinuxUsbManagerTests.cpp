/*
 * Drives LinuxUsbManager through successive Update() calls and checks which device objects a scan
 * adds and which it removes. Tests plug, unplug or re-enumerate emulated devices on the fixture's
 * bus and scan again; as the manager keeps its objects between scans, a result holds only what
 * changed since the scan before. Filters are steered by environment variables, which the fixture
 * clears and a test sets again through a scoped guard. The last test runs the manager on the
 * machine's own USB bus through libusb and is skipped where libusb cannot start.
 */
#include "devices_manager/LinuxUsbManager.h"
#include "devices_manager/UsbDevicePath.h"

#include "devices_manager/testing/ManagerTestSupport.h"

#include "base_device/DeviceErrors.h"
#include "kez_device/emulated/EmulatedKezInstrument.h"
#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "usb_device/EmulatedUsbBus.h"
#include "usb_device/LibusbBus.h"
#include "usb_device/LinuxUsbDevice.h"
#include "zelkor_base/Analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace Zelkor::Testing {
namespace {

// The plugged ids and the ids the manager looks for come from this one table, so the tests hold
// whatever values it contains.
const UsbIdTable kIds = UsbIdTable::BuiltIn();

// An enumerator on its own emulated bus, with the filter variables cleared and a question
// that answers as told.
class EmulatedManagerFixture : public ::testing::Test
{
protected:
    // The filter's lambda keeps a pointer to the fixture and reads question at the moment it is
    // asked, so a test may set or change question after making the manager. The bus is shared too,
    // so devices can be plugged before or after this call.
    std::unique_ptr<LinuxUsbManager> MakeManager(std::optional<HostControllerLookup> lookup = std::nullopt)
    {
        LinuxUsbManagerOptions options;
        options.bus = bus;
        options.ids = std::make_shared<UsbIdTable>(kIds);
        options.typeFilter = std::make_shared<DeviceTypeFilter>(
            [this](const std::string& text, const std::string&, std::stop_token stop) {
                // Noted before the answer is known, so asked counts refused questions as well as
                // allowed ones.
                asked.push_back(text);
                // With no question set, the answer is yes.
                return question ? question(stop) : true;
            });
        options.hostLookup = std::move(lookup);
        return std::make_unique<LinuxUsbManager>(std::move(options));
    }

    std::shared_ptr<EmulatedUsbDevice> Plug(DeviceType type, std::vector<uint8_t> ports, std::string serial = "AB12C",
                                            std::size_t idIndex = 0)
    {
        return bus->Plug(Config(type, std::move(ports), std::move(serial), idIndex));
    }
    // Builds the description without plugging it, for tests that alter it first or pass it to
    // ReEnumerate. idIndex picks one of the type's ids, and at() throws if the type has fewer.
    static EmulatedDeviceConfig Config(DeviceType type, std::vector<uint8_t> ports, std::string serial = "AB12C",
                                       std::size_t idIndex = 0)
    {
        EmulatedDeviceConfig config;
        config.busNumber = 1;
        // The ports from the root down to the device. On bus 1, {4, 2} shows in the device path as
        // "1-4.2&2": the chain joined by dots, then its last port again.
        config.portChain = std::move(ports);
        config.vendorId = kIds.IdsOf(type).at(idIndex).vendorId;
        config.productId = kIds.IdsOf(type).at(idIndex).productId;
        config.serial = std::move(serial);
        // Bit 7 of a USB endpoint address gives the direction: 0x01 is endpoint 1 out, 0x82 is
        // endpoint 2 in.
        config.endpoints = {{0x01, UsbTransferType::Bulk, 512}, {0x82, UsbTransferType::Bulk, 512}};
        return config;
    }
    // The cast is unchecked, so pass only devices that really are LinuxUsbDevice objects, such as
    // those a scan here returns.
    static std::string PathOf(const std::shared_ptr<UsbDevice>& device)
    {
        return static_cast<LinuxUsbDevice&>(*device).GetDevicePath();
    }
    // Keeps the order of the scan, so that a test can check the order as well as the types.
    static std::vector<DeviceType> Types(const std::vector<std::shared_ptr<UsbDevice>>& devices)
    {
        std::vector<DeviceType> types;
        for (const auto& d : devices)
            types.push_back(d->GetDeviceType());
        return types;
    }

    // These guards are built before the test body runs, so a guard made inside a test nests within
    // them and is destroyed first.
    EnvGuard mIgnore{"ZELKOR_IGNORE_DEVICE", std::nullopt};
    EnvGuard mPrompt{"ZELKOR_PROMPT_FOR_DEVICE", std::nullopt};
    EnvGuard mPort{"ZELKOR_ALLOW_BY_PORT", std::nullopt};
    EnvGuard mSerial{"ZELKOR_ALLOW_BY_SERIAL", std::nullopt};
    EnvGuard mLocation{"ZELKOR_ALLOW_BY_LOCATION", std::nullopt};
    std::shared_ptr<EmulatedUsbBus> bus = std::make_shared<EmulatedUsbBus>();
    std::vector<std::string> asked;
    // Read without a lock by whichever thread runs Update(), so assign it only while no scan is
    // running.
    std::function<bool(std::stop_token)> question;
};

TEST_F(EmulatedManagerFixture, NoDevicesGiveEmptyScansThatLogNothing)
{
    auto manager = MakeManager();
    LogCapture log;
    for (int i = 0; i < 3; ++i)
    {
        const UsbUpdateResult result = manager->Update();
        EXPECT_TRUE(result.added.empty());
        EXPECT_TRUE(result.removed.empty());
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
    EXPECT_FALSE(manager->ShouldPollAgainImmediately());
}

// Devices come grouped by type, not in the order of plugging: the Kez on port 1 is plugged first
// but reported third, after the Pelto and the PeltoQor8. The two Kez ids count as the same type.
TEST_F(EmulatedManagerFixture, AddsKnownTypesInScanOrderOnceAndUnopened)
{
    auto manager = MakeManager();
    auto kez = Plug(DeviceType::Kez, {1});
    auto pelto = Plug(DeviceType::Pelto, {2});
    // Keeps the Kez product id and changes only the vendor id, so a match on the product id alone
    // would wrongly add a fifth device.
    EmulatedDeviceConfig stranger = Config(DeviceType::Kez, {3});
    stranger.vendorId = 0x0001;
    bus->Plug(stranger);
    auto qor8 = Plug(DeviceType::PeltoQor8, {4, 2});
    auto boot = Plug(DeviceType::Kez, {5}, "", 1);  // the instrument's boot loader id

    const UsbUpdateResult first = manager->Update();
    EXPECT_THAT(Types(first.added),
                ::testing::ElementsAre(DeviceType::Pelto, DeviceType::PeltoQor8, DeviceType::Kez, DeviceType::Kez));
    EXPECT_EQ(PathOf(first.added[0]), MakeDevicePath(pelto->BusDevice()));
    EXPECT_EQ(PathOf(first.added[1]), MakeDevicePath(qor8->BusDevice()));
    EXPECT_EQ(PathOf(first.added[2]), MakeDevicePath(kez->BusDevice()));
    EXPECT_EQ(PathOf(first.added[3]), MakeDevicePath(boot->BusDevice()));
    // The parts are vendor and product id in lower-case hex, the serial, then bus 1 with ports 4
    // and 2, and the last port after the final "&".
    EXPECT_EQ(PathOf(first.added[1]), "usb#vid_5a4b&pid_0018#AB12C#1-4.2&2");
    EXPECT_TRUE(first.removed.empty());
    // A scan must not open what it finds; opening is left to Init() on the returned object.
    for (const auto& e : {kez, pelto, qor8, boot})
        EXPECT_EQ(e->OpenCount(), 0u);

    const UsbUpdateResult second = manager->Update();
    EXPECT_TRUE(second.added.empty());
    EXPECT_TRUE(second.removed.empty());
}

TEST_F(EmulatedManagerFixture, UnplugRemovesOnceAndReplugAddsANewObject)
{
    auto manager = MakeManager();
    auto kez = Plug(DeviceType::Kez, {1});
    const auto added = manager->Update().added;
    ASSERT_EQ(added.size(), 1u);

    bus->Unplug(kez);
    UsbUpdateResult result = manager->Update();
    EXPECT_TRUE(result.added.empty());
    ASSERT_EQ(result.removed.size(), 1u);
    // The removed entry is the very object handed out before, so a caller can find its own copy by
    // comparing pointers.
    EXPECT_EQ(result.removed[0], added[0]);
    EXPECT_TRUE(manager->Update().removed.empty());

    Plug(DeviceType::Kez, {1});
    result = manager->Update();
    ASSERT_EQ(result.added.size(), 1u);
    // The list from the first scan still holds the old object, so its address cannot have been
    // reused and the comparison is meaningful.
    EXPECT_NE(result.added[0], added[0]);
    EXPECT_EQ(PathOf(result.added[0]), PathOf(added[0]));
}

// Same place, ids and serial, but enumerated anew between two scans: the old object can no
// longer open its device, so it is swapped for a new one.
TEST_F(EmulatedManagerFixture, ReEnumerationBetweenScansSwapsTheObject)
{
    auto manager = MakeManager();
    auto kez = Plug(DeviceType::Kez, {1});
    const auto old = manager->Update().added.at(0);
    // The configuration is the same as before, so the path does not change and cannot by itself
    // reveal the swap.
    auto again = bus->ReEnumerate(kez, Config(DeviceType::Kez, {1}));
    const UsbUpdateResult result = manager->Update();
    ASSERT_EQ(result.removed.size(), 1u);
    EXPECT_EQ(result.removed[0], old);
    ASSERT_EQ(result.added.size(), 1u);
    EXPECT_EQ(PathOf(result.added[0]), PathOf(old));
    EXPECT_NO_THROW(result.added[0]->Init());
    // Shows that the new object opens the re-enumerated device, not the one it replaced.
    EXPECT_EQ(again->OpenCount(), 1u);
}

TEST_F(EmulatedManagerFixture, AFailedListingIsLoggedReportedAndHealsOnTheNextScan)
{
    auto manager = MakeManager();
    Plug(DeviceType::Kez, {1});
    const auto first = manager->Update().added.at(0);

    std::vector<std::string> events;
    std::mutex eventsMutex;
    // Declared after the list and its mutex, so the handle is destroyed before the locals that the
    // callback refers to.
    auto handle = Analytics::GetAnalyticsEmitter().GetRegistry()->RegisterCallback([&](Analytics::AnalyticsEvent e) {
        std::lock_guard lock(eventsMutex);
        // Other events may pass through the same registry; only the failure event is recorded,
        // with its wish to upload logs.
        if (e.mName == "updateUsbDevicesFailure")
            events.push_back(e.mShouldUploadLogs ? "upload" : "no upload");
    });
    LogCapture log;
    // The fault hits one listing only: the scan after it succeeds with nothing reset here.
    bus->InjectListFault(UsbStatus::Io);
    const UsbUpdateResult failed = manager->Update();
    EXPECT_TRUE(failed.added.empty());
    ASSERT_EQ(failed.removed.size(), 1u);  // as if the device had gone
    EXPECT_EQ(failed.removed[0], first);
    EXPECT_EQ(log.Count("Failed to get connected devices: "), 1u);
    EXPECT_EQ(log.Count("Stack trace"), 0u);
    {
        std::lock_guard lock(eventsMutex);
        EXPECT_EQ(events, std::vector<std::string>{"upload"});
    }
    const UsbUpdateResult healed = manager->Update();
    ASSERT_EQ(healed.added.size(), 1u);
    // The device never left the bus, but the failed scan dropped its object, so it comes back as a
    // new one.
    EXPECT_NE(healed.added[0], first);
}

TEST_F(EmulatedManagerFixture, SerialAndLocationFiltersApplyAtEveryScan)
{
    auto manager = MakeManager();
    Plug(DeviceType::Kez, {1}, "AB12C");
    Plug(DeviceType::Kez, {2}, "ZZ99Z");
    Plug(DeviceType::Kez, {3}, "LONG-SERIAL");  // no 5-character serial: passes the serial filter
    Plug(DeviceType::Kez, {4, 1}, "");
    {
        // Set after the manager was made, so this also shows that the filter is read when
        // scanning. ZZ99Z has five characters and differs, so it is dropped; the empty serial,
        // like the long one, cannot be compared and passes.
        EnvGuard serial("ZELKOR_ALLOW_BY_SERIAL", "AB12C");
        const auto added = manager->Update().added;
        ASSERT_EQ(added.size(), 3u);
        EXPECT_THAT(PathOf(added[0]), ::testing::HasSubstr("#AB12C#1-1&1"));
        EXPECT_THAT(PathOf(added[1]), ::testing::HasSubstr("#1-3&3"));
        EXPECT_THAT(PathOf(added[2]), ::testing::HasSubstr("#1-4.1&1"));
    }
    {
        // The filtered devices are left out of each scan, not ignored for good; the others
        // now count as gone.
        EnvGuard location("ZELKOR_ALLOW_BY_LOCATION", "1-2");
        // The serial guard has ended by now, so only the location counts: bus 1, port 2 is the
        // device that the serial filter had held back.
        const UsbUpdateResult result = manager->Update();
        ASSERT_EQ(result.added.size(), 1u);
        EXPECT_THAT(PathOf(result.added[0]), ::testing::HasSubstr("#ZZ99Z#1-2&2"));
        EXPECT_EQ(result.removed.size(), 3u);
    }
}

// The serial filter picks one of several emulated instruments by the serial each shows once
// its program runs (a boot loader shows none), and a serial it cannot compare is said once,
// not at every scan.
TEST_F(EmulatedManagerFixture, SerialFilterPicksOneOfSeveralEmulatedInstruments)
{
    std::vector<std::shared_ptr<EmulatedKezInstrument>> plugged;
    {
        // Three entries separated by semicolons give three instruments. The guard is needed only
        // while they are being plugged; they stay on the bus after it ends.
        EnvGuard devices(kEmulatedDevicesVariable, "kez:program-in-flash;kez:program-in-flash;kez:program-in-flash");
        plugged = PlugEmulatedDevicesFromEnvironment(bus);
    }
    ASSERT_EQ(plugged.size(), 3u);
    struct Case
    {
        const char* serial;
        std::vector<std::string> locations;  // of the devices the scan adds
    };
    const Case cases[] = {
        {"ZK001", {"#ZK001#2-4&4"}},
        {"ZK002", {"#ZK002#2-5&5"}},
        {"ZK003", {"#ZK003#2-6&6"}},
        {"ZK004", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.serial);
        EnvGuard serial("ZELKOR_ALLOW_BY_SERIAL", c.serial);
        // A fresh manager for each case has no earlier scan to compare with, so every device that
        // passes the filter counts as added.
        auto manager = MakeManager();
        std::vector<std::string> paths;
        // The first '#' of a path is at index 3, after "usb", so a search from 4 finds the one
        // before the serial: "usb#vid_5a4b&pid_0c00#ZK00000007#1-7&7" is cut to
        // "#ZK00000007#1-7&7".
        for (const auto& device : manager->Update().added)
            paths.push_back(PathOf(device).substr(PathOf(device).find('#', 4)));
        EXPECT_EQ(paths, c.locations);
    }

    Plug(DeviceType::Kez, {7}, "ZK00000007");
    EnvGuard serial("ZELKOR_ALLOW_BY_SERIAL", "ZK002");
    auto manager = MakeManager();
    LogCapture log;
    EXPECT_EQ(manager->Update().added.size(), 2u);  // the one asked for and the one it cannot judge
    // With the scan above this makes four that meet the long serial, while the message below must
    // appear once.
    for (int scan = 0; scan < 3; ++scan)
        EXPECT_TRUE(manager->Update().added.empty());
    EXPECT_EQ(log.Count("Unexpected serial length: 10 ('ZK00000007' of usb#vid_5a4b&pid_0c00#ZK00000007#1-7&7): "
                        "ZELKOR_ALLOW_BY_SERIAL cannot judge this device, which is kept"),
              1u);
    for (const auto& device : plugged)
        device->Unplug();
}

// Only the last port of the chain counts: {1, 4} passes for port 4, while {3} and {2, 3} are
// refused.
TEST_F(EmulatedManagerFixture, PortFilterIgnoresOtherPortsForGood)
{
    EnvGuard port("ZELKOR_ALLOW_BY_PORT", "4");
    auto manager = MakeManager();
    auto onPort3 = Plug(DeviceType::Kez, {3});
    auto faking = Plug(DeviceType::Kez, {2, 3}, "x&4");  // a serial that tries to claim port 4
    auto onPort4 = Plug(DeviceType::Pelto8, {1, 4});
    LogCapture log;
    const auto added = manager->Update().added;
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->GetDeviceType(), DeviceType::Pelto8);
    EXPECT_EQ(log.Count("Ignoring device because the port number does not match the specified filter: "), 2u);

    bus->Unplug(onPort3);
    // This scan lets the manager see the device gone before it is plugged in again; the ignored
    // path must outlive that.
    manager->Update();
    Plug(DeviceType::Kez, {3});
    const UsbUpdateResult replugged = manager->Update();
    EXPECT_TRUE(replugged.added.empty());
    EXPECT_EQ(log.Count("Ignoring device because the port number"), 2u);  // not even looked at again
}

TEST_F(EmulatedManagerFixture, UnusablePortFilterFailsTheScanAtTheFirstNewDevice)
{
    EnvGuard port("ZELKOR_ALLOW_BY_PORT", "four");
    auto manager = MakeManager();
    Plug(DeviceType::Kez, {1});
    EXPECT_THROW(manager->Update(), UsbConfigurationError);
    EXPECT_THROW(manager->Update(), UsbConfigurationError);  // every scan that meets the new path
    // The failed scans must have left the path neither added nor ignored, or the same manager
    // could not add it once the variable is usable.
    EnvGuard fixed("ZELKOR_ALLOW_BY_PORT", "1");
    EXPECT_EQ(manager->Update().added.size(), 1u);
}

TEST_F(EmulatedManagerFixture, IgnoredTypesAreNeverReportedNorAsked)
{
    // Names are separated by commas and may contain spaces; "Pelto KEZ" is the name of
    // DeviceType::Kez.
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", "Pelto 4,Pelto KEZ");
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", "1");
    auto manager = MakeManager();
    Plug(DeviceType::Kez, {1});
    Plug(DeviceType::Pelto4, {2});
    Plug(DeviceType::Pelto8, {3});
    const auto added = manager->Update().added;
    EXPECT_THAT(Types(added), ::testing::ElementsAre(DeviceType::Pelto8));
    EXPECT_TRUE(asked.empty());
}

TEST_F(EmulatedManagerFixture, PromptAsksOncePerNewPathAndRemembersNo)
{
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", "1");
    auto manager = MakeManager();
    question = [](std::stop_token) { return false; };
    auto refused = Plug(DeviceType::Kez, {1});
    EXPECT_TRUE(manager->Update().added.empty());
    EXPECT_EQ(asked, std::vector<std::string>{"Allow connection to Pelto KEZ?"});

    bus->Unplug(refused);
    manager->Update();
    Plug(DeviceType::Kez, {1});
    // The answer would now be yes, so an empty result can only come from the remembered refusal.
    question = [](std::stop_token) { return true; };
    EXPECT_TRUE(manager->Update().added.empty());  // the path stays ignored
    EXPECT_EQ(asked.size(), 1u);

    // A path not seen before gets its own question, and once allowed it is not asked about again
    // while it stays plugged in.
    Plug(DeviceType::PeltoQor16, {2});
    const auto added = manager->Update().added;
    EXPECT_THAT(Types(added), ::testing::ElementsAre(DeviceType::PeltoQor16));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_TRUE(manager->Update().added.empty());
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(EmulatedManagerFixture, AStopAnswersAWaitingQuestionWithNo)
{
    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", "1");
    std::mutex mutex;
    // The plain std::condition_variable has no wait that takes a stop token.
    std::condition_variable_any changed;
    bool waiting = false;
    question = [&](std::stop_token stop) {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        // The predicate is never true, so only a stop request ends this wait. The wait also
        // releases the mutex, which lets the test thread see that the question is waiting.
        changed.wait(lock, stop, [] { return false; });
        return false;
    };
    auto manager = MakeManager();
    Plug(DeviceType::Kez, {1});
    UsbUpdateResult result;
    // Update() blocks until the question returns, so it needs a thread of its own.
    std::thread scanner([&] { result = manager->Update(); });
    {
        std::unique_lock lock(mutex);
        // Without this the stop could come before the question was asked, and the test would not
        // cover a question already waiting.
        changed.wait(lock, [&] { return waiting; });
    }
    manager->RequestStop();
    // Joining first makes it valid to read result, which the scanner thread writes without a lock.
    scanner.join();
    EXPECT_TRUE(result.added.empty());
}

TEST_F(EmulatedManagerFixture, DevicesGetTheHostControllerLookup)
{
    auto emulated = Plug(DeviceType::Kez, {1});
    {
        // The name is built from the bus number passed in, so "bus 1" below proves that the lookup
        // was given this device's own place.
        auto manager = MakeManager(HostControllerLookup([](const UsbBusDevice& where) {
            return std::optional<UsbHostController>(
                UsbHostController{UsbHostControllerVendor::Etron, "bus " + std::to_string(where.busNumber)});
        }));
        auto device = manager->Update().added.at(0);
        device->Init();
        auto& linux = static_cast<LinuxUsbDevice&>(*device);
        EXPECT_EQ(linux.GetHostControllerVendor(), UsbHostControllerVendor::Etron);
        EXPECT_EQ(linux.GetHostControllerName(), "bus 1");
    }
    {
        // A new manager knows nothing of the earlier scan, so it reports the same plugged device
        // as added again.
        auto manager = MakeManager();  // emulated bus: no sysfs behind it
        auto device = manager->Update().added.at(0);
        device->Init();
        EXPECT_EQ(static_cast<LinuxUsbDevice&>(*device).GetHostControllerName(), "Unknown");
    }
}

// Whatever this machine has plugged in, none of it carries the built-in ids.
TEST(LinuxUsbManagerOnLibusb, FindsNoInstrumentsHere)
{
    std::shared_ptr<UsbBus> libusb;
    try
    {
        libusb = std::make_shared<LibusbBus>();
    }
    catch (const RecoverableException& e)
    {
        // GTEST_SKIP returns from the test, so the code below runs only with a working bus.
        GTEST_SKIP() << "libusb cannot start here: " << e.message();
    }
    // This test does not use the fixture, so it clears these variables itself.
    EnvGuard location("ZELKOR_ALLOW_BY_LOCATION", std::nullopt);
    EnvGuard serial("ZELKOR_ALLOW_BY_SERIAL", std::nullopt);
    LinuxUsbManagerOptions options;
    options.bus = libusb;
    options.ids = std::make_shared<UsbIdTable>(kIds);
    options.typeFilter = std::make_shared<DeviceTypeFilter>();
    LinuxUsbManager manager(std::move(options));
    for (int i = 0; i < 2; ++i)
    {
        const UsbUpdateResult result = manager.Update();
        EXPECT_TRUE(result.added.empty());
        EXPECT_TRUE(result.removed.empty());
    }
}

}  // namespace
}  // namespace Zelkor::Testing
