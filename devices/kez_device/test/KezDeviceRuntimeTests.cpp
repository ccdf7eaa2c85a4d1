// The device at run time: interrupt and asynchronous messages, the error state, the
// initialisation sequence, the heartbeat and the wall-power poll, on stub instruments and the
// emulated instrument. Outside input never ends the process: every fault ends in a log line
// or the device's error state.
#include "kez_device/KezHealth.h"
#include "kez_device/KezInterruptMessages.h"
#include "kez_device/protocol/KezErrors.h"
#include "kez_device/testing/KezDeviceTestSupport.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/LogCapture.h"

#include <atomic>
#include <cstring>
#include <future>
#include <span>

#include <fmt/format.h>

namespace Zelkor::Testing {
namespace {

// The firmware's fault state is asked for after the error state is entered.
bool EventuallyInFaultState(const EmulatedKezFixture& bench)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!bench.Kez()->InFaultState() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return bench.Kez()->InFaultState();
}

UsbDevice::Buffer BufferOf(const std::vector<uint8_t>& bytes)
{
    UsbDevice::Buffer buffer;
    buffer.data = std::shared_ptr<uint8_t[]>(new uint8_t[bytes.size() + 1]);
    if (!bytes.empty())
        std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
    buffer.size = bytes.size();
    return buffer;
}

std::vector<uint8_t> InterruptBytes(uint8_t type, int16_t kind, uint32_t parameter, std::string_view payload)
{
    std::vector<uint8_t> bytes{type, 3, static_cast<uint8_t>(kind), static_cast<uint8_t>(kind >> 8)};
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(parameter >> (8 * i)));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> AsyncBytes(uint32_t token, uint8_t type, uint32_t length, std::string_view payload)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(token >> (8 * i)));
    bytes.push_back(type);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Firmware lines are logged at debug as well: let this test see them.
class DebugFirmwareLog
{
public:
    DebugFirmwareLog()
        : mFirmware(Loggers::kez__firmware->level()), mKez(Loggers::kez->level()), mMain(Loggers::main->level())
    {
        Loggers::kez__firmware->set_level(spdlog::level::debug);
        Loggers::kez->set_level(spdlog::level::debug);
    }
    ~DebugFirmwareLog()
    {
        Loggers::kez__firmware->set_level(mFirmware);
        Loggers::kez->set_level(mKez);
        Loggers::main->set_level(mMain);
    }

private:
    spdlog::level::level_enum mFirmware, mKez, mMain;
};

// --- interrupt and asynchronous messages --------------------------------------------------------

TEST(KezInterruptMessages, ParseReadsTheHeaderAndSharesThePayload)
{
    const auto message = ParseKezInterruptMessage(BufferOf(InterruptBytes(5, 0x0701, 0x12345678, "xy")));
    EXPECT_EQ(message.type, 5);
    EXPECT_EQ(message.thread, 3);
    EXPECT_EQ(message.kind, 0x0701);
    EXPECT_EQ(message.parameter, 0x12345678u);
    ASSERT_EQ(message.payload.size(), 2u);
    EXPECT_EQ(message.payload.data(), message.buffer.data.get() + 8);
    EXPECT_EQ(ParseKezInterruptMessage(BufferOf(InterruptBytes(0, -1, 0, ""))).kind, -1);
    try
    {
        ParseKezInterruptMessage(BufferOf({1, 2, 3, 4, 5, 6, 7}));
        FAIL();
    }
    catch (const SerializationError& error)
    {
        EXPECT_STREQ(error.message(), "Read: Reached end of data, position=4, size=7");
    }
}

struct LogLineCase
{
    uint8_t type;
    uint32_t parameter;
    std::string payload;
    std::string expected;  // "level|text"
};

