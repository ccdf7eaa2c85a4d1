// Firmware events (wall power, smart-cable plugs, unhandled kinds), instrument error events,
// fake instruments and the firmware update, against the emulated instrument.
#include "kez_device/KezFirmwareUpdate.h"
#include "kez_device/emulated/EmulatedKezScenarios.h"

#include "kez_device/testing/FirmwareTestSupport.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/Analytics.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Zelkor::Testing {
namespace {

bool DeviceIsReady(const KezDevice& device) { return std::holds_alternative<DSReady>(device.GetState()); }
bool DeviceIsError(const KezDevice& device) { return std::holds_alternative<DSError>(device.GetState()); }
// The state is copied into a local because std::get_if needs an object to point into and the
// message is read through that pointer. A device without an error gives "(no error)", so callers
// can stream the result into an assertion without checking first.
std::string ErrorMessage(const KezDevice& device)
{
    const DeviceState state = device.GetState();
    const auto* error = std::get_if<DSError>(&state);
    return error ? error->message : std::string("(no error)");
}
// Copies the pending record out before the local status goes away. The result is empty when the
// status holds another alternative, such as ready or error. Tests that write
// PendingOf(*device)->kind directly therefore need a device that is known to be pending; where
// that is in doubt, the optional is checked first.
std::optional<KezStatePending> PendingOf(const KezDevice& device)
{
    const auto status = device.GetStatus().status;
    if (const auto* pending = std::get_if<KezStatePending>(&status))
        return *pending;
    return std::nullopt;
}

// Builds an event of type 0 with an empty payload and buffer. The default thread of 2 is what puts
// "[fw_thread 2]" at the front of the log lines expected below, so changing it breaks those
// comparisons.
FirmwareInterruptMessage Event(int16_t kind, uint32_t parameter, uint8_t thread = 2)
{
    return FirmwareInterruptMessage{0, thread, kind, parameter, {}, {}};
}

// Reads the interrupt endpoint the way the device's interrupt stream does and hands every
// event (not the log lines) to the device's mailbox. When the device already runs its own
// interrupt stream, the endpoint refuses a second one and this stays idle.
class InterruptForwarder
{
public:
    // The stream callback keeps a reference to the device, so a forwarder must be destroyed before
    // the device it feeds. Declaring it after the device in the same scope does that. Without an
    // endpoint 0x81 (endpoint 1, direction IN) no stream is started.
    InterruptForwarder(std::shared_ptr<UsbDevice> usb, KezDevice& device) : mUsb(std::move(usb))
    {
        std::optional<UsbEndpoint> endpoint;
        for (const auto& e : mUsb->GetEndpoints())
            if (e.GetAddress() == 0x81)
                endpoint = e;
        if (!endpoint)
            return;
        UsbDevice::ReadStreamOptions options;
        options.transferSize = 512;
        options.onData = [&device](UsbDevice::Buffer buffer) {
            // The event header takes 8 bytes: type, thread, a 16-bit kind and a 32-bit parameter.
            // A shorter buffer is dropped, because the copies below would read past its end.
            if (buffer.size < 8)
                return;
            // memcpy avoids unaligned reads and takes the fields in the host's byte order. On a
            // little-endian host the bytes 00 02 03 00 02 00 00 00 give type 0, thread 2, kind 3
            // and parameter 2.
            const uint8_t* p = buffer.data.get();
            int16_t kind = 0;
            uint32_t parameter = 0;
            std::memcpy(&kind, p + 2, 2);
            std::memcpy(&parameter, p + 4, 4);
            if (kind != KezFirmwareEventKind::kLogLine)
                device.PostFirmwareEvent(FirmwareInterruptMessage{p[0], p[1], kind, parameter, {}, {}});
        };
        options.onError = [](ReadStreamError) {};
        try
        {
            mStream = mUsb->StartReadStream(*endpoint, std::move(options));
            // Set only after the start has returned without throwing. The destructor goes by this
            // flag and not by the stream number, whose initial 0 says nothing about whether a
            // stream exists.
            mStarted = true;
        }
        catch (const DeviceError&)
        {
        }
    }
    ~InterruptForwarder()
    {
        if (mStarted)
            mUsb->StopBulkReadStream(mStream, true);
    }

private:
    std::shared_ptr<UsbDevice> mUsb;
    uint64_t mStream = 0;
    bool mStarted = false;
};

// --- the pure pieces ------------------------------------------------------------------------------

TEST(KezFirmwareEvents, WallPowerParameterLooksAtBits11To8Only)
{
    struct Case
    {
        uint32_t parameter;
        std::optional<KezWallPowerCondition> condition;
        uint32_t count;
    };
    // The condition comes from bits 11 to 8 and the count from bits 7 to 0. 0x1705 gives condition
    // 7 and count 5, the same condition as 0x0703 although bit 12 is set. 0x05FF shows that the
    // count uses the whole low byte, and 0x0905 that an unknown condition still has a count.
    const Case cases[] = {
        {0x0703, KezWallPowerCondition::ContractEstablished, 3},
        {0x1705, KezWallPowerCondition::ContractEstablished, 5},
        {0x0400, KezWallPowerCondition::Unplugged, 0},
        {0x05FF, KezWallPowerCondition::PluggedBeforeContract, 255},
        {0x0601, KezWallPowerCondition::PluggedInsufficient, 1},
        {0x0802, KezWallPowerCondition::VoltageDetected, 2},
        {0x0905, std::nullopt, 5},
        {0x0000, std::nullopt, 0},
    };
    for (const Case& c : cases)
    {
        // The trace prints the parameter in decimal: a failure of 0x0703 is reported under 1795.
        SCOPED_TRACE(c.parameter);
        EXPECT_EQ(WallPowerConditionOf(c.parameter), c.condition);
        EXPECT_EQ(WallPowerEventCount(c.parameter), c.count);
    }
}

// The filter measures from the last value it passed, not from the last one it was offered. The
// step for page 28 shows the difference: 0.1238 is 0.0102 beyond the passed 0.1136 and goes
// through, but it is only 0.00935 beyond the refused 0.11445 and would be held back if refused
// values moved the mark.
TEST(KezFirmwareUpdateProgress, PassesOnlyStepsAboveOneHundredth)
{
    // The flash write's own sequence for an image of 1000 pages, then small steps.
    const std::pair<double, bool> steps[] = {
        {0.01, false},  // 0.01 - 0 is not greater than 0.01
        {0.05, true},
        {0.1, true},
        {0.1 + 0.85 * 16 / 1000, true},   // 0.0136 beyond 0.1
        {0.1 + 0.85 * 17 / 1000, false},  // 0.00085 beyond the last passed
        {0.1 + 0.85 * 28 / 1000, true},   // 0.0102 beyond it
        {1.0, true},
    };
    KezFirmwareUpdateProgress filter;
    for (const auto& [progress, passes] : steps)
    {
        SCOPED_TRACE(progress);
        EXPECT_EQ(filter.Pass(progress), passes);
    }
    EXPECT_EQ(filter.Last(), 1.0);
    // 0.375 is 3/8 and has an exact binary form, so the round trip through the payload can be
    // compared with plain equality.
    EXPECT_EQ(FirmwareUpdateProgressOf(FirmwareUpdateProgressPayload(0.375)), 0.375);
}

// --- firmware events on a device that waits for wall power ----------------------------------------

class KezFirmwareEventsUsb : public ::testing::Test
{
protected:
    // The connection history belongs to the class, not to one device, so it outlives the devices
    // of a test. Clearing it keeps what an earlier test left there from influencing the first
    // connection of the next one.
    void SetUp() override { KezDevice::ResetConnectionHistory(); }

