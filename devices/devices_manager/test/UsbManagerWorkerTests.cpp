/*
 * Checks the worker that scans for USB devices on its own thread and hands them to callers of
 * GetDevice. The scans run through ObservedManager to a real LinuxUsbManager on an emulated bus,
 * so a test can plug and unplug devices and wait until a scan has taken notice. GetDevice picks
 * the oldest available device of the wanted type, opens it and passes errors on to the caller. An
 * error that escapes a scan goes to the fatal handler, or ends the program when none was given.
 */
#include "devices_manager/LinuxUsbManager.h"
#include "devices_manager/UsbManagerWorker.h"

#include "devices_manager/testing/ManagerTestSupport.h"

#include "base_device/DeviceErrors.h"
#include "usb_device/EmulatedUsbBus.h"
#include "usb_device/LinuxUsbDevice.h"
#include "usb_device/UsbErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

const UsbIdTable kBuiltInIds = UsbIdTable::BuiltIn();

// Describes a device on bus 1 whose location is "1-" followed by the port. It takes the first
// built-in id of the type, and at() throws for a type without ids instead of reading past the end.
// Endpoint 0x01 sends to the device and 0x82 receives, since the top bit of the address marks the
// inward direction.
EmulatedDeviceConfig Config(DeviceType type, uint8_t port)
{
    EmulatedDeviceConfig config;
    config.busNumber = 1;
    config.portChain = {port};
    config.vendorId = kBuiltInIds.IdsOf(type).at(0).vendorId;
    config.productId = kBuiltInIds.IdsOf(type).at(0).productId;
    config.endpoints = {{0x01, UsbTransferType::Bulk, 512}, {0x82, UsbTransferType::Bulk, 512}};
    return config;
}

// Passes a scan through to the real enumerator, counts the scans and lets tests wait for
// them; a scan can be made to throw.
class ObservedManager : public BaseUsbManager
{
public:
    explicit ObservedManager(std::unique_ptr<BaseUsbManager> inner) : mInner(std::move(inner)) {}

    UsbUpdateResult Update() override
    {
        std::function<void()> fault;
        {
            std::lock_guard lock(mMutex);
            // Taking the fault out under the lock makes it strike once. It then runs unlocked and
            // before the inner scan, so a scan that throws is never counted and nobody waiting for
            // scans is woken by it.
            fault = std::exchange(mFault, nullptr);
        }
        if (fault)
            fault();
        // The inner scan runs without the mutex, so a test can call WaitForScans or FailNextScan
        // meanwhile. The count goes up after the scan has finished.
        UsbUpdateResult result = mInner->Update();
        std::lock_guard lock(mMutex);
        ++mScans;
        mChanged.notify_all();
        return result;
    }
    bool ShouldPollAgainImmediately() override { return mInner->ShouldPollAgainImmediately(); }
    void RequestStop() override { mInner->RequestStop(); }

    // Waits until `count` more scans have completed.
    void WaitForScans(uint64_t count)
    {
        std::unique_lock lock(mMutex);
        // The target is relative to the scans completed so far, so a scan already under way counts
        // as the first. After a change on the bus it takes a count of 2 to be certain that one
        // scan began after the change.
        const uint64_t target = mScans + count;
        ASSERT_TRUE(mChanged.wait_for(lock, 30s, [&] { return mScans >= target; }));
    }
    void FailNextScan(std::function<void()> fault)
    {
        std::lock_guard lock(mMutex);
        mFault = std::move(fault);
    }

private:
    std::unique_ptr<BaseUsbManager> mInner;
    std::mutex mMutex;
    std::condition_variable mChanged;
    uint64_t mScans = 0;
    std::function<void()> mFault;
};

