/*
 * Drives a DevicesManager against an emulated USB bus, or against simulated devices with USB
 * disabled, and checks what it reports and which devices it keeps. ManagerBench ties together the
 * bus, the injector, the manager and an Events recorder. Reports arrive from other threads, so a
 * typical test plugs a device, starts the manager, blocks in Events::WaitFor until the wanted
 * reports are in, and then compares a copy. Tests about destruction build the manager by hand,
 * since they decide exactly when the owner's reference goes. Environment guards come before the
 * bench, so the variables hold for as long as its thread runs.
 */
#include "devices_manager/DevicesManager.h"

#include "devices_manager/testing/ManagerTestSupport.h"

#include "devices_manager/LinuxUsbManager.h"
#include "devices_manager/UsbDeviceIds.h"

#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/LogicAnalyzerDevice.h"
#include "pelto_interface/emulated/EmulatedLegacyDevice.h"
#include "pelto_interface/emulated/EmulatedTwoFpgaBoard.h"

#include "firmware/emulated/EmulatedControllerBootLoader.h"
#include "task_executor/TaskExecutorProvider.h"
#include "task_executor/testing/ManualTaskClock.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// What the manager reported, in order.
struct Events
{
    // Guards the reports below, which callbacks write on the manager's threads while the test
    // reads them. "handles" is not covered: it changes in Watch alone, on the test's thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> connected;
    std::vector<uint64_t> removed;
    std::vector<ConnectionError> errors;
    int scanDone = 0;
    // Messages of the fatal path, which ends the connection thread (ManagerBench notes them).
    std::vector<std::string> fatal;
    // Declared last, so the registrations are dropped first, while the members that the callbacks
    // write to still exist.
    std::vector<Graph::RegistrationHandle> handles;

    // The callbacks capture this object, so it must stay alive for as long as they can run. Call
    // it before Start: a report made earlier is not recorded.
    void Watch(DevicesManager& manager)
    {
        handles.push_back(manager.RegisterDeviceConnectedCallback(
            [this](DeviceInstanceId id, auto) { Note([&] { connected.push_back(id.value); }); }));
        handles.push_back(manager.RegisterDeviceRemovedCallback(
            [this](DeviceInstanceId id) { Note([&] { removed.push_back(id.value); }); }));
        handles.push_back(
            manager.RegisterConnectionErrorCallback([this](ConnectionError e) { Note([&] { errors.push_back(e); }); }));
        handles.push_back(manager.RegisterScanDoneCallback([this] { Note([&] { ++scanDone; }); }));
    }
    struct Snapshot
    {
        std::vector<uint64_t> connected;
        std::vector<uint64_t> removed;
        std::vector<ConnectionError> errors;
        int scanDone = 0;
        std::vector<std::string> fatal;
    };
    // A copy taken under the lock: the connection thread may still report.
    Snapshot Copy()
    {
        std::lock_guard lock(mutex);
        return {connected, removed, errors, scanDone, fatal};
    }
    // Runs the change under the lock and wakes the waiters to test their predicates again. The
    // mutex is not recursive, so "f" must touch the fields directly and not call Note, Copy or
    // WaitFor.
    template <typename F>
    void Note(F f)
    {
        std::lock_guard lock(mutex);
        f();
        changed.notify_all();
    }
    // The predicate runs with the mutex held, which is why the tests read the fields directly in
    // it; a call to Copy there would lock the mutex twice. The result is the predicate's last
    // value, so a time-out gives false unless the condition holds by then.
    template <typename P>
    bool WaitFor(P predicate, std::chrono::milliseconds timeout = 60s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }
};

// A trivial instrument, for the factory hook.
class FakeInstrument : public GenericDevice
{
public:
    explicit FakeInstrument(DeviceId id) : mId(id) {}
    void Initialize() override { SetDeviceState(DSReady{}); }
    void ResetToDefault() override {}
    DeviceId GetDeviceId() override { return mId; }

private:
    DeviceId mId;
};

// Answers for the Kez type without any USB traffic. A connected device becomes an instrument with
// id 1 whatever was plugged in, while a simulated one keeps the id it was asked for.
class FakeKezFactory : public KezDeviceFactory
{
public:
    ConnectionResult HandleUsbDeviceConnection(DependencyInjector, std::shared_ptr<UsbDevice>) override
    {
        return DeviceConnected{std::make_shared<FakeInstrument>(DeviceId{1, DeviceType::Kez})};
    }
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector, DeviceId id) override
    {
        return std::make_shared<FakeInstrument>(id);
    }
};