    // Removes the variable for the length of each test, so that a value set in the developer's
    // shell cannot suppress the wall power event. It is declared before mSetup and so is in force
    // before the injected services are built.
    ScopedEnvironment mIgnore{"ZELKOR_KEZ_IGNORE_WALL_POWER_INTERRUPT", std::nullopt};
    Injected mSetup;
};

// All cases run on one device, so their order matters: the insufficient-power case is the one that
// turns payload[0] to 1, and it stands last so that the cases before it can expect 0. The unknown
// condition logs the whole parameter in decimal, 0x0905 being 2309, next to its count of 5.
TEST_F(KezFirmwareEventsUsb, WallPowerEventsLogAndChangeOnlyWhatTheirConditionSays)
{
    EmulatedKezFixture bench(WithHostCableIds());
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    ASSERT_EQ(PendingOf(*device)->kind, KezPendingKind::KezWaitingForWallPower);
    EXPECT_EQ(PendingOf(*device)->payload[0], 0);

    struct Case
    {
        FirmwareInterruptMessage event;
        const char* line;
        uint8_t payloadAfter;
    };
    const Case cases[] = {
        {Event(1, 0x0402), "[fw_thread 2] Wall power: unplugged. Event count 2", 0},
        {Event(1, 0x0503), "[fw_thread 2] Wall power: plugged, before PD contract. Event count 3", 0},
        {Event(1, 0x0804), "[fw_thread 2] Wall power: voltage detected. Event count 4", 0},
        {Event(1, 0x0905), "[fw_thread 2] Wall power: Unknown parameter: 2309. Event count 5", 0},
        {Event(9, 0x0001), "[fw_thread 2] Received unhandled event 9", 0},
        {Event(1, 0x0601), "[fw_thread 2] Wall power: plugged, but PD power is insufficient. Event count 1", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        LogCapture log;
        // get() waits until the event has been handled, so the log and the state read below
        // already show its effect and no polling is needed.
        device->PostFirmwareEvent(c.event).get();
        EXPECT_EQ(log.Count(c.line), 1u);
        const auto pending = PendingOf(*device);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->kind, KezPendingKind::KezWaitingForWallPower);
        EXPECT_EQ(pending->payload[0], c.payloadAfter);
        const DeviceState state = device->GetState();
        const auto* initializing = std::get_if<DSInitializing>(&state);
        ASSERT_TRUE(initializing);
        EXPECT_EQ(initializing->progress, 0);
    }
    // Power insufficient: the state carries no message any more.
    EXPECT_FALSE(std::get<DSInitializing>(device->GetState()).msg);
}

// Uses two devices on two benches. The first sees the event with the variable set and has to stay
// pending; the inner block then ends, and with it the override, before the second device connects
// and is expected to initialise.
TEST_F(KezFirmwareEventsUsb, ContractEstablishedStartsTheInitialisationUnlessIgnored)
{
    {
        ScopedEnvironment ignore("ZELKOR_KEZ_IGNORE_WALL_POWER_INTERRUPT", std::string());
        EmulatedKezFixture bench(WithHostCableIds());
        auto device = ConnectKez(mSetup.injector, bench);
        ASSERT_TRUE(device);
        LogCapture log;
        device->PostFirmwareEvent(Event(1, 0x0703)).get();
        EXPECT_EQ(log.Count("[fw_thread 2] Wall power: PD contract established. Event count 3"), 1u);
        EXPECT_EQ(log.Count("Ignoring wall power interrupt message"), 1u);
        EXPECT_EQ(PendingOf(*device)->kind, KezPendingKind::KezWaitingForWallPower);
    }
    // SetUp runs once per test, so the history left by the first device has to be cleared by hand
    // before the second connection.
    KezDevice::ResetConnectionHistory();
    EmulatedKezFixture bench(WithHostCableIds());
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    // No Initialize(): the event alone brings the device up. Bits above 11 are ignored.
    device->PostFirmwareEvent(Event(1, 0x1705)).get();
    // Waiting for either outcome lets a failed initialisation end the wait at once, and the next
    // line then prints the device's own error message in place of a bare time-out.
    ASSERT_TRUE(WaitUntil([&] { return DeviceIsReady(*device) || DeviceIsError(*device); }));
    EXPECT_TRUE(DeviceIsReady(*device)) << ErrorMessage(*device);
    // Once ready, the same event changes nothing.
    device->PostFirmwareEvent(Event(1, 0x0706)).get();
    EXPECT_TRUE(DeviceIsReady(*device));
    EXPECT_TRUE(std::holds_alternative<KezStateReady>(device->GetStatus().status));
}

// --- smart-cable plug events ----------------------------------------------------------------------

TEST_F(KezFirmwareEventsUsb, PlugEventsOfTheEmulatedCablesUpdateTheInstrumentTable)
{
    EmulatedKezFixture bench(WithHostCableIds());
    std::shared_ptr<UsbDevice> usb;
    // ConnectKez also hands out the USB device here, so that the forwarder reads the same device
    // that the KezDevice uses.
    auto device = ConnectKez(mSetup.injector, bench, &usb);
    ASSERT_TRUE(device);
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return DeviceIsReady(*device) || DeviceIsError(*device); }));
    ASSERT_TRUE(DeviceIsReady(*device)) << ErrorMessage(*device);
    // The probe plugged at start, on port 0 (its plug event may still be polling).
    ASSERT_TRUE(WaitUntil([&] { return device->GetInstruments()[1].has_value(); }));
    InterruptForwarder forwarder(usb, *device);

    // Port 2 is slot 3. Nobody asks for a poll: the firmware's plug event does.
    auto cable = WithHostCableIds().cables[0];
    bench.Kez()->SetCable(2, cable);
    ASSERT_TRUE(WaitUntil([&] { return device->GetInstruments()[3].has_value(); }));
    EXPECT_EQ(device->GetInstruments()[3]->type, KezInstrumentType::DigitalProbe);
    // The upper three bits of an instrument id are its slot, so the ids 96 to 127 belong to slot
    // 3. The lower five bits are left out of the comparison.
    EXPECT_EQ(device->GetInstruments()[3]->id >> 5, 3);
    bench.Kez()->SetCable(2, std::nullopt);
    EXPECT_TRUE(WaitUntil([&] { return !device->GetInstruments()[3].has_value(); }));
    // Unplugging one port must not clear its neighbours: the probe on port 0, which is slot 1, has
    // to survive the poll that emptied slot 3.
    EXPECT_TRUE(device->GetInstruments()[1]);
}

