// The device object with stub instruments: simulated devices, the instrument table, the
// connection history, time conversions, and USB devices on the emulated instrument with its
// scenarios.
#include "kez_device/protocol/KezErrors.h"
#include "kez_device/testing/KezDeviceTestSupport.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <unistd.h>

#include "zelkor_base/JsonText.h"
#include "zelkor_base/testing/TemporaryFolder.h"

namespace Zelkor::Testing {
namespace {

// Follows a simulated device from construction to ready. The state is checked before Initialize as
// well, since a freshly built device already reports why it is pending.
TEST(KezDeviceSimulated, ConstructsWithBuiltInCalibrationAndBecomesReady)
{
    Injected setup;
    // The type passed in is Unknown, yet the device reports Kez below: the constructor keeps the
    // caller's id, 7, and sets the type itself.
    auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{7, DeviceType::Unknown});
    EXPECT_TRUE(device->IsSimulated());
    EXPECT_EQ(device->GetDeviceId().type, DeviceType::Kez);
    EXPECT_EQ(device->GetDeviceId().id, 7u);
    EXPECT_EQ(device->GetMetadata()->serial.value, "FFAKE");
    EXPECT_EQ(CheckCalibrationProfile(setup.factory->mCalibration, 4), CalibrationCheck::Complete);
    // Read before Initialize, so this is the state that construction alone leaves behind.
    const auto status = device->GetStatus();
    ASSERT_TRUE(std::holds_alternative<KezStatePending>(status.status));
    EXPECT_EQ(std::get<KezStatePending>(status.status).kind, KezPendingKind::KezWaitingForWallPower);

    const auto slots = device->GetInstruments();
    ASSERT_TRUE(slots[0]);
    EXPECT_EQ(slots[0]->type, KezInstrumentType::Oscilloscope);
    // Id 0 is the scope in slot 0. An id carries its slot from bit 5 upwards, so slot 0 gives 0
    // and slot 1 gives 32.
    EXPECT_EQ(device->GetInstrument(0), setup.factory->mScope);