// Takes the first USB id the table lists for the type, so that the enumerator recognises the
// emulated device; a type with an empty list throws from at(0). The single port is the whole port
// chain, and tests that plug several devices give each its own port.
EmulatedLegacyOptions Legacy(DeviceType type, uint64_t deviceId, uint8_t port)
{
    EmulatedLegacyOptions config;
    config.type = type;
    config.deviceId = deviceId;
    config.portChain = {port};
    const UsbId id = GetUsbIdTable().IdsOf(type).at(0);
    config.vendorId = id.vendorId;
    config.productId = id.productId;
    return config;
}

struct ManagerBench
{
    // Without `executors` the injector has no task executors, unless `provider` gives them.
    explicit ManagerBench(
        bool usb = true, std::chrono::milliseconds delay = 300ms, bool executors = true,
        DevicesManager::FatalHandler onFatal = [](const std::string&) {},
        std::shared_ptr<Graph::TaskExecutorProvider> provider = nullptr)
    {
        if (provider)
            injector.Add(std::move(provider));
        else if (executors)
            injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        injector.Add(std::make_shared<FakeKezFactory>());
        std::unique_ptr<BaseUsbManager> enumerator;
        if (usb)
        {
            LinuxUsbManagerOptions options;
            options.bus = bus;
            enumerator = std::make_unique<LinuxUsbManager>(options);
        }
        // The fatal path noted too, so that a test waiting for the scan sees the thread end.
        auto noted = [this, onFatal = std::move(onFatal)](const std::string& message) {
            events.Note([&] { events.fatal.push_back(message); });
            onFatal(message);
        };
        manager = std::make_shared<DevicesManager>(injector, usb, delay, std::move(enumerator), std::move(noted));
        // Registered before a test can call Start, so the first scan's reports are recorded too.
        events.Watch(*manager);
    }
    // "events" is declared after "manager" and so would be destroyed before it. Letting the
    // manager go here first keeps its callbacks and the noted fatal handler from writing to a
    // recorder that is gone.
    ~ManagerBench()
    {
        manager.reset();  // joins the connection thread before the bus goes
    }

    std::shared_ptr<EmulatedUsbBus> bus = std::make_shared<EmulatedUsbBus>();
    DependencyInjector injector;
    std::shared_ptr<DevicesManager> manager;
    Events events;
};

// Instance numbers run on from 1000, one for each device added: 1000, 1001 and 1002 here. The
// failed add of an Unknown type uses none, so adding the removed Pelto4 again gives 1003.
TEST(DevicesManager, FakeDevicesCountFromOneThousandWithUsbDisabled)
{
    ManagerBench bench(false);
    bench.manager->Start();
    // The end of the scan is reported once even though USB is disabled.
    ASSERT_TRUE(bench.events.WaitFor([&] { return bench.events.scanDone == 1; }));
    const DeviceInstanceId dovik = bench.manager->AddFakeDevice({0x44, DeviceType::Pelto4});
    const DeviceInstanceId pelto = bench.manager->AddFakeDevice({0x45, DeviceType::Pelto});
    const DeviceInstanceId kez = bench.manager->AddFakeDevice({0x46, DeviceType::Kez});
    EXPECT_EQ(dovik.value, 1000u);
    EXPECT_EQ(pelto.value, 1001u);
    EXPECT_EQ(kez.value, 1002u);
    EXPECT_EQ(fmt::format("{}", dovik), "DeviceInstanceId(1000)");
    // Read without waiting: the connected callback must have run by the time AddFakeDevice
    // returns.
    EXPECT_EQ(bench.events.Copy().connected, (std::vector<uint64_t>{1000, 1001, 1002}));
    EXPECT_EQ(bench.manager->GetDeviceSettings(dovik)->generation, 2u);
    EXPECT_EQ(bench.manager->GetDeviceSettings(pelto)->generation, 0u);
    EXPECT_EQ(bench.manager->GetDeviceSettings(pelto)->settings.NumChannels(), 8u);
    // An instance that does not exist gives an empty result, while an existing device that is no
    // logic analyzer, such as the Kez instrument on the next line, makes the call throw.
    EXPECT_FALSE(bench.manager->GetDeviceSettings(DeviceInstanceId{5}));
    EXPECT_THROW(bench.manager->GetDeviceSettings(kez), std::runtime_error);
    EXPECT_THROW(bench.manager->AddFakeDevice({1, DeviceType::Unknown}), std::runtime_error);

    bench.manager->RemoveFakeDataDevice({0x44, DeviceType::Pelto4});
    EXPECT_EQ(bench.events.Copy().removed, (std::vector<uint64_t>{1000}));
    EXPECT_EQ(bench.manager->GetDevices().size(), 2u);
    EXPECT_EQ(bench.manager->AddFakeDevice({0x44, DeviceType::Pelto4}).value, 1003u);  // never reused
}

