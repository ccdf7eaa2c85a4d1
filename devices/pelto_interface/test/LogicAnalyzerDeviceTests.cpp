/*
 * Checks the common base of the legacy models through TestModel, a minimal subclass whose
 * overrides send the start and stop bytes and record what the stream delivers. Most tests plug an
 * emulated device into a bus of its own, open it from the host side and compare what the model
 * reports with what the device saw. Stream results arrive through callbacks, so the tests poll
 * atomic fields with WaitUntil before they assert. Models built from a DeviceId alone have no USB
 * device and cover the simulated paths. The death test at the end covers broken preconditions.
 */
#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/LogicAnalyzerDevice.h"
#include "pelto_interface/testing/EmulatedLegacyFixture.h"

#include "base_device/DeviceErrors.h"
#include "usb_device/UsbErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace Zelkor::Testing {
namespace {

using namespace LegacyProtocol;
using namespace std::chrono_literals;

// The smallest model: start and stop bytes, data kept, the stream's end recorded.
class TestModel : public LogicAnalyzerDevice
{
public:
    // The order matters: endpoints are bound first, the controller features are built from them,
    // and only then is the id read through those features. A binding error therefore leaves the
    // constructor before any command is sent.
    explicit TestModel(std::shared_ptr<UsbDevice> usb, std::initializer_list<uint8_t> exactly = {})
        : LogicAnalyzerDevice(std::move(usb))
    {
        BindEndpoints(exactly);
        const DeviceType type = mUsbDevice->GetDeviceType();
        if (type == DeviceType::PeltoQor8 || type == DeviceType::PeltoQor16)
            mControllerFeatures = std::make_unique<Fx3DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
        else
            mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
        mDeviceId = {mControllerFeatures->ReadDeviceId(), mUsbDevice->GetDeviceType()};
    }
    explicit TestModel(DeviceId id) : LogicAnalyzerDevice(id) {}
    // The stream and the simulated thread use this class's overrides and fields, so both are
    // stopped here, while they still exist. In the base destructor the virtual calls would no
    // longer reach this class.
    ~TestModel() override
    {
        StopSimulatedDataThread();
        StopReadStream();
    }

    UsbSpeed GetUsbSpeed() override { return mUsbDevice ? mUsbDevice->GetUsbConnectionSpeed() : speed; }
    uint32_t GetGeneration() override { return 2; }
    DeviceSettings GetDeviceSettings() override { return DeviceSettings(DeviceType::Pelto4, mDeviceId, mSimulated); }
    void StartSampling(DeviceSettings&) override {}
    void Stop() override { StopReadStream(); }
    // The result decides the start handshake. The start byte goes out even when startAccepted is
    // false, so a refusal can be tested on a healthy device; a recoverable write failure counts as
    // a refusal too, while other exceptions pass through.
    bool SendStartRecordingCommand() override
    {
        const uint8_t start = kStart;
        try
        {
            mUsbDevice->Write(mCommandEndpoint, &start, 1, "start");
            return startAccepted;
        }
        catch (const RecoverableException&)
        {
            return false;
        }
    }
    void HandleReadData(Buffer buffer) override
    {
        bytes += buffer.size;
        ++transfers;
    }
    void StopCallback(ReadStreamError error) override
    {
        const uint8_t stop = kStop;
        mUsbDevice->Write(mCommandEndpoint, &stop, 1, "stop");
        stopError = error;
        // Set last, so a test that sees stopped already finds the final stopError and knows that
        // the stop byte was written.
        stopped = true;
    }

    using LogicAnalyzerDevice::SleepUntilOrInterrupted;
    using LogicAnalyzerDevice::StartSimulatedDataThread;
    using LogicAnalyzerDevice::StopSimulatedDataThread;

    // Reported only by a model without a USB device; otherwise the speed of the connection counts.
    UsbSpeed speed = UsbSpeed::USB_HIGH_SPEED;
    bool startAccepted = true;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> transfers{0};
    std::atomic<bool> stopped{false};
    // Starts as Unknown, so a check for None cannot pass unless StopCallback has run.
    std::atomic<ReadStreamError> stopError{ReadStreamError::Unknown};
};

TEST(LogicAnalyzerDevice, StreamStartsAfterTheStartCommandAndStopsCleanly)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4, 0x77));
    TestModel model(bench.host);
    EXPECT_EQ(model.GetDeviceId(), (DeviceId{0x77, DeviceType::Pelto4}));
    model.StartReadStream(4096, 4096 * 64);
    // The handshake returned after the start command reached the device.
    EXPECT_EQ(bench.device->StartCount(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return model.transfers >= 5; }));
    // The checks that follow do not wait, so StopReadStream must return only after StopCallback
    // has run and the device has taken the stop byte.
    model.StopReadStream();
    EXPECT_TRUE(model.stopped);
    EXPECT_EQ(model.stopError.load(), ReadStreamError::None);
    EXPECT_EQ(bench.device->StopCount(), 1u);
    EXPECT_FALSE(bench.device->IsStreaming());
    model.StopReadStream();  // nothing held: nothing happens
}