// The line "Smart Cable connected, fw_port=0" comes from polling the ports, so its count tells
// whether a poll ran: none before the device is ready, at least one after it. Kind 3 is a plug
// event and kind 4 an unplug event.
TEST_F(KezFirmwareEventsUsb, PlugEventForAnInvalidPortStillPollsWhenReady)
{
    EmulatedKezFixture bench(WithHostCableIds());
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    {
        // Before ready the event polls nothing: the initialisation does that when it ends.
        LogCapture log;
        device->PostFirmwareEvent(Event(3, 0)).get();
        EXPECT_EQ(log.Count("[fw_thread 2] Smart cable plugged in on port 0"), 1u);
        EXPECT_EQ(log.Count("Smart Cable connected, fw_port=0"), 0u);
    }
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return DeviceIsReady(*device) || DeviceIsError(*device); }));
    ASSERT_TRUE(DeviceIsReady(*device)) << ErrorMessage(*device);
    // Opened only after the device is ready, so that lines logged earlier during the
    // initialisation are not taken for the result of the event below.
    LogCapture log;
    // The port is read from the low byte: 0x0107 is reported as port 7, not 263.
    device->PostFirmwareEvent(Event(4, 0x0107)).get();
    EXPECT_EQ(log.Count("[fw_thread 2] Smart cable unplugged on port 7"), 1u);
    EXPECT_EQ(log.Count("Invalid port number received for plug/unplug event: 7"), 1u);
    // The poll read every port and found the probe of port 0 still there (the instrument's own
    // plug event of start-up may have polled once more meanwhile).
    EXPECT_GE(log.Count("Smart Cable connected, fw_port=0"), 1u);
    EXPECT_TRUE(device->GetInstruments()[1]);
}