TEST(DevicesManager, FakeTwoFpgaDevicesStreamTheirSimulatedData)
{
    ManagerBench bench(false);
    for (const auto& [type, channels] : {std::pair{DeviceType::Pelto8, 8u}, std::pair{DeviceType::PeltoQor8, 8u},
                                         std::pair{DeviceType::PeltoQor16, 16u}})
    {
        SCOPED_TRACE(fmt::format("{}", type));
        // One bench serves all three types, so the id is derived from the type, which gives each
        // device its own.
        const DeviceInstanceId id = bench.manager->AddFakeDevice({0x80 + static_cast<uint64_t>(type), type});
        auto settingsAndGeneration = bench.manager->GetDeviceSettings(id);
        ASSERT_TRUE(settingsAndGeneration);
        EXPECT_EQ(settingsAndGeneration->generation, 2u);
        DeviceSettings settings = settingsAndGeneration->settings;
        ASSERT_EQ(settings.NumChannels(), channels);
        // The loop starts at 1, and the line after it turns off the analog side of channel 0. That
        // leaves the digital side of channel 0 as the one input not switched off.
        for (uint32_t i = 1; i < channels; ++i)
        {
            settings.ChannelConfigByIndex(i).EnableDigital(false);
            settings.ChannelConfigByIndex(i).EnableAnalog(false);
        }
        settings.ChannelConfigByIndex(0).EnableAnalog(false);
        settings.SetAnalogAdvancedPerformanceOption(SampleRateOption(10000000));
        std::optional<DeviceHandle> handle = bench.manager->AcquireDeviceById(id);
        ASSERT_TRUE(handle);
        auto* device = dynamic_cast<LogicAnalyzerDevice*>(handle->Device().get());
        ASSERT_NE(device, nullptr);
        std::mutex mutex;
        std::condition_variable changed;
        int buffers = 0;
        // Can run while the test thread waits, hence the lock. The registration is declared after
        // the mutex, the condition and the counter it uses, so it is dropped before they are.
        auto registration = device->RegisterDataCallback([&](DeviceId, LogicAnalyzerDevice::Buffer) {
            std::lock_guard lock(mutex);
            ++buffers;
            changed.notify_all();
        });
        device->StartSampling(settings);
        {
            // Two buffers, not one, show that the stream goes on. The inner scope gives the mutex
            // back before Stop, so a callback waiting for it can finish.
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return buffers >= 2; }));
        }
        device->Stop();
    }
}

TEST(DevicesManager, HandlesAreExclusiveAndResetTheDevice)
{
    ManagerBench bench(false);
    const DeviceInstanceId id = bench.manager->AddFakeDevice({7, DeviceType::Pelto4});
    std::optional<DeviceHandle> first = bench.manager->AcquireDeviceById(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Id(), id);
    try
    {
        // A second acquire throws at once while the first handle exists; it neither waits nor
        // returns an empty result.
        bench.manager->AcquireDeviceById(id);
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "device is already acquired");
    }
    DeviceHandle moved = std::move(*first);
    first.reset();  // a moved-from handle releases nothing
    // Still acquired: resetting the moved-from handle left the claim with "moved", whose own Reset
    // then frees the device.
    EXPECT_THROW(bench.manager->AcquireDeviceById(id), std::runtime_error);
    moved.Reset();
    EXPECT_TRUE(bench.manager->AcquireDeviceById(id));
    LogCapture log;
    // The two calls treat an unknown id differently: acquiring gives an empty result and a log
    // entry, releasing throws.
    EXPECT_FALSE(bench.manager->AcquireDeviceById(DeviceInstanceId{99}));
    EXPECT_TRUE(log.WaitFor("Device handle 99 does not exist"));
    EXPECT_THROW(bench.manager->ReleaseDeviceHandle(DeviceInstanceId{99}), std::runtime_error);
}

TEST(DevicesManager, UsbDevicesAreBuiltInitialisedAndLit)
{
    EnvGuard backend("ZELKOR_USB_BACKEND", "emulated");
    EnvGuard folder("ZELKOR_FIRMWARE_DIR", std::nullopt);
    EnvGuard fail("ZELKOR_FAIL_DEVICE_INIT", std::nullopt);
    ManagerBench bench;
    auto dovik = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto4, 0x44, 1));
    auto pelto16 = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto16, 0x16, 2));
    bench.manager->Start();
    ASSERT_TRUE(bench.events.WaitFor([&] { return bench.events.connected.size() == 2 && bench.events.scanDone; }));
    for (const auto& [id, device] : bench.manager->GetDevices())
        EXPECT_TRUE(std::holds_alternative<DSReady>(device->GetState())) << id.value;
    // The last command the Pelto4 got is the LED colour, so lighting comes after the rest of its
    // initialisation. The Pelto16 is checked through register 5 instead.
    EXPECT_EQ(dovik->Commands().back(), (std::vector<uint8_t>{LegacyProtocol::kLedColor, 0, 15, 0}));
    EXPECT_EQ(pelto16->Register(5), 15);  // the constant LED value
    EXPECT_EQ(pelto16->ConfigurationData().size(), 149516u);

    dovik->Unplug();
    // Unplugging is reported as a removal alone; no connection error goes with it.
    ASSERT_TRUE(bench.events.WaitFor([&] { return bench.events.removed.size() == 1; }));
    EXPECT_EQ(bench.manager->GetDevices().size(), 1u);
    EXPECT_TRUE(bench.events.Copy().errors.empty());
}