class EmulatedWorkerFixture : public ::testing::Test
{
protected:
    void Start(UsbManagerWorker::FatalHandler onFatal = {}, DeviceQuestion question = {})
    {
        LinuxUsbManagerOptions options;
        options.bus = bus;
        options.ids = std::make_shared<UsbIdTable>(kBuiltInIds);
        options.typeFilter = std::make_shared<DeviceTypeFilter>(std::move(question));
        auto observed = std::make_unique<ObservedManager>(std::make_unique<LinuxUsbManager>(std::move(options)));
        // Ownership moves to the worker below, so this plain pointer is taken first. It dangles
        // once the worker is reset, until Start is called again.
        manager = observed.get();
        worker = std::make_unique<UsbManagerWorker>(std::move(observed), std::move(onFatal));
    }

    // The guards are declared before the worker and so are destroyed after it: the scanning thread
    // has ended before the environment changes back.
    EnvGuard mIgnore{"ZELKOR_IGNORE_DEVICE", std::nullopt};
    EnvGuard mPrompt{"ZELKOR_PROMPT_FOR_DEVICE", std::nullopt};
    EnvGuard mPort{"ZELKOR_ALLOW_BY_PORT", std::nullopt};
    EnvGuard mSerial{"ZELKOR_ALLOW_BY_SERIAL", std::nullopt};
    EnvGuard mLocation{"ZELKOR_ALLOW_BY_LOCATION", std::nullopt};
    std::shared_ptr<EmulatedUsbBus> bus = std::make_shared<EmulatedUsbBus>();
    ObservedManager* manager = nullptr;
    std::unique_ptr<UsbManagerWorker> worker;
};

TEST_F(EmulatedWorkerFixture, HandsOverAnAvailableDeviceOpened)
{
    auto kez = bus->Plug(Config(DeviceType::Kez, 1));
    Start();
    manager->WaitForScans(1);
    auto device = worker->GetDevice(DeviceType::Kez, 30000);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetDeviceType(), DeviceType::Kez);
    EXPECT_EQ(device->GetEndpoints().size(), 2u);
    EXPECT_EQ(kez->OpenCount(), 1u);
}

TEST_F(EmulatedWorkerFixture, WaitsForADeviceThatAppearsLater)
{
    Start();
    std::thread plugger([&] {
        manager->WaitForScans(2);
        bus->Plug(Config(DeviceType::Kez, 1));
    });
    auto device = worker->GetDevice(DeviceType::Kez, 60000);
    // The join comes before the assertion: a failed ASSERT returns at once, and destroying a
    // thread that is still joinable would terminate the program.
    plugger.join();
    ASSERT_NE(device, nullptr);
}

TEST_F(EmulatedWorkerFixture, ZeroTimeoutAnswersNothingEvenWithADeviceAvailable)
{
    auto kez = bus->Plug(Config(DeviceType::Kez, 1));
    Start();
    manager->WaitForScans(1);
    // A timeout of 0 leaves an available device alone: it is neither opened nor used up, and the
    // next request still gets it.
    EXPECT_EQ(worker->GetDevice(DeviceType::Kez, 0), nullptr);
    EXPECT_EQ(kez->OpenCount(), 0u);
    EXPECT_NE(worker->GetDevice(DeviceType::Kez, 30000), nullptr);  // still available
}