    device->Initialize();
    ASSERT_TRUE(WaitForState(*device, IsReady));
    EXPECT_EQ(setup.factory->mScope->mInitialized, 1);
    EXPECT_EQ(device->GraphTimeToTimestamp(device->GetOriginTime()), 0u);
    // A time before the origin has no timestamp. The result is an empty optional, because a
    // negative tick count cannot be held in the unsigned timestamp.
    EXPECT_FALSE(device->GraphTimeToTimestamp(device->GetOriginTime() + -0.001));
    // Truncation after a round trip through doubles may lose the last tick.
    EXPECT_NEAR(static_cast<double>(*device->GraphTimeToTimestamp(device->TimestampToGraphTime(1'000'000))), 1e6, 1.0);
}

// A calibration path that names no readable file fails the device, saying why: a folder is
// named as one (it opens and reads as nothing, which the JSON reader calls an empty document).
TEST(KezDeviceSimulated, ACalibrationPathThatIsNoFileSaysWhy)
{
    const TemporaryFolder folder{"kez-calibration-path"};
    // The temporary stream creates the file and closes it at the end of the statement, leaving
    // zero bytes on disk for the third case.
    std::ofstream(folder / "empty.json").flush();
    const struct
    {
        std::filesystem::path path;
        const char* why;
    } cases[] = {
        {folder.Path(), "it is a folder, not a file"},
        {folder / "missing.json", "No such file or directory"},
        {folder / "empty.json", "The document is empty"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        // Set before the device is built, because the constructor is what reads the path and
        // throws.
        ScopedEnvironment variable("ZELKOR_KEZ_CALIBRATION_PATH", c.path.string());
        Injected setup;
        try
        {
            std::make_shared<KezDevice>(setup.injector, DeviceId{7, DeviceType::Unknown});
            ADD_FAILURE() << "the device came up";
        }
        catch (const DeviceError& error)
        {
            const std::string said = error.message();
            // Searching backwards from position 0 can only match at 0, so this asks whether the
            // message starts with the text. The path must appear in it exactly as it was given.
            EXPECT_EQ(said.rfind("Failed to read calibration from " + c.path.string() + ": ", 0), 0u) << said;
            EXPECT_NE(said.find(c.why), std::string::npos) << said;
        }
    }
}

// Takes one fake instrument through adding, failing, resetting and removal, and checks that the
// callbacks reported each change once.
TEST(KezDeviceSimulated, FakeInstrumentsErrorsAndReset)
{
    Injected setup;
    auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
    std::vector<uint8_t> added, removed, errors;
    // Guards the three vectors, since the callbacks need not run on the test's own thread. The
    // final checks take it too.
    std::mutex mutex;
    auto a = device->RegisterInstrumentAddedCallback([&](uint8_t id) {
        std::lock_guard l(mutex);
        added.push_back(id);
    });
    auto r = device->RegisterInstrumentRemovedCallback([&](uint8_t id) {
        std::lock_guard l(mutex);
        removed.push_back(id);
    });
    auto e = device->RegisterInstrumentErrorCallback([&](uint8_t id) {
        std::lock_guard l(mutex);
        errors.push_back(id);
    });

    const uint8_t id = device->AddFakeInstrument(1, KezInstrumentType::DiffDigitalProbe);
    // The new id is the slot number shifted up by five bits: slot 1 gives 32.
    EXPECT_EQ(id, 1 << 5);
    const auto instrument = std::dynamic_pointer_cast<StubInstrument>(device->GetInstrument(id));
    ASSERT_TRUE(instrument);
    EXPECT_EQ(instrument->GetType(), KezInstrumentType::DiffDigitalProbe);
    EXPECT_THROW(device->AddFakeInstrument(1, KezInstrumentType::DigitalProbe), std::runtime_error);  // occupied

    // Only the first error counts. The second neither replaces it nor reaches the handler or the
    // error callback, which is why one handled error and one id are expected further down.
    instrument->SetError({5, "first"});
    instrument->SetError({6, "second"});
    EXPECT_EQ(instrument->GetError(), (KezInstrumentError{5, "first"}));
    EXPECT_EQ(instrument->mHandledErrors, 1);
    // The poll is queued behind the error event, so once its future is ready the instrument table
    // already shows the error. Without this wait the next check would race with the event.
    device->RequestInstrumentPoll().get();  // the error event was posted before this
    EXPECT_EQ(device->GetInstruments()[1]->error, (KezInstrumentError{5, "first"}));

    device->ResetToDefault();
    EXPECT_EQ(instrument->mResets, 1);
    EXPECT_EQ(setup.factory->mScope->mResets, 1);

    device->RemoveFakeInstrument(id);
    EXPECT_FALSE(device->GetInstrument(id));
    // Removing the same id twice must throw. The try block is used instead of EXPECT_THROW so that
    // the message can be compared as well.
    try
    {
        device->RemoveFakeInstrument(id);
        FAIL();
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Tried to remove instrument that does not exist");
    }
    std::lock_guard l(mutex);
    EXPECT_EQ(added, std::vector<uint8_t>{id});
    EXPECT_EQ(removed, std::vector<uint8_t>{id});
    EXPECT_EQ(errors, std::vector<uint8_t>{id});
}

// While data keeps arriving the queue may never drain: the instruments still publish every
// 256 packets, not once at the end of a drain that might never come.
TEST(KezDeviceSimulated, ALongDrainPublishesEvery256Packets)
{
    Injected setup;
    auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
    const uint8_t id = device->AddFakeInstrument(1, KezInstrumentType::DigitalProbe);
    const auto instrument = std::dynamic_pointer_cast<StubInstrument>(device->GetInstrument(id));
    ASSERT_TRUE(instrument);

    // 600 digital packets of 8 bytes (header and one payload word) in one buffer.
    constexpr int kPackets = 600;
    // The trailing parentheses zero the array, so the header bytes that the loop leaves alone, and
    // the payload, are 0. The size is 8 * 600 = 4800 bytes.
    UsbDevice::Buffer buffer{std::shared_ptr<uint8_t[]>(new uint8_t[8 * kPackets]()), 8 * kPackets};
    for (int i = 0; i < kPackets; ++i)
    {
        buffer.data[8 * i] = id;
        buffer.data[8 * i + 1] = 1;  // digital
        buffer.data[8 * i + 2] = 8;  // length, low byte
    }
    // The buffer is only handed over here. Its packets are worked through by the ProcessStreamData
    // call below, so the order of the two calls matters.
    device->HandleBulkData(std::move(buffer));
    // A simulated device has no stream task: this thread runs its work.
    auto task = setup.injector.GetInterface<Graph::TaskExecutorProvider>()->GetTaskExecutor()->CreateRepeatingTask(
        [](Tasks::TaskHandle&) {}, "Task (test)", 0, 0);
    // The task has an empty body and serves only as the handle that ProcessStreamData asks for.
    device->ProcessStreamData(task);
    task.Cancel();

    std::lock_guard lock(instrument->mFlushMutex);
    // The 600 packets publish after 256 and after 512. The remaining 88 are published when the
    // queue is empty, at 600.
    EXPECT_EQ(instrument->mFlushedAt, (std::vector<int>{256, 512, 600}));
}

// Once a device has failed, WithInterface throws without running the work it was given, and adding
// an instrument has no effect.
TEST(KezDeviceSimulated, ErrorStateRefusesInterfaceWorkAndAddsNothing)
{
    Injected setup;
    auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
    // A failed exchange reaches the error state through the mailbox.
    EXPECT_THROW(device->WithInterface([](KezDeviceInterface&) -> int { throw DeviceError("broken"); }), DeviceError);
    // The exception reaches the caller at once, but the change of state is a mailbox event.
    // Waiting for a poll queued after it makes the checks below reliable.
    device->RequestInstrumentPoll().get();
    ASSERT_TRUE(IsError(device->GetState()));
    EXPECT_EQ(std::get<KezErrorState::KezStateError>(device->GetStatus().status).tag, KezStateErrorKind::DeviceError);
    // The failure is passed on to the instruments too: the scope now carries an error of its own.
    EXPECT_EQ(setup.factory->mScope->GetError()->code, KezInstrumentError::kDeviceFailed);
    try
    {
        device->WithInterface([](KezDeviceInterface&) { return 0; });
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(), "Cannot use interface, KezDevice is in error state.");
    }
    // Here a refusal is the return value 0, not an exception as for an occupied slot. Since 0 is
    // also the scope's id, the table is checked to show that slot 2 stayed empty.
    EXPECT_EQ(device->AddFakeInstrument(2, KezInstrumentType::DigitalProbe), 0);
    EXPECT_FALSE(device->GetInstruments()[2]);
}

// A part number is decimal, or hexadecimal after "0x": a leading zero is no octal prefix.
TEST(KezDeviceSimulated, PodPartNumberOverrideIsReadAtConstruction)
{
    struct Case
    {
        const char* text;
        bool accepted;
    };
    // The two hexadecimal rows are the decimal numbers again: 0x5E9AC46 is 99200070 and 0X5e9ac3b
    // is 99200059. Blanks, signs, trailing letters and a bare prefix are refused. 99200083 is well
    // formed but still not accepted. The last row is 2 to the power 64, which would wrap to 0 in a
    // 64-bit integer if overflow went unnoticed.
    const Case cases[] = {
        {"99200070", true},
        {"099200070", true},
        {"0099200059", true},
        {"0x5E9AC46", true},
        {"0X5e9ac3b", true},
        {"", false},
        {"99200070x", false},
        {" 99200070", false},
        {"+99200070", false},
        {"0o99200070", false},
        {"99200083", false},
        {"0x", false},
        {"018446744073709551616", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        ScopedEnvironment pod("ZELKOR_KEZ_POD_PN_OVERRIDE", std::string(c.text));
        Injected setup;
        try
        {
            auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
            // Reached only if the constructor did not throw, so a bad text that gets through fails
            // here, and a good one that is refused fails in the handler.
            EXPECT_TRUE(c.accepted);
        }
        catch (const DeviceError& error)
        {
            EXPECT_FALSE(c.accepted);
            // The message repeats the text as it was set, not the number parsed from it.
            EXPECT_EQ(std::string(error.message()), std::string("Invalid pod part number override: ") + c.text);
        }
    }
}

TEST(KezConnectionHistory, ResetLoopAndRecentOverheat)
{
    // The history belongs to the process and not to a device, so records left by earlier tests
    // must go first.
    KezDevice::ResetConnectionHistory();
    // Taken once and used for both the records and the checks, so that the ages are exact and the
    // 300 s boundary below can be tested to the millisecond.
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; ++i)
        RecordKezDisconnection("A", {now - 50s, std::nullopt});
    EXPECT_EQ(CheckKezConnectionHistory("A", now), KezRejectionReason::None);
    // This is the tenth disconnection within the last minute. Nine were still accepted, ten count
    // as a reset loop, and only for the serial they were recorded under.
    RecordKezDisconnection("A", {now - 1s, std::nullopt});
    EXPECT_EQ(CheckKezConnectionHistory("A", now), KezRejectionReason::ResetLoop);
    EXPECT_EQ(CheckKezConnectionHistory("B", now), KezRejectionReason::None);

    // The second time decides here, not the disconnection 400 s ago. At exactly 300 s the device
    // is accepted again; at 299.999 s it is still refused.
    RecordKezDisconnection("C", {now - 400s, now - 300s});
    EXPECT_EQ(CheckKezConnectionHistory("C", now), KezRejectionReason::None);
    RecordKezDisconnection("D", {now - 400s, now - 299'999ms});
    EXPECT_EQ(CheckKezConnectionHistory("D", now), KezRejectionReason::RecentOverheat);
    KezDevice::ResetConnectionHistory();
    EXPECT_EQ(CheckKezConnectionHistory("A", now), KezRejectionReason::None);
}

// Covers the whole path on the emulated instrument: the boot loader, the re-enumeration, the
// bring-up, the instrument poll, and a second connection to firmware that is already running.
TEST_F(KezDeviceUsb, FromBootLoaderToReadyWithTheCableInstrument)
{
    EmulatedKezFixture bench(HostCableIds());
    std::shared_ptr<UsbDevice> usb(bench.Open().release());
    // The boot loader shows no endpoints. The handler therefore returns no device but the notice
    // that the instrument will come back under a new enumeration.
    EXPECT_TRUE(usb->GetEndpoints().empty());
    EXPECT_TRUE(std::holds_alternative<DeviceReenumerationExpected>(
        HandleUsbDeviceConnectionForKezDevice(mSetup.injector, usb)));
    // Lets go of the boot loader's connection before the device is connected anew.
    usb.reset();

    auto device = Connect(bench);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->IsSimulated());
    // Unlike a simulated device, which keeps the id it was given, a USB device takes its id from
    // the board id in its main record.
    EXPECT_EQ(device->GetDeviceId().id, bench.Kez()->Options().mainRecord.boardId);
    EXPECT_EQ(device->GetMetadata()->serial.value, "ZK001");
    const auto start = std::chrono::steady_clock::now();
    device->Initialize();
    // Waiting for a settled state instead of a ready one lets the next line print what the device
    // ended in if the bring-up failed.
    ASSERT_TRUE(WaitForState(*device, IsSettled));
    ASSERT_TRUE(IsReady(device->GetState())) << ToString(device->GetState());
    std::cout << "connection to ready: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms wall\n";
    device->RequestInstrumentPoll().get();  // after the poll that the initialisation posted
    const auto slots = device->GetInstruments();
    ASSERT_TRUE(slots[1]);  // the probe on port 0
    EXPECT_EQ(slots[1]->type, KezInstrumentType::DigitalProbe);
    EXPECT_EQ(slots[1]->id >> 5, 1);

    // The same poll again changes nothing.
    std::vector<uint8_t> added;
    // Registered after the probe was found, so the list stays empty unless a later poll adds an
    // instrument again.
    auto a = device->RegisterInstrumentAddedCallback([&](uint8_t id) { added.push_back(id); });
    device->RequestInstrumentPoll().get();
    EXPECT_TRUE(added.empty());

    // A second connection to the brought-up firmware resets it.
    device.reset();
    std::shared_ptr<UsbDevice> again(bench.Open().release());
    EXPECT_TRUE(std::holds_alternative<DeviceReenumerationExpected>(
        HandleUsbDeviceConnectionForKezDevice(mSetup.injector, again)));
}

// A plug count cut to one byte would turn 260 into 4. Compared with the full count it would never
// match, and each poll could take the cable for a newly plugged one.
TEST_F(KezDeviceUsb, PlugCountsBeyond255DoNotReAddTheCable)
{
    EmulatedKezFixture bench(HostCableIds());
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    device->Initialize();
    ASSERT_TRUE(WaitForState(*device, IsReady));
    // Plug the cable on port 0 until its firmware count passes 256.
    for (int i = 0; i < 260; ++i)
    {
        bench.Kez()->SetCable(0, std::nullopt);
        bench.Kez()->SetCable(0, HostCableIds().cables[0]);
    }
    // This poll takes in the plugging above and may rightly add the cable. The callback is
    // registered only afterwards, so the two polls that follow must stay silent.
    device->RequestInstrumentPoll().get();
    std::atomic<int> added{0};
    auto a = device->RegisterInstrumentAddedCallback([&](uint8_t) { ++added; });
    device->RequestInstrumentPoll().get();
    device->RequestInstrumentPoll().get();
    EXPECT_EQ(added, 0);
}

// Pairs a scenario name with the check to run on a bench that was built with it.
struct ScenarioCase
{
    const char* scenario;
    std::function<void(KezDeviceUsb& test, EmulatedKezFixture& bench)> check;
};

TEST_F(KezDeviceUsb, ScenariosEndInTheirStates)
{
    const auto stateMessage = [](const std::shared_ptr<KezDevice>& d) { return ToString(d->GetState()); };
    // ASSERT and FAIL return only from the lambda they stand in, so a failing case ends early
    // while the loop goes on to the next.
    const std::vector<ScenarioCase> cases = {
        {"firmware-1.0.53",
         [&](KezDeviceUsb& t, auto& bench) {
             auto device = t.Connect(bench);
             ASSERT_TRUE(device);
             // Initialize is not called: the outdated firmware is noticed while connecting, and
             // the device is returned in a pending state instead of being refused.
             const auto status = device->GetStatus();
             ASSERT_TRUE(std::holds_alternative<KezStatePending>(status.status));
             const auto& pending = std::get<KezStatePending>(status.status);
             EXPECT_EQ(pending.kind, KezPendingKind::KezFirmwareUpdateRequired);
             // Index 2 holds the last part of the scenario's version 1.0.53, and index 5 holds 54,
             // one higher.
             EXPECT_EQ(pending.payload[2], 53);
             EXPECT_EQ(pending.payload[5], 54);
             EXPECT_NE(stateMessage(device).find("Firmware update required"), std::string::npos);
         }},
        {"unity-calibration",
         [&](KezDeviceUsb& t, auto& bench) {
             try
             {
                 t.Connect(bench);
                 FAIL();
             }
             catch (const DeviceError& error)
             {
                 EXPECT_STREQ(error.message(), "Scope calibration is missing constants for one or more AFE settings");
             }
             // The same bench that was just refused is accepted once the variable is set. It is
             // declared inside the lambda so that it does not reach the other cases.
             ScopedEnvironment allow("ZELKOR_KEZ_ALLOW_UNITY_CALIBRATION", std::string("1"));
             EXPECT_TRUE(t.Connect(bench));
         }},
        {"bad-metadata-crc", [&](KezDeviceUsb& t, auto& bench) { EXPECT_THROW(t.Connect(bench), MetadataError); }},
        {"bad-part-number",
         [&](KezDeviceUsb& t, auto& bench) { EXPECT_THROW(t.Connect(bench), DeviceRevisionUnsupportedError); }},
        {"jesd-failure",
         [&](KezDeviceUsb& t, auto& bench) {
             auto device = t.Connect(bench);
             ASSERT_TRUE(device);
             // The connection itself succeeds in this scenario; the fault shows only during the
             // bring-up.
             device->Initialize();
             ASSERT_TRUE(WaitForState(*device, IsError));
             EXPECT_TRUE(std::holds_alternative<KezErrorState::KezStateError>(device->GetStatus().status));
         }},
        {"ddr-failure",
         [&](KezDeviceUsb& t, auto& bench) {
             auto device = t.Connect(bench);
             ASSERT_TRUE(device);
             device->Initialize();
             ASSERT_TRUE(WaitForState(*device, IsError));
         }},
    };
    for (const ScenarioCase& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        // Disconnections from one case would otherwise count towards the reset loop limit in the
        // next.
        KezDevice::ResetConnectionHistory();
        EmulatedKezOptions options;
        ApplyEmulatedKezScenario(options, c.scenario);
        EmulatedKezFixture bench(options);
        c.check(*this, bench);
    }
}

// On the steady clock a bring-up whose JESD link never locks retries for some twenty seconds.
// Its state names the step and the attempt that failed; closing the device while it retries
// stops it between attempts rather than after the last (the bound only a wait for the
// remaining attempts breaks).
TEST_F(KezDeviceUsb, ClosingDuringAFailingJesdResetStopsItsRetries)
{
    // A separate injector brings in the default task executor, while the stub factory is shared
    // with the fixture's own setup.
    DependencyInjector steady;
    steady.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    steady.Add(mSetup.factory);
    EmulatedKezOptions options = HostCableIds();
    ApplyEmulatedKezScenario(options, "jesd-failure");
    EmulatedKezFixture bench(options);
    auto device = Connect(bench, steady);
    ASSERT_TRUE(device);
    device->Initialize();
    // Gives the progress message while the device initialises and the state as text otherwise, so
    // a failed assertion shows where the device went instead.
    const auto message = [&] {
        const DeviceState state = device->GetState();
        const auto* initializing = std::get_if<DSInitializing>(&state);
        return initializing ? initializing->msg.value_or("") : ToString(state);
    };
    // Ends just before the attempt number, so that whichever attempt is running when the state is
    // read will match.
    const std::string failing = "Resetting JESD Transceivers: Failed to reset JESD trasceivers (attempt ";
    // The error state also ends the wait, so a device that gives up early fails at the next line
    // instead of using up the 60 s.
    ASSERT_TRUE(WaitUntil([&] { return message().starts_with(failing) || IsError(device->GetState()); }, 60s));
    ASSERT_TRUE(message().starts_with(failing)) << message();
    EXPECT_NE(message().find(" of 11), JESD status: synced="), std::string::npos) << message();

    // Closing blocks, so it runs on a thread of its own where it can be timed. The pointer is
    // moved into the lambda, which leaves device empty here; message reads through it and must not
    // be called after this.
    auto closing = std::async(std::launch::async, [owned = std::move(device)]() mutable { owned.reset(); });
    // Ten seconds is about half of what the full set of retries takes, so a close that sat through
    // the remaining ones would miss it.
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready) << "closing waited for the remaining attempts";
}

TEST_F(KezDeviceUsb, PodPartNumberOverrideReplacesTheBoardsOne)
{
    ScopedEnvironment pod("ZELKOR_KEZ_POD_PN_OVERRIDE", std::string("099200059"));
    EmulatedKezFixture bench(HostCableIds());
    // Makes sure the board's own number differs; otherwise the checks below would pass without the
    // override.
    ASSERT_NE(bench.Kez()->Options().mainRecord.podPartNumber, 99200059u);
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetMetadata()->podPartNumber, KezPodPartNumber::KezPod_2ch_100Mhz_9b_100Ms);
    // The channel count follows the overriding part number too, not just the metadata field.
    EXPECT_EQ(device->GetDeviceConstants()->mAnalogChannelCount, 2);
}