// The general executor on a clock that moves only when the test moves it, so that a reconnect
// time-out comes due exactly when the test says, never while a slow host is still bringing the
// device back. The other executors keep the steady clock.
class ManualClockExecutors : public Graph::TaskExecutorProvider
{
public:
    std::shared_ptr<Tasks::TaskExecutor> GetTaskExecutor() const override { return mGeneral; }
    std::shared_ptr<Tasks::TaskExecutor> GetRenderTaskExecutor() const override { return mRender; }
    std::shared_ptr<Tasks::TaskExecutor> GetMemoryDeleterTaskExecutor() const override { return mDeleter; }

    // Declared before the executors because mGeneral takes its clock while it is being
    // constructed; for the same reason it is destroyed after them.
    ManualTaskClock mClock;
    std::shared_ptr<Tasks::TaskExecutor> mGeneral =
        std::make_shared<Tasks::TaskExecutor>(1, "ManualTaskWorker", mClock.Clock());
    std::shared_ptr<Tasks::TaskExecutor> mRender = std::make_shared<Tasks::TaskExecutor>(1, "RenderTaskWorker");
    std::shared_ptr<Tasks::TaskExecutor> mDeleter = std::make_shared<Tasks::TaskExecutor>(1, "MemoryDeleterWorker");
};

TEST(DevicesManager, BootLoaderGetsItsProgramAndComesBack)
{
    EnvGuard backend("ZELKOR_USB_BACKEND", "emulated");
    EnvGuard folder("ZELKOR_FIRMWARE_DIR", std::nullopt);
    LogCapture log;
    // The reconnect delay below is 1 s on this provider's manual clock. Advancing the clock to 2 s
    // later in the test goes past that delay, so a time-out that the device's return had not
    // cancelled would show up as an error.
    auto executors = std::make_shared<ManualClockExecutors>();
    ManagerBench bench(
        true, 1s, false, [](const std::string&) {}, executors);
    auto device = EmulatedLegacyDevice::PlugInBootLoader(bench.bus, Legacy(DeviceType::Pelto4, 0x99, 1));
    bench.manager->Start();
    // The device counts as connected once, when it is back with its program; the boot loader stage
    // is not reported as a connection.
    ASSERT_TRUE(bench.events.WaitFor([&] { return bench.events.connected.size() == 1 && bench.events.scanDone; }));
    EXPECT_TRUE(log.WaitFor("Downloading firmware"));
    EXPECT_EQ(bench.manager->GetDevices().begin()->second->GetDeviceId(), (DeviceId{0x99, DeviceType::Pelto4}));
    // The device's return took the pending time-out away: once it is due, nothing is reported,
    // and the device stays.
    ASSERT_TRUE(executors->mClock.AdvanceTo(*executors->mGeneral, 2s));
    const auto events = bench.events.Copy();
    EXPECT_TRUE(events.errors.empty());
    EXPECT_EQ(events.connected.size(), 1u);
    EXPECT_TRUE(events.removed.empty());
    EXPECT_EQ(bench.manager->GetDevices().size(), 1u);
}

TEST(DevicesManager, DeviceThatDoesNotComeBackTimesOut)
{
    EnvGuard backend("ZELKOR_USB_BACKEND", "emulated");
    EnvGuard folder("ZELKOR_FIRMWARE_DIR", std::nullopt);
    ManagerBench bench(true, 200ms);
    EmulatedBootLoaderConfig config;
    const UsbId id = GetUsbIdTable().IdsOf(DeviceType::Pelto4).at(0);
    config.bootDevice.vendorId = id.vendorId;
    config.bootDevice.productId = id.productId;
    config.runningDevice.vendorId = 0xFFFF;  // comes back as nothing this system knows
    config.runningDevice.productId = 0xFFFF;
    auto loader = PlugEmulatedBootLoader(bench.bus, DeviceType::Pelto4, config);
    bench.manager->Start();
    // The device that returns has ids of no known type, so it does not end the wait for the one
    // that left. A single ReconnectTimedOut and no connection is the whole outcome.
    ASSERT_TRUE(bench.events.WaitFor([&] { return !bench.events.errors.empty() && bench.events.scanDone; }));
    EXPECT_EQ(bench.events.Copy().errors, (std::vector<ConnectionError>{ConnectionError::ReconnectTimedOut}));
    EXPECT_TRUE(bench.events.Copy().connected.empty());
}