TEST(KezInterruptMessages, LogLinesFollowTheirLevelTable)
{
    DebugFirmwareLog levels;
    Injected setup;
    auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
    const std::vector<LogLineCase> cases = {
        {1, 4, "boom", "[critical]|[fw_thread 3] [FatalLog] boom"},
        {2, 4, "crit", "[critical]|[fw_thread 3] [Log] crit"},
        {3, 4, "errr", "[error]|[fw_thread 3] [Log] errr"},
        {4, 4, "warn", "[warning]|[fw_thread 3] [Log] warn"},
        {5, 4, "info", "[info]|[fw_thread 3] [Log] info"},
        {7, 4, "dbug", "[debug]|[fw_thread 3] [Log] dbug"},
        {6, 4, "six!", "[warning]|[fw_thread 3] [Log] Invalid log level 6. six!"},
        {5, 0, "ab-rest", "[info]|[Log] ab\n"},  // parameter 0 or 1: the first two bytes
        {5, 1, "cd-rest", "[info]|[Log] cd\n"},
        {5, 5, "abc", "[warning]|Received data with size that is larger than size of buffer: parameter=5, msg_size=3"},
    };
    for (const LogLineCase& c : cases)
    {
        SCOPED_TRACE(c.payload);
        LogCapture log;
        device->HandleInterruptData(BufferOf(InterruptBytes(c.type, -1, c.parameter, c.payload)));
        log.Sync();
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        const auto bar = c.expected.find('|');
        EXPECT_NE(lines[0].find(c.expected.substr(0, bar)), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.expected.substr(bar + 1)), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("[kez.firmware]"), std::string::npos) << lines[0];
    }
    {
        LogCapture log;
        device->HandleInterruptData(BufferOf(InterruptBytes(8, -1, 4, "none")));
        device->HandleInterruptData(BufferOf({}));
        log.Sync();
        EXPECT_TRUE(log.Lines().empty());
    }
    {
        LogCapture log;
        device->HandleInterruptData(BufferOf({1, 2, 3, 4, 5, 6, 7}));
        EXPECT_TRUE(log.WaitFor("Received invalid interrupt data of length 7"));
    }
    // A firmware event goes to the mailbox and changes nothing of a simulated device.
    device->HandleInterruptData(BufferOf(InterruptBytes(0, 1, 0x701, "")));
    device->RequestInstrumentPoll().get();
    EXPECT_FALSE(IsError(device->GetState()));
}

struct AsyncCase
{
    std::vector<uint8_t> frame;
    std::string expected;
};

TEST(KezInterruptMessages, AsyncFramesAreLoggedOrRefusedByLine)
{
    DebugFirmwareLog levels;
    const std::vector<AsyncCase> cases = {
        {AsyncBytes(kKezAsyncToken, 2, 4, "abc\n"), "abc\n"},
        {AsyncBytes(kKezAsyncToken, 2, 3, "abc"), "abc\n"},
        {AsyncBytes(1234, 2, 3, "abc"), "Received KEZ async message with invalid token: 1234"},
        {AsyncBytes(kKezAsyncToken, 3, 3, "abc"), "Received KEZ async message with invalid type: 3"},
        {AsyncBytes(kKezAsyncToken, 1, 40, "abc"),
         "Serialization error while parsing async data: ReadSpan: Reached end of data, count=40"},
        {AsyncBytes(kKezAsyncToken, 2, 0xFFFFFFFF, "abc"), "Serialization error while parsing async data"},
        {{0xD2, 0x02}, "Serialization error while parsing async data: Read: Reached end of data, position=0, size=2"},
    };
    for (const AsyncCase& c : cases)
    {
        SCOPED_TRACE(c.expected);
        LogCapture log;
        HandleKezAsyncFrame(c.frame);
        log.Sync();
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
    }
    LogCapture log;
    HandleKezAsyncFrame(AsyncBytes(kKezAsyncToken, 2, 4, "abc\n"));
    HandleKezAsyncFrame(AsyncBytes(kKezAsyncToken, 1, 3, "bin"));
    log.Sync();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);  // binary data is dropped without a word
    // The frame's own line feed went; the record's line break is the sink's.
    EXPECT_NE(lines[0].find("[kez.firmware] [debug]"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 6), "] abc\n") << lines[0];
}

// --- error state ----------------------------------------------------------------------------------