TEST_F(EmulatedWorkerFixture, DeadlinePassesWithoutADevice)
{
    bus->Plug(Config(DeviceType::Pelto8, 1));  // another type
    Start();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(worker->GetDevice(DeviceType::Kez, 150), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_NE(worker->GetDevice(DeviceType::Pelto8, 30000), nullptr);  // other types stay available
}

TEST_F(EmulatedWorkerFixture, DevicesAreHandedOverInTheOrderTheyAppeared)
{
    // Both devices are plugged in before the worker starts, so one scan finds them together and
    // their order within that scan decides.
    auto first = bus->Plug(Config(DeviceType::Kez, 1));
    auto second = bus->Plug(Config(DeviceType::Kez, 2));
    Start();
    manager->WaitForScans(1);
    auto a = worker->GetDevice(DeviceType::Kez, 30000);
    EXPECT_EQ(first->OpenCount(), 1u);
    EXPECT_EQ(second->OpenCount(), 0u);
    auto b = worker->GetDevice(DeviceType::Kez, 30000);
    EXPECT_EQ(second->OpenCount(), 1u);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(worker->GetDevice(DeviceType::Kez, 0), nullptr);  // each is offered once
}

// A request that names a place takes only the device there; the others stay available.
TEST_F(EmulatedWorkerFixture, AFilteredRequestTakesOnlyTheDeviceItAccepts)
{
    auto first = bus->Plug(Config(DeviceType::Kez, 1));
    auto second = bus->Plug(Config(DeviceType::Kez, 2));
    Start();
    manager->WaitForScans(1);
    // The location is known only to the Linux device class, hence the cast; a device of another
    // class is refused. The inner lambda holds its own copy of the place, as the parameter is gone
    // by the time the worker calls it.
    const auto at = [](std::string place) {
        return [place](const UsbDevice& device) {
            const auto* onBus = dynamic_cast<const LinuxUsbDevice*>(&device);
            return onBus && onBus->GetBusDevice().Location() == place;
        };
    };
    EXPECT_EQ(worker->GetDevice(DeviceType::Kez, 150, at("1-3")), nullptr);
    EXPECT_NE(worker->GetDevice(DeviceType::Kez, 30000, at("1-2")), nullptr);
    EXPECT_EQ(first->OpenCount(), 0u);
    EXPECT_EQ(second->OpenCount(), 1u);
    EXPECT_NE(worker->GetDevice(DeviceType::Kez, 30000), nullptr);
    EXPECT_EQ(first->OpenCount(), 1u);
}

TEST_F(EmulatedWorkerFixture, AnUnpluggedDeviceIsNoLongerOffered)
{
    auto kez = bus->Plug(Config(DeviceType::Kez, 1));
    Start();
    manager->WaitForScans(1);
    bus->Unplug(kez);
    // Two scans, because the first may have begun before the unplugging.
    manager->WaitForScans(2);
    EXPECT_EQ(worker->GetDevice(DeviceType::Kez, 200), nullptr);
    EXPECT_EQ(kez->OpenCount(), 0u);

    std::thread plugger([&] {
        manager->WaitForScans(1);
        bus->Plug(Config(DeviceType::Kez, 1));
    });
    EXPECT_NE(worker->GetDevice(DeviceType::Kez, 60000), nullptr);
    plugger.join();
}

TEST_F(EmulatedWorkerFixture, AnInitErrorReachesTheCallerAndTheDeviceIsDropped)
{
    auto kez = bus->Plug(Config(DeviceType::Kez, 1));
    // Opening happens inside GetDevice, so the refused access surfaces there as an exception and
    // not in the scan that found the device.
    kez->InjectFault(EmulatedOperation::Open, UsbStatus::Access);
    Start();
    manager->WaitForScans(1);
    EXPECT_THROW(worker->GetDevice(DeviceType::Kez, 30000), UsbPermissionsError);
    // Not offered again while it stays plugged in: the enumerator still knows its path.
    EXPECT_EQ(worker->GetDevice(DeviceType::Kez, 200), nullptr);

    bus->Unplug(kez);
    // The scans must see the port empty before the new device arrives. Otherwise the same path
    // would still be known and the device would not be offered.
    manager->WaitForScans(2);
    bus->Plug(Config(DeviceType::Kez, 1));
    EXPECT_NE(worker->GetDevice(DeviceType::Kez, 60000), nullptr);
}

TEST_F(EmulatedWorkerFixture, ShutDownWithoutARequestAndWhileAQuestionWaits)
{
    Start();
    manager->WaitForScans(1);
    worker.reset();  // nothing pending: joins after at most one scan and one wait

    EnvGuard prompt("ZELKOR_PROMPT_FOR_DEVICE", "1");
    std::mutex mutex;
    std::condition_variable_any changed;
    bool asking = false;
    bool answeredNo = false;
    // The question blocks the thread that asks it. condition_variable_any is used because its wait
    // accepts a stop token, and with a predicate that is always false only a stop request can end
    // it.
    Start({}, [&](const std::string&, const std::string&, std::stop_token stop) {
        std::unique_lock lock(mutex);
        asking = true;
        changed.notify_all();
        changed.wait(lock, stop, [] { return false; });  // nobody answers
        answeredNo = true;
        return false;
    });
    bus->Plug(Config(DeviceType::Kez, 1));
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return asking; });
    }
    // Resetting here, not at the end of the test, ends the question while the locals it captured
    // still exist. The flag can then be read without the lock because the thread has been joined.
    worker.reset();
    EXPECT_TRUE(answeredNo);
}