TEST(LogicAnalyzerDevice, RefusedStartCommandEndsTheHandshake)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4));
    TestModel model(bench.host);
    model.startAccepted = false;
    // A refused start does not throw here. It reaches the model later through StopCallback, as
    // OnSpooledError.
    model.StartReadStream(4096, 4096 * 64);
    ASSERT_TRUE(WaitUntil([&] { return model.stopped.load(); }));
    EXPECT_EQ(model.stopError.load(), ReadStreamError::OnSpooledError);
    // Stopping must also work on a stream that has already ended by itself.
    model.StopReadStream();
}

TEST(LogicAnalyzerDevice, StreamErrorFromTheDeviceReachesStopCallback)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4, 0x1234, {{.kind = LegacyFault::StreamError}}));
    TestModel model(bench.host);
    model.StartReadStream(4096, 4096 * 64);
    // Nobody calls stop before this point: the device's fault alone has to end the stream and run
    // StopCallback.
    ASSERT_TRUE(WaitUntil([&] { return model.stopped.load(); }));
    EXPECT_NE(model.stopError.load(), ReadStreamError::None);
    model.StopReadStream();
}

TEST(LogicAnalyzerDevice, ResponsivenessTest)
{
    // One ping each: the first passes; pings 2..5 are answered wrongly, so the sixth passes;
    // pings 7..11 all are, and from the 12th on the answers do not come.
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto16, 0x1234,
                                              {{.kind = LegacyFault::WrongPingAnswer, .times = 4, .fromPacket = 2},
                                               {.kind = LegacyFault::WrongPingAnswer, .times = 5, .fromPacket = 7},
                                               {.kind = LegacyFault::ReplyTimeout, .times = 5, .fromPacket = 12}}));
    // A healthy answer ends the test after one ping, which keeps the ping numbers of the later
    // calls in step with the faults above.
    EXPECT_TRUE(LogicAnalyzerDevice::IsDeviceResponsive(*bench.host));
    EXPECT_EQ(bench.device->Commands()[0], (std::vector<uint8_t>{kPing, kPingCheck}));

    EXPECT_TRUE(LogicAnalyzerDevice::IsDeviceResponsive(*bench.host));  // the fifth ping passes

    try
    {
        // One call tries at most five pings. This one uses up pings 7 to 11, all answered wrongly,
        // and then throws.
        LogicAnalyzerDevice::IsDeviceResponsive(*bench.host);
        // FAIL returns from the test and does not throw, so the catch below cannot hide a missing
        // exception.
        FAIL();
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "Device is not responsive, please reconnect the device. error: ping command "
                                  "produced incorrect result");
    }
    // Pings 12 to 16 get no answer at all; silence must end in the same exception type as wrong
    // answers.
    EXPECT_THROW(LogicAnalyzerDevice::IsDeviceResponsive(*bench.host), RecoverableException);
}