// --- instrument errors ----------------------------------------------------------------------------

TEST_F(KezFirmwareEventsUsb, InstrumentErrorIsRecordedReportedAndTheInstrumentProbed)
{
    EmulatedKezFixture bench(WithHostCableIds());
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return DeviceIsReady(*device) || DeviceIsError(*device); }));
    ASSERT_TRUE(DeviceIsReady(*device)) << ErrorMessage(*device);
    // The error callback may run on another thread than the test, so the list is locked on both
    // sides. The mutex and the list are declared before the handle and therefore outlive the
    // registration.
    std::mutex mutex;
    std::vector<uint8_t> errors;
    auto handle = device->RegisterInstrumentErrorCallback([&](uint8_t id) {
        std::lock_guard lock(mutex);
        errors.push_back(id);
    });
    LogCapture log;
    mSetup.factory->mScope->SetError({12, "scope overrun"});
    // The poll request serves as a barrier. It is queued behind the error event in the device's
    // mailbox, so when its future is ready the error has been recorded and the callback told.
    device->RequestInstrumentPoll().get();  // after the error event
    EXPECT_EQ(log.Count("Instrument has error! scope overrun"), 1u);
    EXPECT_EQ(device->GetInstruments()[0]->error, (KezInstrumentError{12, "scope overrun"}));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(errors, std::vector<uint8_t>{0});
    }
    EXPECT_TRUE(DeviceIsReady(*device));  // the FPGA still answers
}