// An instrument that always asks to be re-enumerated and never comes back.
class ReenumeratingKezFactory : public FakeKezFactory
{
public:
    ConnectionResult HandleUsbDeviceConnection(DependencyInjector, std::shared_ptr<UsbDevice>) override
    {
        return DeviceReenumerationExpected{};
    }
};

// The owner lets go of the manager (and of everything else, the executor's provider included)
// while the reconnect time-out reports. The manager must then die on the owner's thread: a
// manager destroyed on the executor's thread would join that thread from itself, which ends
// the process. The report waits (bounded) for the owner to let go, so the owner's release
// lands inside the run whenever the run still holds the manager.
TEST(DevicesManager, OwnerLettingGoDuringReconnectTimeoutDestroysOnItsOwnThread)
{
    EmulatedDeviceConfig kez;
    const UsbId id = GetUsbIdTable().IdsOf(DeviceType::Kez).at(0);
    kez.vendorId = id.vendorId;
    kez.productId = id.productId;
    // Which thread drops the last reference depends on timing, so the case is repeated with a new
    // bus and a new manager each round.
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        auto bus = std::make_shared<EmulatedUsbBus>();
        auto device = bus->Plug(kez);
        // The injector lives inside the lambda, so once it returns the test itself holds neither
        // the injector nor the executor provider, and resetting "manager" lets go of everything
        // together. The 1 ms delay makes the time-out due almost at once.
        auto manager = [&] {
            DependencyInjector injector;
            injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
            injector.Add(std::make_shared<ReenumeratingKezFactory>());
            LinuxUsbManagerOptions options;
            options.bus = bus;
            return std::make_shared<DevicesManager>(injector, true, 1ms, std::make_unique<LinuxUsbManager>(options),
                                                    [](const std::string&) {});
        }();

        std::mutex mutex;
        std::condition_variable changed;
        bool reporting = false;
        bool released = false;
        auto registration = manager->RegisterConnectionErrorCallback([&](ConnectionError) {
            std::unique_lock lock(mutex);
            reporting = true;
            changed.notify_all();
            // Waiting gives the mutex back, so the test can see "reporting" and later set
            // "released". The bound matters: the test sets "released" after its reset returns, and
            // if that reset has to wait for this report, the 50 ms are what ends the wait.
            changed.wait_for(lock, 50ms, [&] { return released; });
        });
        manager->Start();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return reporting; }));
        }
        // Done without holding the mutex, which the callback needs in order to return from its
        // wait.
        manager.reset();
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    }
}

// One connection held open until the manager's destructor asks the enumerator to stop: the
// destructor has then begun, and the connection ends by expecting its device back.
struct StopGate
{
    // Guards the three flags, which the connection thread and the thread destroying the manager
    // share.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool stopRequested = false;
    bool releasedByStop = false;

    // The connection's side: wait (bounded, so that a manager that never asks cannot hang the
    // test) for the stop request.
    void Hold()
    {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // True when the stop request ended the wait, false when the 10 s ran out. A request that
        // came before the wait began is not lost: the flag is tested first and the wait returns at
        // once.
        releasedByStop = changed.wait_for(lock, 10s, [&] { return stopRequested; });
    }
    void RequestStop()
    {
        std::lock_guard lock(mutex);
        stopRequested = true;
        changed.notify_all();
    }
    bool WaitUntilHeld()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return held; });
    }
    bool ReleasedByStop()
    {
        std::lock_guard lock(mutex);
        return releasedByStop;
    }
};

// Keeps the gate by reference, so the gate must outlive the factory; the test declares it before
// the injector that holds the factory.
class HeldReenumeratingKezFactory : public FakeKezFactory
{
public:
    explicit HeldReenumeratingKezFactory(StopGate& gate) : mGate(gate) {}
    ConnectionResult HandleUsbDeviceConnection(DependencyInjector, std::shared_ptr<UsbDevice>) override
    {
        mGate.Hold();
        return DeviceReenumerationExpected{};
    }

private:
    StopGate& mGate;
};

// The bus enumerator, telling the gate when the manager stops. Once stopped it asks for no
// pause between scans, so that the destructor's join returns as soon as the pass ends.
class StopSignallingEnumerator : public BaseUsbManager
{
public:
    StopSignallingEnumerator(std::shared_ptr<EmulatedUsbBus> bus, StopGate& gate)
        : mEnumerator(OnBus(std::move(bus))), mGate(gate)
    {
    }
    UsbUpdateResult Update() override { return mEnumerator.Update(); }
    bool ShouldPollAgainImmediately() override { return mStopped; }
    void RequestStop() override
    {
        // The gate opens last. The held connection goes on as soon as it opens, and by then
        // mStopped must be true, or the connection thread could still be told to pause between
        // scans and delay the join.
        mEnumerator.RequestStop();
        mStopped = true;
        mGate.RequestStop();
    }

private:
    // Static, because the constructor calls it to build mEnumerator, before the object is
    // complete.
    static LinuxUsbManagerOptions OnBus(std::shared_ptr<EmulatedUsbBus> bus)
    {
        LinuxUsbManagerOptions options;
        options.bus = std::move(bus);
        return options;
    }