TEST_F(EmulatedWorkerFixture, AnErrorEscapingAScanGoesToTheFatalHandlerAndToEveryCaller)
{
    std::mutex mutex;
    std::vector<std::string> messages;
    Start([&](const std::string& message) {
        std::lock_guard lock(mutex);
        messages.push_back(message);
    });
    manager->WaitForScans(1);
    // The second request fails with the same error although the fault strikes once, so the worker
    // keeps the error for later callers. The handler, in contrast, is told a single time.
    manager->FailNextScan([] { throw UsbConfigurationError("bad filter"); });
    EXPECT_THROW(worker->GetDevice(DeviceType::Kez, 60000), UsbConfigurationError);
    EXPECT_THROW(worker->GetDevice(DeviceType::Kez, 60000), UsbConfigurationError);
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages, std::vector<std::string>{"bad filter"});
}

TEST(UsbManagerWorker, DefaultWorkerRunsOnTheBackendOfTheEnvironment)
{
    EnvGuard ignore("ZELKOR_IGNORE_DEVICE", std::nullopt);
    EnvGuard ids("ZELKOR_USB_IDS", std::nullopt);
    {
        EnvGuard backend("ZELKOR_USB_BACKEND", "emulated");
        UsbManagerWorker worker;
        EXPECT_EQ(worker.GetDevice(DeviceType::Kez, 0), nullptr);
    }
    // An unknown backend name is reported by the constructor itself, so the caller sees it
    // directly and no worker comes into being.
    EnvGuard backend("ZELKOR_USB_BACKEND", "carrier pigeon");
    EXPECT_THROW(UsbManagerWorker(), RecoverableException);
}

TEST_F(EmulatedWorkerFixture, MalformedPortFilterEndsTheProgramWithExitCodeOne)
{
    // A device is plugged in so that the scan has a path to put through the port filter.
    // EXPECT_EXIT runs the block in a child process and matches its standard error, which is why
    // the log is mirrored there.
    bus->Plug(Config(DeviceType::Kez, 1));
    EXPECT_EXIT(
        {
            MirrorLogToStderr();
            EnvGuard port("ZELKOR_ALLOW_BY_PORT", "port four");
            Start();
            worker->GetDevice(DeviceType::Kez, 60000);
        },
        ::testing::ExitedWithCode(1),
        "USB device discovery cannot go on, ending the program: ZELKOR_ALLOW_BY_PORT must be a port number");
}

TEST_F(EmulatedWorkerFixture, AnyErrorEscapingTheThreadEndsTheProgramWithExitCodeOne)
{
    // No fatal handler is passed to Start, so the default ends the child process. An exception
    // from outside the USB error classes takes the same way out, with its text in the log.
    EXPECT_EXIT(
        {
            MirrorLogToStderr();
            Start();
            manager->FailNextScan([] { throw std::logic_error("something unforeseen"); });
            worker->GetDevice(DeviceType::Kez, 60000);
        },
        ::testing::ExitedWithCode(1), "ending the program: something unforeseen");
}

}  // namespace
}  // namespace Zelkor::Testing