TEST(KezDeviceErrors, CaughtErrorsBecomeTheirStatusRecords)
{
    const auto words = [](const KezErrorState::KezStateError& e) {
        uint32_t a = 0, b = 0;
        std::memcpy(&a, e.payload.data(), 4);
        std::memcpy(&b, e.payload.data() + 4, 4);
        return std::pair{a, b};
    };
    const auto firmware = ToKezStateError(FirmwareError(5, 3, "refused", KezFirmware::ErrorResponse{}));
    EXPECT_EQ(firmware.tag, KezStateErrorKind::FirmwareError);
    EXPECT_EQ(words(firmware), (std::pair<uint32_t, uint32_t>{5, 3}));
    const auto cypress = ToKezStateError(CypressError(9));
    EXPECT_EQ(cypress.tag, KezStateErrorKind::FirmwareError);
    EXPECT_EQ(words(cypress), (std::pair<uint32_t, uint32_t>{0, 9}));
    EXPECT_EQ(ToKezStateError(KezSerializationError("x")).tag, KezStateErrorKind::SerializationError);
    EXPECT_EQ(ToKezStateError(MetadataError(MetadataResult::InvalidCrc)).tag, KezStateErrorKind::DeviceError);
    EXPECT_EQ(ToKezStateError(DeviceError("x")).tag, KezStateErrorKind::DeviceError);
    EXPECT_EQ(static_cast<int>(KezStateErrorKind::UnsupportedHardware), 11);
}

TEST(KezDeviceErrors, FirstErrorWinsAndEveryInstrumentIsTold)
{
    Injected setup;
    auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
    const uint8_t id = device->AddFakeInstrument(2, KezInstrumentType::DigitalProbe);
    const auto cable = device->GetInstrument(id);
    cable->SetError({7, "own"});
    LogCapture log;
    EXPECT_THROW(device->WithInterface([](KezDeviceInterface&) -> int { throw KezSerializationError("first"); }),
                 KezSerializationError);
    EXPECT_THROW(device->Internal_WithInterface_NoCheckForErrors(
                     [](KezDeviceInterface&) -> int { throw FirmwareError(5, 3, "second", {}); }),
                 FirmwareError);
    device->RequestInstrumentPoll().get();
    EXPECT_TRUE(log.WaitFor("Previous error already exists for KezDevice"));
    const auto status = device->GetStatus();
    ASSERT_TRUE(IsError(status.state));
    EXPECT_EQ(std::get<DSError>(status.state).message, "first");
    EXPECT_EQ(std::get<KezErrorState::KezStateError>(status.status).tag, KezStateErrorKind::SerializationError);
    EXPECT_EQ(setup.factory->mScope->GetError()->code, KezInstrumentError::kDeviceFailed);
    EXPECT_EQ(cable->GetError()->code, 7);  // its own error stays
    const auto slots = device->GetInstruments();
    EXPECT_EQ(slots[0]->error->code, KezInstrumentError::kDeviceFailed);
    EXPECT_EQ(slots[2]->error->code, KezInstrumentError::kDeviceFailed);
}

TEST(KezTemperatureLevels, CriticalIsTestedBeforeHot)
{
    struct Case
    {
        float afe, hot, critical;
        KezTemperatureLevel level;
    };
    for (const Case& c :
         {Case{70, 65, 80, KezTemperatureLevel::Hot}, Case{50, 65, 80, KezTemperatureLevel::Normal},
          Case{70, 90, 60, KezTemperatureLevel::Critical}, Case{92, 65, 80, KezTemperatureLevel::Critical},
          Case{80, 65, 80, KezTemperatureLevel::Critical}, Case{65, 65, 80, KezTemperatureLevel::Hot}})
    {
        KezTemperatures t;
        t.afeCelsius = c.afe;
        t.hotThresholdCelsius = c.hot;
        t.criticalThresholdCelsius = c.critical;
        EXPECT_EQ(GetKezTemperatureLevel(t), c.level) << c.afe << " " << c.hot << " " << c.critical;
    }
}

// --- on the emulated instrument --------------------------------------------------------------------