TEST_F(KezFirmwareEventsUsb, InstrumentErrorOnAnInstrumentThatNoLongerAnswersFailsTheDevice)
{
    // Not brought up: the FPGA is not configured, and its timestamp cannot be read.
    EmulatedKezFixture bench(WithHostCableIds());
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    std::atomic<int> reported{0};
    auto handle = device->RegisterInstrumentErrorCallback([&](uint8_t) { ++reported; });
    mSetup.factory->mScope->SetError({3, "scope lost"});
    ASSERT_TRUE(WaitUntil([&] { return DeviceIsError(*device); }));
    EXPECT_EQ(ErrorMessage(*device), "KEZ Communication Failure");
    // The error state then gives every slot the device failure's code (just after the state).
    EXPECT_TRUE(WaitUntil([&] {
        // One copy of the slot is taken so that all three checks look at the same snapshot, even
        // if the device updates its table in between.
        const auto slot = device->GetInstruments()[0];
        return slot && slot->error && slot->error->code == KezInstrumentError::kDeviceFailed;
    }));
    // Exactly one report: the instrument's own error reaches the callback, while the device
    // failure code then written to the slots brings no second call.
    EXPECT_EQ(reported, 1);
    EXPECT_TRUE(std::holds_alternative<KezErrorState::KezStateError>(device->GetStatus().status));
}

// --- fake instruments -----------------------------------------------------------------------------

TEST_F(KezFirmwareEventsUsb, FakeInstrumentGetsTheFakeCableIdentityAndItsFpgaId)
{
    EmulatedKezFixture bench(WithHostCableIds());
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    // Slot 3 stands for firmware port 2, since slot 0 is the oscilloscope and the ports start at
    // slot 1. The id is the slot shifted up by five bits, here 96, with a plug count of 0.
    const uint8_t id = device->AddFakeInstrument(3, KezInstrumentType::DiffDigitalProbe);
    EXPECT_EQ(id, 3 << 5);
    const auto cables = mSetup.factory->Cables();
    ASSERT_EQ(cables.size(), 1u);
    EXPECT_EQ(cables[0].port, 2);
    EXPECT_EQ(cables[0].orientationFlag, 0u);
    EXPECT_EQ(cables[0].cableType, SmartCableType::DiffDigitalProbe);
    EXPECT_EQ(device->GetInstruments()[3]->type, KezInstrumentType::DiffDigitalProbe);
    EXPECT_EQ(device->GetInstruments()[3]->plugCount, 0);
    device->RemoveFakeInstrument(id);
    EXPECT_FALSE(device->GetInstruments()[3]);
}