// The analog models (Pelto4, Pelto8 and the Qorvan editions) reset the reply endpoint before
// each ping; the digital-only ones do not.
TEST(LogicAnalyzerDevice, AnalogModelsResetTheReplyEndpointBeforeAPing)
{
    const struct
    {
        DeviceType type;
        uint32_t resets;
    } cases[] = {{DeviceType::Pelto, 0},  {DeviceType::Pelto16, 0},   {DeviceType::Pelto4, 1},
                 {DeviceType::Pelto8, 1}, {DeviceType::PeltoQor8, 1}, {DeviceType::PeltoQor16, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(EnumToName(c.type));
        EmulatedLegacyFixture bench(LegacyOptions(c.type));
        // Counted after the fixture has opened the device, and only the difference is compared, so
        // resets made while opening do not matter. The first ping succeeds, so one ping means at
        // most one reset.
        const uint32_t before = bench.device->UsbDevice()->ClearHaltCount(kReplyIn);
        EXPECT_TRUE(LogicAnalyzerDevice::IsDeviceResponsive(*bench.host));
        EXPECT_EQ(bench.device->UsbDevice()->ClearHaltCount(kReplyIn) - before, c.resets);
    }
}

TEST(LogicAnalyzerDevice, ResponsivenessTestChecksTheEndpointsFirst)
{
    // Four endpoints satisfy the count, so it is the addresses that have to be rejected here.
    EmulatedLegacyOptions wrong = LegacyOptions(DeviceType::Pelto);
    wrong.endpoints = {{0x01, UsbTransferType::Bulk, 512},
                       {0x81, UsbTransferType::Bulk, 512},
                       {0x82, UsbTransferType::Bulk, 512},
                       {0x03, UsbTransferType::Bulk, 512}};
    EmulatedLegacyFixture bench(wrong);
    try
    {
        LogicAnalyzerDevice::IsDeviceResponsive(*bench.host);
        FAIL();
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "Device failed 'IsDeviceResponsive' test; incorrect endpoints");
    }
    // With one endpoint too few the count gives its own message, and the check must fail before a
    // ping is sent.
    EmulatedLegacyOptions three = LegacyOptions(DeviceType::Pelto8);
    three.endpoints = {
        {0x01, UsbTransferType::Bulk, 512}, {0x81, UsbTransferType::Bulk, 512}, {0x82, UsbTransferType::Bulk, 512}};
    EmulatedLegacyFixture threeBench(three);
    try
    {
        LogicAnalyzerDevice::IsDeviceResponsive(*threeBench.host);
        FAIL();
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "Endpoint count is not 4.  The device is likely programmed with firmware from a "
                                  "different version and must be reconnected.");
    }
    EXPECT_TRUE(threeBench.device->Commands().empty());  // no ping
}

TEST(LogicAnalyzerDevice, EndpointsAreBoundByAddressAndCountedWhereTheModelAsks)
{
    const UsbEndpointDescriptor command{kCommandOut, UsbTransferType::Bulk, 512};
    const UsbEndpointDescriptor reply{kReplyIn, UsbTransferType::Bulk, 512};
    const UsbEndpointDescriptor data{kDataIn, UsbTransferType::Bulk, 512};
    const UsbEndpointDescriptor write{kStreamWriteOut, UsbTransferType::Bulk, 512};
    struct Case
    {
        const char* name;
        std::vector<UsbEndpointDescriptor> endpoints;
        // True passes the three wanted addresses to BindEndpoints, which then counts the endpoints
        // that match them. False passes an empty list, which turns the count off but still needs
        // the endpoints to be found.
        bool counted;
        const char* error;  // nullptr: bound
    };
    // In the first row four endpoints exist but only three match, so the count is right. A
    // repeated data endpoint matches twice and gives 4. In the last row nothing is counted, and
    // the search for the data endpoint fails; 130 is its address 0x82 in decimal.
    const Case cases[] = {
        {"another address is not counted", {write, command, reply, data}, true, nullptr},
        {"unchecked list with more", {command, reply, data, write}, false, nullptr},
        {"one missing", {command, reply}, true, "Incorrect endpoint count 2"},
        {"one twice", {command, reply, data, data}, true, "Incorrect endpoint count 4"},
        {"unchecked list without data", {command, reply}, false, "EP 130 not found"},
    };
    for (const Case& c : cases)
    {
        EmulatedLegacyOptions options = LegacyOptions(DeviceType::Pelto4, 0x42);
        options.endpoints = c.endpoints;
        EmulatedLegacyFixture f(options);
        try
        {
            const auto model = c.counted ? std::make_unique<TestModel>(
                                               f.host, std::initializer_list<uint8_t>{kCommandOut, kReplyIn, kDataIn})
                                         : std::make_unique<TestModel>(f.host);
            EXPECT_EQ(c.error, nullptr) << c.name;
            // The id is read over the bound command and reply endpoints, so the right value shows
            // that they were not mixed up.
            EXPECT_EQ(model->GetDeviceId().id, 0x42u) << c.name;
        }
        catch (const DeviceError& e)
        {
            ASSERT_NE(c.error, nullptr) << c.name;
            EXPECT_STREQ(e.message(), c.error) << c.name;
            // An empty command list proves that binding failed before the constructor tried to
            // read the id.
            EXPECT_TRUE(f.device->Commands().empty()) << c.name;
        }
    }
}