    LinuxUsbManager mEnumerator;
    StopGate& mGate;
    // Set by the thread that stops the manager and read between scans on the connection thread,
    // hence atomic.
    std::atomic<bool> mStopped{false};
};

// The owner drops the manager while a connection is still being handled, and that connection
// then ends by expecting its device back. No reconnect time-out may outlive the manager: once
// due, it would run on the freed manager.
TEST(DevicesManager, ConnectionEndingWhileTheManagerIsDestroyedLeavesNoReconnectTask)
{
    auto bus = std::make_shared<EmulatedUsbBus>();
    EmulatedDeviceConfig kez;
    const UsbId id = GetUsbIdTable().IdsOf(DeviceType::Kez).at(0);
    kez.vendorId = id.vendorId;
    kez.productId = id.productId;
    auto device = bus->Plug(kez);
    // Held by the test, so the executor outlives the manager and would still run a time-out left
    // in its queue.
    const auto executors = std::make_shared<Graph::DefaultTaskExecutorProvider>();
    StopGate gate;
    DependencyInjector injector;
    injector.Add(executors);
    injector.Add(std::make_shared<HeldReenumeratingKezFactory>(gate));
    auto manager = std::make_shared<DevicesManager>(
        injector, true, 300ms, std::make_unique<StopSignallingEnumerator>(bus, gate), [](const std::string&) {});
    Events events;
    events.Watch(*manager);
    manager->Start();
    ASSERT_TRUE(gate.WaitUntilHeld());

    manager.reset();
    // Fails when the gate opened by its own time limit: the connection would then not have been
    // released by the destructor, and the check for errors would say nothing about this case.
    EXPECT_TRUE(gate.ReleasedByStop());
    // Every run still queued (a reconnect time-out left behind) is due within the delay.
    executors->GetTaskExecutor()->WaitForIdle();
    EXPECT_TRUE(events.Copy().errors.empty());
}

TEST(DevicesManager, InstrumentGoesThroughItsRegisteredFactory)
{
    ManagerBench bench;
    EmulatedDeviceConfig kez;
    const UsbId id = GetUsbIdTable().IdsOf(DeviceType::Kez).at(0);
    kez.vendorId = id.vendorId;
    kez.productId = id.productId;
    // Endpoint 0x01 is bulk out and 0x81 bulk in: the top bit of a USB endpoint address gives the
    // direction.
    kez.endpoints = {{0x01, UsbTransferType::Bulk, 1024}, {0x81, UsbTransferType::Bulk, 1024}};
    auto device = bench.bus->Plug(kez);
    bench.manager->Start();
    ASSERT_TRUE(bench.events.WaitFor([&] { return bench.events.connected.size() == 1; }));
    const DeviceInstanceId instance{bench.events.Copy().connected[0]};
    // Id 1 comes from FakeKezFactory and not from the emulated device, which shows that the
    // manager took the instrument the factory built.
    EXPECT_EQ(bench.manager->GetDevices().at(instance)->GetDeviceId(), (DeviceId{1, DeviceType::Kez}));
    EXPECT_THROW(bench.manager->GetDeviceSettings(instance), std::runtime_error);
}

TEST(DevicesManager, SameDeviceIdReplacesTheOldEntry)
{
    LogCapture log;
    ManagerBench bench;
    auto first = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto4, 0xAB, 1));
    bench.manager->Start();
    ASSERT_TRUE(bench.events.WaitFor([&] { return bench.events.connected.size() == 1; }));
    // Plugged into another port while the first is still on the bus, so the old entry goes because
    // of the equal id 0xAB and not because of an unplugging.
    auto second = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto4, 0xAB, 2));
    ASSERT_TRUE(bench.events.WaitFor([&] { return bench.events.connected.size() == 2; }));
    // Read without another wait, so the removal of 1000 must be reported no later than the
    // connection of 1001.
    EXPECT_EQ(bench.events.Copy().removed, (std::vector<uint64_t>{1000}));
    EXPECT_EQ(bench.events.Copy().connected[1], 1001u);
    EXPECT_TRUE(log.WaitFor("Device instance DeviceInstanceId(1000) being forcibly removed. A new device with the same "
                            "device id ab has connected"));
    EXPECT_EQ(bench.manager->GetDevices().size(), 1u);
}