TEST(KezFakeInstrumentDeathTest, AnUnsupportedTypeIsAProgrammingError)
{
    // The statement runs in a child process, and only what that process writes to stderr is
    // matched. The log is therefore mirrored there first, and the device is built inside the
    // statement, so the parent process is left untouched.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            Injected setup;
            auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
            device->AddFakeInstrument(1, KezInstrumentType::Oscilloscope);
        },
        "Unknown or unsupported fake device type");
}

// An index outside the cable slots logs the contract's condition apart from its message.
TEST(KezFakeInstrumentDeathTest, AnIndexOutsideTheCableSlotsIsAProgrammingError)
{
    // These are the two values just outside the accepted range: 0 is the oscilloscope's slot and
    // MaxInstruments is the first index past the table. The expected text is a regular expression,
    // which is why its full stop is escaped.
    for (const size_t index : {size_t{0}, KezDevice::MaxInstruments})
        EXPECT_DEATH(
            {
                MirrorLogToStderr();
                Injected setup;
                auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
                device->AddFakeInstrument(static_cast<uint8_t>(index), KezInstrumentType::DigitalProbe);
            },
            "Assert: fake instruments only supported on instrument indexes >= 1\\. : "
            "port >= 1 && port < MaxInstruments\n");
}

// --- firmware update ------------------------------------------------------------------------------

struct StateLog
{
    std::mutex mutex;
    std::vector<DeviceState> states;
    std::vector<DeviceState> Take()
    {
        // Returns a copy made under the lock, so the caller can walk it while further states
        // arrive. Despite the name, the recorded states stay in the log.
        std::lock_guard lock(mutex);
        return states;
    }
};