TEST(LogicAnalyzerDevice, TransferSizesAndTheirLimit)
{
    TestModel simulated(DeviceId{1, DeviceType::Pelto4});
    {
        // The inner block ends the limit before the next checks. On a real device the same value
        // would cut 8192 down to 4096, as the table below shows.
        ScopedEnvironment limit("ZELKOR_USB_TRANSFER_LIMIT", "1000");
        EXPECT_EQ(simulated.AdjustTransferSize(8192), 8192u);  // simulated: unchanged
    }
    EXPECT_EQ(simulated.ComputeTransferSize(0), 0u);
    // 983280 / 240 = 4097, one more than 4096, so the size goes up to 8192 and not down.
    EXPECT_EQ(simulated.ComputeTransferSize(983280), 8192u);  // q = 4097

    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4));
    TestModel model(bench.host);
    struct Case
    {
        std::optional<std::string> variable;
        uint32_t requested;
        uint32_t expected;
    };
    // A limit of 1000 is raised to 4096, the smallest cap, yet a request of 4000 already fits and
    // stays as it is. Zero and text without a number fall back to 4 MiB, the same as unset. In
    // 12288kb only the leading digits count; read as kilobytes it would have left 16384 alone.
    const Case cases[] = {
        {"1000", 8192, 4096},      {"1000", 4000, 4000},      {"0", 8 << 20, 4 << 20},
        {"abc", 8 << 20, 4 << 20}, {"12288kb", 16384, 12288}, {std::nullopt, 4 << 20, 4 << 20},
    };
    for (const auto& c : cases)
    {
        ScopedEnvironment limit("ZELKOR_USB_TRANSFER_LIMIT", c.variable);
        EXPECT_EQ(model.AdjustTransferSize(c.requested), c.expected) << c.variable.value_or("unset");
    }
    // At super speed the step is coarser: 240 * 16385 divided by 240 is one more than 16384, so
    // the result is 32768.
    simulated.speed = UsbSpeed::USB_SUPER_SPEED;
    EXPECT_EQ(simulated.ComputeTransferSize(240 * 16385), 32768u);

    EmulatedLegacyOptions super = LegacyOptions(DeviceType::PeltoQor8);
    super.superSpeed = true;
    EmulatedLegacyFixture superBench(super);
    TestModel superModel(superBench.host);
    ScopedEnvironment limit("ZELKOR_USB_TRANSFER_LIMIT", "20000");
    // The limit of 20000 is rounded down to 16384, so the transfer stays within it.
    EXPECT_EQ(superModel.AdjustTransferSize(40000), 16384u);
}

TEST(LogicAnalyzerDevice, ProgressReachesTheDeviceStateInSteps)
{
    TestModel model(DeviceId{1, DeviceType::Pelto16});
    std::vector<double> published;
    auto handle = model.RegisterStateChangeCallback([&](DeviceState s) {
        if (const auto* init = std::get_if<DSInitializing>(&s))
            published.push_back(init->progress);
    });
    // Progress is published only after a large enough step. 0.04 is too little, 0.06 goes out,
    // 0.10 is just 0.04 further and is held back, and 0.12 goes out. With true as the first
    // argument the given 0.3 is ignored and 1.0 is published.
    model.ReportProgress(false, 0.04);
    model.ReportProgress(false, 0.06);
    model.ReportProgress(false, 0.10);
    model.ReportProgress(false, 0.12);
    model.ReportProgress(true, 0.3);
    EXPECT_EQ(published, (std::vector<double>{0.06, 0.12, 1.0}));
    // A finished report is published again even though 1.0 was also the last value, which makes
    // the fourth entry.
    model.ReportProgress(true, 1.0);
    model.ReportProgress(false, 0.5);  // below the last (1.0): nothing
    EXPECT_EQ(published.size(), 4u);
    model.Initialize();
    model.ReportProgress(true, 1.0);  // a ready device shows no progress
    EXPECT_TRUE(std::holds_alternative<DSReady>(model.GetState()));
}

TEST(LogicAnalyzerDevice, SimulatedThreadStopsWhileSleeping)
{
    TestModel model(DeviceId{1, DeviceType::Pelto4});
    std::atomic<bool> sleeping{false};
    // The sleep of an hour is far longer than a test may run, so only the interruption can end it.
    // The flag is set just before the sleep, so the stop may come shortly before or during it, and
    // both must work.
    model.StartSimulatedDataThread([&] {
        sleeping = true;
        model.SleepUntilOrInterrupted(std::chrono::system_clock::now() + 1h);
    });
    ASSERT_TRUE(WaitUntil([&] { return sleeping.load(); }));
    model.StopSimulatedDataThread();  // returns at once: the stop wakes the sleeper
    SUCCEED();
}