TEST(DevicesManager, ForcedInitializationFailureRemovesLegacyDevices)
{
    EnvGuard fail("ZELKOR_FAIL_DEVICE_INIT", "");
    ManagerBench bench;
    auto device = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto, 0x1, 1));
    bench.manager->Start();
    // The device is announced before its initialisation is known to succeed: it is reported
    // connected as 1000, fails, and is removed with one error. Its number is spent, so the
    // simulated device added at the end gets 1001.
    ASSERT_TRUE(bench.events.WaitFor([&] { return bench.events.removed.size() == 1; }));
    EXPECT_EQ(bench.events.Copy().connected, (std::vector<uint64_t>{1000}));
    EXPECT_EQ(bench.events.Copy().errors, (std::vector<ConnectionError>{ConnectionError::OtherDeviceError}));
    EXPECT_TRUE(bench.manager->GetDevices().empty());
    // A simulated device is not initialised through that path.
    EXPECT_EQ(bench.manager->AddFakeDevice({2, DeviceType::Pelto}).value, 1001u);
}

TEST(DevicesManager, ConnectionErrorsAreReportedAndTheScanGoesOn)
{
    ManagerBench bench;
    EmulatedLegacyOptions mute = Legacy(DeviceType::Pelto4, 0x5, 1);
    // Five wrong ping answers are enough to make this device fail. The other device on the bus
    // answers properly and must still connect.
    mute.faults = {{.kind = LegacyFault::WrongPingAnswer, .times = 5}};
    auto silent = EmulatedLegacyDevice::Plug(bench.bus, mute);
    auto good = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto, 0x6, 2));
    bench.manager->Start();
    // Waits for both results together, so the test does not depend on which device is handled
    // first.
    ASSERT_TRUE(
        bench.events.WaitFor([&] { return bench.events.connected.size() == 1 && !bench.events.errors.empty(); }));
    EXPECT_EQ(bench.events.Copy().errors[0], ConnectionError::OtherDeviceError);
}

// A malformed board revision override is outside input: the two-FPGA device that reads it
// fails with a clear error, and the manager goes on with the other devices, those plugged
// later included.
TEST(DevicesManager, MalformedRevisionOverrideFailsThatDeviceAlone)
{
    EnvGuard backend("ZELKOR_USB_BACKEND", "emulated");
    EnvGuard folder("ZELKOR_FIRMWARE_DIR", std::nullopt);
    EnvGuard fail("ZELKOR_FAIL_DEVICE_INIT", std::nullopt);
    EnvGuard prototype("ZELKOR_ENABLE_PROTOTYPE", std::nullopt);
    struct Case
    {
        const char* value;
        ConnectionError error;
        // Null when the expected text is the one that "invalid" builds from the value itself.
        const char* says;
    };
    const auto invalid = [](const char* value) {
        return fmt::format("ZELKOR_REVISION_OVERRIDE: invalid version string. expected format X.Y.Z. got {}", value);
    };
    // The first seven values do not parse as X.Y.Z: letters, too few parts, parts too large for a
    // 32-bit number, a trailing dot. The last one, 300.0.0, parses and is refused as a revision,
    // hence its different error and text.
    const Case cases[] = {
        {"x.y", ConnectionError::OtherDeviceError, nullptr},
        {"abc", ConnectionError::OtherDeviceError, nullptr},
        {"4.1", ConnectionError::OtherDeviceError, nullptr},
        {"4.x.0", ConnectionError::OtherDeviceError, nullptr},
        {"99999999999.0.0", ConnectionError::OtherDeviceError, nullptr},
        {"5.0.99999999999", ConnectionError::OtherDeviceError, nullptr},
        {"5.0.0.", ConnectionError::OtherDeviceError, nullptr},
        {"300.0.0", ConnectionError::UnsupportedRevision, "Device hardware revision not supported: 300.0.0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // Declared before the bench and so destroyed after it; the variable has to hold while the
        // connection thread initialises devices.
        EnvGuard override("ZELKOR_REVISION_OVERRIDE", c.value);
        LogCapture log;
        ManagerBench bench;
        auto pelto8 = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto8, 0x88, 1));
        auto board = EmulatedTwoFpgaBoard::Attach(*pelto8);
        const std::array<uint8_t, 6> revision = {'R', 'E', 'V', 5, '.', 0};  // a healthy board
        pelto8->SetEeprom(32, revision);
        auto dovik = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto4, 0x44, 2));
        bench.manager->Start();
        // Expects both devices to be announced and one of them, the Pelto8, to be taken away
        // again. The look at "fatal" ends the wait early if the connection thread dies, where it
        // would otherwise run out its 60 s.
        ASSERT_TRUE(bench.events.WaitFor([&] {
            return !bench.events.fatal.empty() ||
                   (bench.events.scanDone && bench.events.removed.size() == 1 && bench.events.connected.size() == 2);
        }));
        ASSERT_EQ(bench.events.Copy().fatal, std::vector<std::string>{});
        // The connection thread goes on: a device plugged now is connected.
        auto later = EmulatedLegacyDevice::Plug(bench.bus, Legacy(DeviceType::Pelto4, 0x45, 3));
        ASSERT_TRUE(
            bench.events.WaitFor([&] { return !bench.events.fatal.empty() || bench.events.connected.size() == 3; }));
        const auto events = bench.events.Copy();
        EXPECT_TRUE(events.fatal.empty());
        // One error for three devices: the override is not held against either Pelto4, and both
        // are still there in "left".
        EXPECT_EQ(events.errors, std::vector<ConnectionError>{c.error});
        EXPECT_TRUE(
            log.WaitFor("Error during device initialization: " + (c.says ? std::string(c.says) : invalid(c.value))));
        std::vector<DeviceId> left;
        for (const auto& [id, device] : bench.manager->GetDevices())
            left.push_back(device->GetDeviceId());
        EXPECT_EQ(left, (std::vector<DeviceId>{{0x44, DeviceType::Pelto4}, {0x45, DeviceType::Pelto4}}));
    }
}