class KezDeviceRuntime : public KezDeviceUsb
{
public:
    // Initialises the device and expects it to become ready. The heartbeat may already have
    // run when this returns, and failed a faulty board: its first run comes at once when the
    // bring-up took longer than its period, as it may on a busy machine. So the ready state is
    // taken as it is entered, on the thread that enters it, not looked at afterwards.
    std::shared_ptr<KezDevice> Ready(EmulatedKezFixture& bench)
    {
        auto device = Connect(bench);
        if (!device)
            return nullptr;
        auto becameReady = std::make_shared<std::atomic<bool>>(false);
        auto handle = device->RegisterStateChangeCallback([becameReady](DeviceState state) {
            if (IsReady(state))
                *becameReady = true;
        });
        device->Initialize();
        // Every state change is made on the device's mailbox thread, which tells subscribers
        // before it handles the next message: an error after the ready state is seen after it.
        EXPECT_TRUE(WaitUntil([&] { return becameReady->load() || IsError(device->GetState()); }));
        handle.Unregister();
        EXPECT_TRUE(becameReady->load()) << ToString(device->GetState());
        return device;
    }
    // A brought-up firmware is reset on connection and comes back in its boot loader: a few
    // rounds of re-enumeration.
    std::shared_ptr<KezDevice> Reconnect(EmulatedKezFixture& bench)
    {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (auto device = Connect(bench))
                return device;
        return nullptr;
    }
    // Free-running waveforms of analog channel 0, so that the bulk stream carries data
    // without an oscilloscope instrument.
    static void StartFreeRunCapture(KezDevice& device)
    {
        device.WithInterface([](KezDeviceInterface& kez) {
            KezFpga& fpga = kez.GetFpga();
            fpga.WriteRegister(0x044, 1);         // configuration id of channel 0
            fpga.WriteRegister(0x05C, 4096);      // post-trigger length
            fpga.WriteRegister(0x068, 1024);      // samples per chunk
            fpga.WriteRegister(0x070, 3u << 2);   // free run
            fpga.WriteRegister(0x1C0, 1u << 24);  // analog channel 0
        });
    }
    static EmulatedKezFixture Bench(std::initializer_list<const char*> scenarios)
    {
        EmulatedKezOptions options = HostCableIds();
        for (const char* s : scenarios)
            ApplyEmulatedKezScenario(options, s);
        return EmulatedKezFixture(options);
    }
};