TEST_F(KezFirmwareEventsUsb, FirmwareUpdateRewritesTheFlashWithProgressThenResets)
{
    EmulatedKezOptions options = WithHostCableIds();
    ApplyEmulatedKezScenario(options, "firmware-1.0.53");
    EmulatedKezFixture bench(options);
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    ASSERT_EQ(PendingOf(*device)->kind, KezPendingKind::KezFirmwareUpdateRequired);
    const auto image = GetKezFirmwareImage();
    // Compares one 4 KiB stretch of the old flash with the same stretch of the image. If they were
    // equal, the byte comparison after the update would pass even when nothing had been written.
    ASSERT_NE(bench.Kez()->FlashBytes(0x1000, 0x1000),
              std::vector<uint8_t>(image.mData.begin() + 0x1000, image.mData.begin() + 0x2000))
        << "the factory program must differ from the image, or the test shows nothing";

    StateLog log;
    auto handle = device->RegisterStateChangeCallback([&](DeviceState state) {
        std::lock_guard lock(log.mutex);
        log.states.push_back(state);
    });
    std::vector<std::string> events;
    std::mutex eventsMutex;
    // The analytics registry is shared by the whole process, so events of other origin can arrive
    // here. rfind with position 0 matches only at the start of the name and works as a prefix
    // test.
    auto analytics =
        Analytics::GetAnalyticsEmitter().GetRegistry()->RegisterCallback([&](Analytics::AnalyticsEvent event) {
            std::lock_guard lock(eventsMutex);
            if (event.mName.rfind("kezFwUpdate", 0) == 0)
                events.push_back(event.mName);
        });
    // Taken before the update because the injected clock may already have moved during the
    // connection. The wait below looks at the growth since this point, not at the absolute value.
    const auto slept = mSetup.clock->mElapsed->load();
    device->StartFirmwareUpdate();
    // Reaching the finished state is not enough: the emulated instrument must also be running
    // again after its reset, and the injected clock must have advanced by the expected pause.
    // Otherwise the checks and the new connection below could meet an instrument that is still
    // restarting.
    ASSERT_TRUE(WaitUntil([&] {
        const auto pending = PendingOf(*device);
        return DeviceIsError(*device) || (pending && pending->kind == KezPendingKind::KezFirmwareUpdateFinished &&
                                          bench.Kez()->Stage() == EmulatedKezStage::Running &&
                                          mSetup.clock->mElapsed->load() - slept >= 500'000'000);
    }));
    ASSERT_FALSE(DeviceIsError(*device)) << ErrorMessage(*device);

    // A late "contract established" event starts no initialisation on the finished device.
    device->PostFirmwareEvent(Event(1, 0x0707)).get();
    EXPECT_EQ(PendingOf(*device)->kind, KezPendingKind::KezFirmwareUpdateFinished);
    EXPECT_FALSE(DeviceIsError(*device));

    // The flash now holds the image, byte for byte.
    EXPECT_EQ(bench.Kez()->FlashBytes(0, static_cast<uint32_t>(image.mData.size())),
              std::vector<uint8_t>(image.mData.begin(), image.mData.end()));

    // Progress: rising, every step more than 0.01 beyond the one before, from 0 to the last.
    const auto states = log.Take();
    std::vector<double> progress;
    for (const DeviceState& state : states)
        if (const auto* initializing = std::get_if<DSInitializing>(&state))
            progress.push_back(initializing->progress);
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front(), 0.0);  // update started
    EXPECT_EQ(progress.back(), 0.0);   // image written
    // Leaves out the closing 0, which is lower than the step before it. For 0, 0.05, 0.1, 1.0, 0
    // the loop compares 0.1 with 0.05 and 1.0 with 0.1, and stops there.
    for (size_t i = 2; i + 1 < progress.size(); ++i)
        EXPECT_GT(progress[i] - progress[i - 1], 0.01) << i;
    EXPECT_EQ(progress[progress.size() - 2], 1.0);
    {
        std::lock_guard lock(eventsMutex);
        // Comparing the whole list checks the order as well as the number: one start, one finish,
        // and no other event with this prefix.
        EXPECT_EQ(events, (std::vector<std::string>{"kezFwUpdateStarted", "kezFwUpdateFinished"}));
    }

    // The instrument came back with the new program: a new connection needs no update.
    device.reset();
    auto fresh = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->GetFirmwareVersion().version.patch, 54);
    EXPECT_EQ(PendingOf(*fresh)->kind, KezPendingKind::KezWaitingForWallPower);
}

TEST_F(KezFirmwareEventsUsb, FirmwareUpdateOutsideItsStateOnlyWarns)
{
    EmulatedKezFixture bench(WithHostCableIds());
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    device->Initialize();
    ASSERT_TRUE(WaitUntil([&] { return DeviceIsReady(*device) || DeviceIsError(*device); }));
    ASSERT_TRUE(DeviceIsReady(*device)) << ErrorMessage(*device);
    // Holds the first 16 bytes of the flash, not a number of erases; they are compared again at
    // the end to show that the refused request left them alone.
    const auto erases = bench.Kez()->FlashBytes(0, 16);
    LogCapture log;
    device->StartFirmwareUpdate();
    EXPECT_TRUE(log.WaitFor("Attempting to start firmware update, but not in KezFirmwareUpdateRequired state"));
    // Queued behind the update request, so when it is done, work that the request might have put
    // in the mailbox before it has been handled too. Only then does checking the state and the
    // flash mean something.
    device->RequestInstrumentPoll().get();
    EXPECT_TRUE(DeviceIsReady(*device));
    EXPECT_EQ(bench.Kez()->FlashBytes(0, 16), erases);
}