TEST(DevicesManager, ErrorEscapingTheConnectionThreadTakesTheFatalPath)
{
    EnvGuard backend("ZELKOR_USB_BACKEND", "emulated");
    std::mutex mutex;
    std::condition_variable changed;
    std::string fatal;
    // Neither the default executors nor a provider are given, so the injector lacks the task
    // executors that the boot loader path needs, and the error leaves the connection thread. The
    // variables the handler captures are declared before the bench and outlive it.
    ManagerBench bench(true, 300ms, false, [&](const std::string& message) {
        std::lock_guard lock(mutex);
        fatal = message;
        changed.notify_all();
    });
    auto device = EmulatedLegacyDevice::PlugInBootLoader(bench.bus, Legacy(DeviceType::Pelto4, 0x99, 1));
    bench.manager->Start();
    // Declared after the bench, so the mutex is unlocked before the bench's destructor joins the
    // connection thread, which may still need it in the handler.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !fatal.empty(); }));
    EXPECT_NE(fatal.find("Unable to obtain desired interface"), std::string::npos);
}

TEST(DevicesManagerDeathTest, FatalPathEndsTheProgramWithCodeOne)
{
    // The threadsafe style runs the child by starting the test program anew, which suits a
    // statement that starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EnvGuard backend("ZELKOR_USB_BACKEND", "emulated");
    // No fatal handler is passed, so the default one must end the process. The log is mirrored
    // because the expected text is looked for in the child's standard error. The sleep keeps the
    // child alive while the connection thread fails; a statement that ran to its end would fail
    // the test.
    EXPECT_EXIT(
        {
            MirrorLogToStderr();
            auto bus = std::make_shared<EmulatedUsbBus>();
            auto device = EmulatedLegacyDevice::PlugInBootLoader(bus, Legacy(DeviceType::Pelto4, 0x99, 1));
            LinuxUsbManagerOptions options;
            options.bus = bus;
            auto manager = std::make_shared<DevicesManager>(DependencyInjector{}, true, 300ms,
                                                            std::make_unique<LinuxUsbManager>(options));
            manager->Start();
            std::this_thread::sleep_for(30s);
        },
        ::testing::ExitedWithCode(1), "Unable to obtain desired interface");
}

TEST(DevicesManagerDeathTest, FakeDeviceContracts)
{
    ManagerBench bench(false);
    bench.manager->AddFakeDevice({7, DeviceType::Pelto4});
    // Adding a device that exists and removing one that does not both end the process, unlike
    // adding an Unknown type, which throws. Here the Pelto4 with id 7 exists and the one with id 8
    // does not.
    ZELKOR_EXPECT_DEATH(bench.manager->AddFakeDevice({7, DeviceType::Pelto4}),
                        "Can not add fake device, device_id already exists.");
    ZELKOR_EXPECT_DEATH(bench.manager->RemoveFakeDataDevice({8, DeviceType::Pelto4}), "Invalid device_id");
}

TEST(DevicesManagerProvider, CreatesOneManagerWithoutItself)
{
    DependencyInjector injector;
    injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    // Built before it is added, so the injector does not yet contain the provider when the
    // provider receives it.
    auto provider = std::make_shared<DevicesManagerProvider>(injector, false);
    injector.Add(provider);
    const auto manager = provider->GetDevicesManager();
    EXPECT_EQ(provider->GetDevicesManager(), manager);
    provider->Reset();
    // "manager" still holds the first object, so its address cannot be used again, and a different
    // pointer proves that Reset made the provider build a new one.
    EXPECT_NE(provider->GetDevicesManager(), manager);
}

}  // namespace
}  // namespace Zelkor::Testing