TEST(LogicAnalyzerDevice, ErrorCodesAndHelpers)
{
    EXPECT_EQ(ToPeltoErrorCode(ReadStreamError::None), PeltoErrorCode::NoException);
    EXPECT_EQ(ToPeltoErrorCode(ReadStreamError::ReadTimeout), PeltoErrorCode::ReadTimeoutException);
    EXPECT_EQ(ToPeltoErrorCode(ReadStreamError::TransferSubmissionFailure), PeltoErrorCode::ReadQueueException);
    EXPECT_EQ(ToPeltoErrorCode(ReadStreamError::OnSpooledError), PeltoErrorCode::StartCommandException);
    // This error and Unknown have no code of their own and share OtherUsbException.
    EXPECT_EQ(ToPeltoErrorCode(ReadStreamError::ReadTimeoutWithEmptyPool), PeltoErrorCode::OtherUsbException);
    EXPECT_EQ(ToPeltoErrorCode(ReadStreamError::Unknown), PeltoErrorCode::OtherUsbException);
    EXPECT_EQ(EnumCount<PeltoErrorCode>(), 7u);
    EXPECT_EQ(fmt::format("{}", PeltoErrorCode::MemoryException), "MemoryException");
    // 3 is not the value of any of the seven codes, so the codes are not simply numbered 0 to 6
    // and a cast number may have no name.
    EXPECT_THROW(EnumToName(static_cast<PeltoErrorCode>(3)), std::runtime_error);
    // 8000000 bits are 1000000 bytes a second, and the limit is 120 times that.
    EXPECT_EQ(StreamMemoryLimitForBitRate(8000000), 120000000u);
    EXPECT_EQ(Detail::GetGpifBitWidthForDevice(DeviceType::Pelto), 8u);
    EXPECT_EQ(Detail::GetGpifBitWidthForDevice(DeviceType::Pelto4), 16u);
    EXPECT_EQ(Detail::GetGpifBitWidthForDevice(DeviceType::Kez), 32u);
    TestModel model(DeviceId{1, DeviceType::Pelto4});
    // An empty callback is refused at registration, before an error could ever try to call it.
    EXPECT_THROW(model.RegisterErrorCallback({}), std::runtime_error);
    EXPECT_FALSE(model.IsConnected(nullptr));

    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::PeltoQor8));
    EXPECT_THROW(Detail::FindEndpoint(0x06, *bench.host), UsbUnknownError);
}

TEST(LogicAnalyzerDevice, EepromSizeOfTheFittedChip)
{
    struct Case
    {
        DeviceType type;
        uint32_t chip;
        uint32_t expected;
    };
    // A chip size of 0 does not mean an empty chip: the expected size is then 256 bytes for Pelto
    // and 4096 for PeltoQor8. Other sizes must be detected as they are.
    for (const Case c : {Case{DeviceType::Pelto, 128, 128}, Case{DeviceType::Pelto, 0, 256},
                         Case{DeviceType::PeltoQor8, 1024, 1024}, Case{DeviceType::PeltoQor8, 0, 4096}})
    {
        EmulatedLegacyOptions config = LegacyOptions(c.type, 0xFEEDFACE);
        config.eepromChipSize = c.chip;
        EmulatedLegacyFixture bench(config);
        TestModel model(bench.host);
        EXPECT_EQ(model.DetectEepromSize(), c.expected);
        // The whole read must cover exactly the detected size, neither stopping short nor running
        // past the end of the chip.
        EXPECT_EQ(model.ReadWholeEeprom().size(), c.expected);
    }
}

TEST(LogicAnalyzerDeviceDeathTest, ContractViolations)
{
    ZELKOR_EXPECT_DEATH(Detail::GetGpifBitWidthForDevice(DeviceType::Unknown), "Unsupported");
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4));
    // The model is made inside the statement, so its stream belongs to the process that is meant
    // to die. The second start breaks the rule of one stream per model: StopReadStream has to come
    // between two starts.
    ZELKOR_EXPECT_DEATH(
        {
            TestModel model(bench.host);
            model.StartReadStream(4096, 4096 * 64);
            model.StartReadStream(4096, 4096 * 64);
        },
        "mReadStreamId.has_value");
}

}  // namespace
}  // namespace Zelkor::Testing