TEST_F(KezDeviceUsb, CalibrationFileReplacesTheStoredOne)
{
    // The process id in the name keeps test runs that happen at the same time from sharing the
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kez_device_test_calibration_" + std::to_string(::getpid()) + ".json");
    {
        rapidjson::StringBuffer buffer;
        WriteJsonText(DefaultCalibrationProfile(), buffer);
        std::ofstream file(path, std::ios::binary);
        // The text is preceded by the three bytes of a UTF-8 byte order mark, which the
        // calibration reader has to skip. The enclosing block closes the file before the device
        // reads it.
        file << "\xEF\xBB\xBF" << buffer.GetString();
    }
    ScopedEnvironment variable("ZELKOR_KEZ_CALIBRATION_PATH", path.string());
    EmulatedKezFixture bench;
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    // Equality also requires that the constants survive being written as JSON text and read back.
    EXPECT_EQ(device->GetCalibration(), DefaultCalibrationProfile());
    std::filesystem::remove(path);
}

TEST_F(KezDeviceUsb, UnusableCalibrationConstantOnTheBoardRefusesTheConnection)
{
    EmulatedKezOptions options;
    // The constants lie in one flat array with 66 configurations per channel, so index 66 + 5 = 71
    // is channel 1, configuration 5, as the expected message says.
    options.afeRecord.calibration[66 + 5].scale = std::numeric_limits<double>::quiet_NaN();
    EmulatedKezFixture bench(options);
    try
    {
        Connect(bench);
        FAIL();
    }
    catch (const DeviceError& error)
    {
        EXPECT_STREQ(error.message(),
                     "Invalid calibration constant in AFE metadata: channel 1, configuration 5, scale is nan");
    }
}

}  // namespace
}  // namespace Zelkor::Testing