TEST_F(KezDeviceRuntime, InitialisationStartsEventStreamsAndRecordsBootHealth)
{
    DebugFirmwareLog levels;
    LogCapture log;
    auto bench = Bench({});
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    // What the device holds as it becomes ready, taken on the thread that makes it ready: the
    // heartbeat runs on that thread too, so none can have come before. (One comes at once when
    // the bring-up took longer than its period, as it may on a busy machine.)
    struct AtReady
    {
        KezDevice::HealthReport report;
        uint32_t watchdogMs = 0;
    };
    std::promise<AtReady> atReady;
    std::atomic<bool> taken{false};
    auto readyHandle = device->RegisterStateChangeCallback([&](DeviceState state) {
        if (!IsReady(state) || taken.exchange(true))
            return;
        atReady.set_value({device->GetHealth(), bench.Kez()->HeartbeatTimeoutMs()});
    });
    device->Initialize();
    ASSERT_TRUE(WaitForState(*device, IsSettled));
    ASSERT_TRUE(IsReady(device->GetState())) << ToString(device->GetState());
    auto taking = atReady.get_future();
    ASSERT_EQ(taking.wait_for(60s), std::future_status::ready);
    const AtReady boot = taking.get();
    readyHandle.Unregister();
    // The firmware's log line (interrupt endpoint) and its text message (async endpoint).
    EXPECT_TRUE(log.WaitFor("[fw_thread 1] [Log] Events enabled"));
    EXPECT_TRUE(log.WaitFor("emulated firmware ready"));
    EXPECT_TRUE(log.WaitFor("Starting interrupt read stream for ep 81"));
    EXPECT_TRUE(log.WaitFor("Starting async read stream for ep 84"));
    EXPECT_TRUE(log.WaitFor("Measured ADC/FPGA offset is 21 samples"));
    EXPECT_EQ(boot.report.health.mPmicShutdownReasonAtBoot, PmicShutdownReason::ColdOff);
    EXPECT_EQ(boot.report.health.mFx3WakeReason, 1u);
    EXPECT_FALSE(boot.report.health.mTemperatures);
    EXPECT_EQ(boot.watchdogMs, 60'000u);
    EXPECT_TRUE(device->GetSignalOffsets() == KezDeviceSignalOffsets::GetSignalOffsetsForDevice(
                                                  *device->GetMetadata(), device->GetAfeMetadata(), 21));

    // A second initialise changes nothing.
    device->Initialize();
    EXPECT_TRUE(log.WaitFor("Attempting to initialize, but device is no longer initializing"));

    // One heartbeat: watchdog re-armed, health recorded, subscribers told; the state stays,
    // so no change is logged.
    std::atomic<int> notified{0};
    auto handle = device->RegisterStateChangeCallback([&](DeviceState state) {
        if (IsReady(state))
            ++notified;
    });
    LogCapture heartbeatLog;
    device->RequestHeartbeat().get();
    heartbeatLog.Sync();
    EXPECT_EQ(heartbeatLog.Count("Updating device state"), 0u);
    EXPECT_EQ(bench.Kez()->HeartbeatTimeoutMs(), 20'000u);
    const auto health = device->GetHealth().health;
    ASSERT_TRUE(health.mTemperatures);
    EXPECT_EQ(health.mTemperatureLevel, KezTemperatureLevel::Normal);
    EXPECT_EQ(health.mOriginTime, device->GetOriginTime());
    EXPECT_GE(notified.load(), 1);
    EXPECT_TRUE(IsReady(device->GetState()));
}

TEST_F(KezDeviceRuntime, CriticalHeartbeatRefusesAReconnectionFor300Seconds)
{
    auto bench = Bench({"overheating"});  // 92 C with hot 65 C and critical 80 C
    auto device = Ready(bench);
    ASSERT_TRUE(device);
    device->RequestHeartbeat().get();
    EXPECT_EQ(device->GetHealth().health.mTemperatureLevel, KezTemperatureLevel::Critical);
    EXPECT_TRUE(IsReady(device->GetState()));  // hot or critical does not fail the device
    device->OnDisconnected();
    device.reset();

    // Reconnecting 299 s later (on the device's clock) is refused.
    mSetup.clock->Advance(299s);
    auto again = Reconnect(bench);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<DSError>(again->GetState()).message, "Recent overheat detected");
    EXPECT_EQ(std::get<KezErrorState::KezStateError>(again->GetStatus().status).tag, KezStateErrorKind::RecentOverheat);
    again.reset();

    mSetup.clock->Advance(1s);
    auto later = Reconnect(bench);
    ASSERT_TRUE(later);
    EXPECT_FALSE(IsError(later->GetState())) << ToString(later->GetState());
}

struct HealthCase
{
    std::vector<const char*> scenarios;
    bool ignoreSyncErrors;
    std::string message;  // empty: a healthy heartbeat
    uint32_t payload;
};

TEST_F(KezDeviceRuntime, FpgaHealthFaultsEndInTheErrorStateWithTheirKind)
{
    const std::vector<HealthCase> cases = {
        {{"jesd-sync-error"}, false, "Failed FPGA health check: JesdSyncError", 0},
        {{"ddr-overflow"}, false, "Failed FPGA health check: DdrIccFifoOverflow", 2},
        {{"jesd-sync-error", "ddr-overflow"}, false, "Failed FPGA health check: DdrIccFifoOverflow", 2},
        {{"jesd-sync-error"}, true, "", 0},
    };
    for (const HealthCase& c : cases)
    {
        SCOPED_TRACE(c.message + (c.ignoreSyncErrors ? " (sync errors ignored)" : ""));
        KezDevice::ResetConnectionHistory();
        ScopedEnvironment ignore("ZELKOR_IGNORE_JESD_SYNC_ERRORS",
                                 c.ignoreSyncErrors ? std::optional<std::string>("") : std::nullopt);
        EmulatedKezOptions options = HostCableIds();
        for (const char* s : c.scenarios)
            ApplyEmulatedKezScenario(options, s);
        EmulatedKezFixture bench(options);
        auto device = Ready(bench);
        ASSERT_TRUE(device);
        device->RequestHeartbeat().get();
        if (c.message.empty())
        {
            EXPECT_TRUE(IsReady(device->GetState()));
            EXPECT_FALSE(bench.Kez()->InFaultState());
            continue;
        }
        ASSERT_TRUE(IsError(device->GetState()));
        EXPECT_EQ(std::get<DSError>(device->GetState()).message, c.message);
        const auto error = std::get<KezErrorState::KezStateError>(device->GetStatus().status);
        EXPECT_EQ(error.tag, KezStateErrorKind::FpgaHealth);
        uint32_t payload = 99;
        std::memcpy(&payload, error.payload.data(), 4);
        EXPECT_EQ(payload, c.payload);
        EXPECT_TRUE(EventuallyInFaultState(bench));  // the firmware was asked into its fault state
        EXPECT_EQ(mSetup.factory->mScope->GetError()->code, KezInstrumentError::kDeviceFailed);
    }
}

TEST_F(KezDeviceRuntime, FailedHeartbeatExchangeIsACommunicationFailure)
{
    auto bench = Bench({"error-reply=17"});  // the temperature request
    LogCapture log;                          // the periodic heartbeat may fail first
    auto device = Ready(bench);
    ASSERT_TRUE(device);
    device->RequestHeartbeat().get();
    ASSERT_TRUE(IsError(device->GetState()));
    EXPECT_EQ(std::get<DSError>(device->GetState()).message, "KEZ Communication Failure");
    EXPECT_EQ(std::get<KezErrorState::KezStateError>(device->GetStatus().status).tag, KezStateErrorKind::FirmwareError);
    EXPECT_TRUE(log.WaitFor("Failed to heartbeat device:"));
    // Later cycles are refused quietly: the first error stays.
    device->RequestHeartbeat().get();
    EXPECT_EQ(std::get<DSError>(device->GetState()).message, "KEZ Communication Failure");
}

TEST_F(KezDeviceRuntime, WallPowerPollStartsTheInitialisationAfterThreePositiveAnswers)
{
    // The firmware's "PD contract established" event would start it first.
    ScopedEnvironment ignoreEvent("ZELKOR_KEZ_IGNORE_WALL_POWER_INTERRUPT", "1");
    EmulatedKezOptions options = HostCableIds();
    ApplyEmulatedKezScenario(options, "weak-wall-power");
    options.weakPowerFor = 400ms;
    EmulatedKezFixture bench(options);
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    LogCapture log;
    device->Initialize();
    ASSERT_TRUE(log.WaitFor("KEZ power supply: output=15V"));
    // (The state says so too, unless a loaded machine let the weak period pass already.)
    ASSERT_TRUE(log.WaitFor("Waiting for wall power"));
    // The supply turns adequate: the firmware says so with its contract event, which this
    // device ignores. Three positive polls (the task's or these) start it.
    ASSERT_TRUE(log.WaitFor("Ignoring wall power interrupt message"));
    for (int i = 0; i < 3 && !IsReady(device->GetState()); ++i)
        device->RequestWallPowerPoll().get();
    EXPECT_TRUE(log.WaitFor("Wall power polling met threshold, beginning initialization"));
    EXPECT_TRUE(log.WaitFor("Wall power polling, detected 2 times (threshold=3)"));
    ASSERT_TRUE(WaitForState(*device, IsSettled));
    EXPECT_TRUE(IsReady(device->GetState())) << ToString(device->GetState());
    // Once ready, a poll changes nothing and does not run again.
    device->RequestWallPowerPoll().get();
    EXPECT_TRUE(IsReady(device->GetState()));
}

struct StreamFaultCase
{
    const char* scenario;
    const char* logged;
};

TEST_F(KezDeviceRuntime, BadStreamDataEndsInTheErrorStateNotTheProcess)
{
    const std::vector<StreamFaultCase> cases = {
        {"odd-bulk-buffer", "not a multiple of 4"},
        {"bad-packet-type", "Received invalid KEZ data type"},
        {"bad-packet-length", "Unexpected KEZ packet length"},
    };
    for (const StreamFaultCase& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        KezDevice::ResetConnectionHistory();
        LogCapture log;
        auto bench = Bench({c.scenario});
        auto device = Connect(bench);
        ASSERT_TRUE(device);
        device->Initialize();
        ASSERT_TRUE(WaitForState(*device, IsSettled));
        ASSERT_TRUE(IsReady(device->GetState())) << ToString(device->GetState());
        StartFreeRunCapture(*device);
        ASSERT_TRUE(WaitForState(*device, IsError)) << ToString(device->GetState());
        EXPECT_TRUE(log.WaitFor(c.logged));
        EXPECT_TRUE(log.WaitFor("Error while processing KEZ data"));
        EXPECT_EQ(std::get<KezErrorState::KezStateError>(device->GetStatus().status).tag,
                  KezStateErrorKind::DeviceError);
        EXPECT_TRUE(EventuallyInFaultState(bench));
    }
}

TEST_F(KezDeviceRuntime, UnplugMidStreamKeepsWhatArrivedAndFailsOnce)
{
    auto bench = Bench({"unpaced"});
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    std::atomic<uint64_t> delivered{0};
    auto handle = device->RegisterStreamPacketCallback([&](uint8_t, KezDataHeader, SharedSpanList) { ++delivered; });
    device->Initialize();
    ASSERT_TRUE(WaitForState(*device, IsSettled));
    ASSERT_TRUE(IsReady(device->GetState())) << ToString(device->GetState());
    StartFreeRunCapture(*device);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (delivered.load() < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(delivered.load(), 100u);
    bench.Kez()->Unplug();
    ASSERT_TRUE(WaitForState(*device, IsError)) << ToString(device->GetState());
    // Whichever notices the gone device first names the error: a stream, or a control transfer
    // of the health checks that runs at that moment.
    const auto tag = std::get<KezErrorState::KezStateError>(device->GetStatus().status).tag;
    EXPECT_TRUE(tag == KezStateErrorKind::BulkStreamError || tag == KezStateErrorKind::EventStreamError ||
                tag == KezStateErrorKind::DeviceError)
        << EnumToName(tag);
    const uint64_t kept = delivered.load();
    EXPECT_GE(device->GetStreamStatistics().packets, kept);
    EXPECT_TRUE(WaitForState(*device, IsError));
    device.reset();  // stops the remaining streams of the gone device without a fault
}

// Walks stream bytes by the wire layout, apart from the host's cutter, one buffer at a time:
// each packet starts with a little-endian word (bits 0..7 instrument, 8..15 type, 16..31
// length in bytes), a waveform chunk (type 0) carries its 48-bit id at payload offset 4. Keeps
// only the packet that runs on into the next buffer, and stops at the first break: a length
// that cannot be, or a chunk whose id does not follow the one before.
class StreamWalk
{
public:
    void Add(std::span<const uint8_t> buffer)
    {
        if (!fault.empty())
            return;
        mCarry.insert(mCarry.end(), buffer.begin(), buffer.end());
        size_t at = 0;
        while (at + 4 <= mCarry.size())
        {
            const uint8_t type = mCarry[at + 1];
            const uint32_t length = mCarry[at + 2] | (mCarry[at + 3] << 8);
            if (length < 4 || length % 4 != 0 || (type != 0 && type != 1 && type != 0xFF))
            {
                fault = fmt::format("packet type {} length {} at byte {}", type, length, mWalked + at);
                return;
            }
            if (at + length > mCarry.size())
                break;  // runs on into the next buffer
            if (type == 0)
            {
                uint64_t id = 0;
                for (int i = 0; i < 6; ++i)
                    id |= static_cast<uint64_t>(mCarry[at + 8 + i]) << (8 * i);
                if (mLastId && id != *mLastId + 1)
                {
                    fault = fmt::format("chunk {} after chunk {} at byte {}", id, *mLastId, mWalked + at);
                    return;
                }
                mLastId = id;
                ++chunks;
            }
            else if (type == 1)
                ++digital;
            else
                ++idle;
            at += length;
        }
        mCarry.erase(mCarry.begin(), mCarry.begin() + static_cast<std::ptrdiff_t>(at));
        mWalked += at;
    }

    uint64_t chunks = 0;
    uint64_t digital = 0;
    uint64_t idle = 0;  // GPIF time-out words: the device had nothing to send
    std::string fault;

private:
    std::vector<uint8_t> mCarry;
    std::optional<uint64_t> mLastId;
    uint64_t mWalked = 0;
};

TEST_F(KezDeviceRuntime, RawBulkDataSubscriberReceivesEveryBufferInOrder)
{
    auto bench = Bench({"unpaced"});
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetBulkMaxPacketSize(), 1024);
    EXPECT_FALSE(device->IsBelowSuperSpeed());
    EXPECT_EQ(device->GetStreamStatistics().interruptTransfers, -1);  // no stream yet

    // From before the stream starts, so that the first buffer is the stream's first. Walked
    // until enough waveform chunks have passed: until the capture runs, every read ends in a
    // GPIF time-out word, and how many of those come first depends on the machine's load.
    constexpr uint64_t kChunks = 100;
    std::mutex mutex;
    StreamWalk walk;
    int64_t buffers = 0;
    std::vector<size_t> oddSizes;
    auto handle = device->RegisterRawBulkDataCallback([&](std::span<const uint8_t> buffer) {
        std::lock_guard lock(mutex);
        if (walk.chunks > kChunks || !walk.fault.empty())
            return;
        ++buffers;
        if (buffer.size() % 4 != 0)
            oddSizes.push_back(buffer.size());
        walk.Add(buffer);
    });
    device->Initialize();
    ASSERT_TRUE(WaitForState(*device, IsSettled));
    ASSERT_TRUE(IsReady(device->GetState())) << ToString(device->GetState());
    StartFreeRunCapture(*device);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto walked = [&] {
        std::lock_guard lock(mutex);
        return walk.chunks > kChunks || !walk.fault.empty();
    };
    while (!walked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    handle.Unregister();

    std::lock_guard lock(mutex);
    EXPECT_EQ(oddSizes, std::vector<size_t>{});
    // A lost, repeated or swapped buffer breaks the chain of packets or of chunk ids.
    EXPECT_EQ(walk.fault, "");
    EXPECT_GT(walk.chunks, kChunks) << walk.digital << " digital packets and " << walk.idle << " GPIF time-outs in "
                                    << buffers << " buffers";
    EXPECT_GE(device->GetStreamStatistics().bulkTransfers, buffers);  // counted before the subscribers hear
    // The interrupt stream carries the firmware's first events (wall power, "Events enabled");
    // its reader runs on a thread of its own and may not have read them yet.
    EXPECT_TRUE(WaitUntil([&] { return device->GetStreamStatistics().interruptTransfers >= 1; }))
        << device->GetStreamStatistics().interruptTransfers;
}

}  // namespace
}  // namespace Zelkor::Testing