TEST_F(KezFirmwareEventsUsb, FirmwareUpdateFailureEndsInErrorState)
{
    EmulatedKezOptions options = WithHostCableIds();
    ApplyEmulatedKezScenario(options, "firmware-1.0.53");
    EmulatedKezFixture bench(options);
    auto device = ConnectKez(mSetup.injector, bench);
    ASSERT_TRUE(device);
    // The instrument drops off the bus halfway through the write.
    std::atomic<bool> unplugged{false};
    auto handle = device->RegisterStateChangeCallback([&](DeviceState state) {
        const auto* initializing = std::get_if<DSInitializing>(&state);
        // The threshold lies inside the flash write, whose steps run from 0.1 to 0.95. The
        // exchange comes last in the condition, so the flag is set only by a state that passes the
        // other tests, and later states cannot unplug the instrument a second time.
        if (initializing && initializing->progress > 0.3 && !unplugged.exchange(true))
            bench.Kez()->Unplug();
    });
    device->StartFirmwareUpdate();
    // Only how long a failing run hangs: the write and the error take well under a second.
    ASSERT_TRUE(WaitUntil([&] { return DeviceIsError(*device); }, std::chrono::seconds(60)));
    EXPECT_EQ(ErrorMessage(*device), "Failed during firmware update");
    EXPECT_TRUE(std::holds_alternative<KezErrorState::KezStateError>(device->GetStatus().status));
}

}  // namespace
}  // namespace Zelkor::Testing

namespace Zelkor::Testing {
namespace {

// The generated program is never written into a real instrument's flash: outside the emulated
// bus the update is refused before the first erase, with the text that names the variable.
TEST_F(KezFirmwareEventsUsb, FirmwareUpdateRefusesThePlaceholderOnARealBackend)
{
    // Covers the variable being unset, naming another backend and being set to an empty value.
    // Each round builds its own bench and device, because a refused update leaves the device in
    // its error state.
    for (const std::optional<std::string>& backend :
         {std::optional<std::string>(), std::optional<std::string>("libusb"), std::optional<std::string>("")})
    {
        SCOPED_TRACE(backend.value_or("(unset)"));
        KezDevice::ResetConnectionHistory();
        EmulatedKezOptions options = WithHostCableIds();
        ApplyEmulatedKezScenario(options, "firmware-1.0.53");
        EmulatedKezFixture bench(options);
        auto device = ConnectKez(mSetup.injector, bench);
        ASSERT_TRUE(device);
        ASSERT_EQ(PendingOf(*device)->kind, KezPendingKind::KezFirmwareUpdateRequired);
        // A copy of the first 64 KiB, taken before the attempt. Together with the missing flash
        // log lines it shows that the refusal came before the flash was touched.
        const auto before = bench.Kez()->FlashBytes(0, 0x10000);

        // Set only after the device has connected, so that the connection is made under the
        // surrounding setting and just the update sees the changed backend.
        ScopedEnvironment real("ZELKOR_USB_BACKEND", backend);
        LogCapture log;
        device->StartFirmwareUpdate();
        ASSERT_TRUE(WaitUntil([&] { return DeviceIsError(*device); }));
        EXPECT_EQ(ErrorMessage(*device), "Failed during firmware update");
        EXPECT_TRUE(log.WaitFor("Failed to update firmware: The controller program for Kez is a generated placeholder "
                                "and is never sent to a real device; set ZELKOR_FIRMWARE_DIR to a folder that holds "
                                "the maker's program as Kez.img"));
        // A line that is absent now might still be on its way, so the log is synchronised before
        // the test concludes that no flash operation was logged.
        log.Sync();
        EXPECT_FALSE(log.Contains("[SPI Flash]"));
        EXPECT_EQ(bench.Kez()->FlashBytes(0, 0x10000), before);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