namespace Zelkor::Testing {
namespace {

TEST_F(KezDeviceUsb, StreamRunsAndSurvivesUnplugMidStream)
{
    EmulatedKezOptions options = HostCableIds();
    ApplyEmulatedKezScenario(options, "removal-mid-stream");
    EmulatedKezFixture bench(options);
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    // Atomic because the packet callback may count on another thread while this one reads.
    std::atomic<uint64_t> packets{0};
    auto handle = device->RegisterStreamPacketCallback([&](uint8_t, KezDataHeader, SharedSpanList) { ++packets; });
    device->Initialize();
    ASSERT_TRUE(WaitForState(*device, IsReady));
    // The unplug ends the bulk stream with an error; the device fails once, the process lives.
    bench.Kez()->Unplug();
    // The failure arrives some time after the unplug, so the state is waited for and not read
    // straight away.
    EXPECT_TRUE(WaitForState(*device, IsError)) << ToString(device->GetState());
    // The figures can still be read after the stream has failed. They are printed and not checked,
    // because how many packets got through depends on timing.
    const auto statistics = device->GetStreamStatistics();
    std::cout << "stream: " << statistics.packets << " packets, " << statistics.gpifTimeouts << " GPIF time-outs, "
              << packets.load() << " delivered\n";
    // Locals are destroyed in reverse order, so without this line the callback's handle and the
    // counter it writes to would go before the device does.
    device.reset();
}

}  // namespace
}  // namespace Zelkor::Testing