namespace Zelkor::Testing {
namespace {

struct VariantCase
{
    const char* name;
    std::optional<const char*> variable;  // set (empty value) for the whole case
    std::function<void(EmulatedKezOptions&)> change;
    std::function<void(KezDevice&, EmulatedKezFixture&, LogCapture&)> check;
};

TEST_F(KezDeviceRuntime, SwitchesAndFrontEndRevisionsShapeTheSequence)
{
    const std::vector<VariantCase> cases = {
        {"front end revision 0A: no timestamp offset check", std::nullopt,
         [](EmulatedKezOptions& o) { o.afeRecord.revision = "0A"; },
         [](KezDevice& device, auto&, LogCapture& log) {
             log.Sync();
             EXPECT_FALSE(log.Contains("Measured ADC/FPGA offset"));
             EXPECT_TRUE(device.GetSignalOffsets() ==
                         KezDeviceSignalOffsets::GetSignalOffsetsForDevice(*device.GetMetadata(),
                                                                           device.GetAfeMetadata(), std::nullopt));
         }},
        {"no heartbeat watchdog", "KEZ_DISABLE_HEARTBEAT", nullptr,
         [](KezDevice& device, auto& bench, LogCapture&) {
             EXPECT_EQ(bench.Kez()->HeartbeatTimeoutMs(), 0u);
             device.RequestHeartbeat().get();
             EXPECT_EQ(bench.Kez()->HeartbeatTimeoutMs(), 0u);
             EXPECT_TRUE(device.GetHealth().health.mTemperatures);
         }},
        {"no async stream", "ZELKOR_KEZ_DISABLE_ASYNC_EP", nullptr,
         [](KezDevice&, auto&, LogCapture& log) {
             log.Sync();
             EXPECT_TRUE(log.Contains("Starting interrupt read stream"));
             EXPECT_FALSE(log.Contains("Starting async read stream"));
         }},
        {"no interrupt stream", "ZELKOR_KEZ_DISABLE_INTERRUPT_EP", nullptr,
         [](KezDevice&, auto&, LogCapture& log) {
             log.Sync();
             EXPECT_FALSE(log.Contains("Starting interrupt read stream"));
             EXPECT_TRUE(log.Contains("Starting async read stream"));
         }},
    };
    for (const VariantCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        KezDevice::ResetConnectionHistory();
        ScopedEnvironment variable(c.variable.value_or("ZELKOR_UNUSED_TEST_SWITCH"),
                                   c.variable ? std::optional<std::string>("") : std::nullopt);
        EmulatedKezOptions options = HostCableIds();
        if (c.change)
            c.change(options);
        EmulatedKezFixture bench(options);
        LogCapture log;
        auto device = Ready(bench);
        ASSERT_TRUE(device);
        c.check(*device, bench, log);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