namespace Zelkor::Testing {
namespace {

// Weak wall power must delay the bring-up, not fail it: the device has to end up ready without a
// second call to Initialize.
TEST_F(KezDeviceUsb, WeakWallPowerWaitsThenInitialises)
{
    EmulatedKezOptions options = HostCableIds();
    ApplyEmulatedKezScenario(options, "weak-wall-power");
    EmulatedKezFixture bench(options);
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    device->Initialize();
    ASSERT_TRUE(WaitForState(*device, IsSettled));
    EXPECT_TRUE(IsReady(device->GetState())) << ToString(device->GetState());
}

// An error reply to a single request must end in the error state with a message that names the
// failed step, leaving the process running.
TEST_F(KezDeviceUsb, FailedLowPowerRequestEndsInErrorNotExit)
{
    EmulatedKezOptions options = HostCableIds();
    ApplyEmulatedKezScenario(options, "error-reply=233");
    EmulatedKezFixture bench(options);
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    device->Initialize();
    ASSERT_TRUE(WaitForState(*device, IsError));
    // Had the device ended in another state, std::get would throw and the test would fail here
    // instead of comparing a wrong message.
    EXPECT_EQ(std::get<DSError>(device->GetState()).message, "Failed to disable USB LPM");
    EXPECT_EQ(std::get<KezErrorState::KezStateError>(device->GetStatus().status).tag, KezStateErrorKind::DeviceError);
}

}  // namespace
}  // namespace Zelkor::Testing
