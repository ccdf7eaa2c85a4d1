/*
 * Tests the Pelto8 device against an emulated two-FPGA board and in its simulated form. The
 * emulated cases build a fixture, plant faults or scripted replies in its board, run the device
 * through bench.host, and then inspect the commands that bench.device recorded or the errors
 * delivered to a callback. The simulated cases need no fixture and look at the buffers or the bus
 * width instead. Capture tests call Initialize before StartSampling.
 */
#include "pelto_interface/rulan/PeltoRulanDevice.h"

#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/testing/EmulatedTwoFpgaFixture.h"
#include "pelto_interface/two_fpga/testing/SimulatedBusWidth.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Zelkor::Testing {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Builds the smallest capture: digital channel 0 alone, with the other digital and all analog
// sides off. Starting from the model's own settings keeps its rate tables and channel list in
// place.
DeviceSettings OneDigitalChannel(PeltoRulanDevice& model, uint32_t rate = 1000000)
{
    DeviceSettings settings = model.GetDeviceSettings();
    for (uint32_t i = 0; i < 8; ++i)
    {
        settings.ChannelConfigByIndex(i).EnableDigital(i == 0);
        settings.ChannelConfigByIndex(i).EnableAnalog(false);
    }
    settings.SetAnalogAdvancedPerformanceOption(SampleRateOption(rate));
    return settings;
}

bool Contains(const std::vector<Bytes>& commands, const Bytes& command)
{
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

TEST(PeltoRulanDevice, DeviceIdIsReadThreeTimes)
{
    struct Case
    {
        std::vector<uint64_t> reads;
        std::optional<uint64_t> id;
    };
    // The cases cover full agreement, a bad first read that the next two outvote, a bad last read
    // and three different values. The third is refused because acceptance depends on the last two
    // reads agreeing.
    const Case cases[] = {{{0x22, 0x22, 0x22}, 0x22},
                          {{0x11, 0x22, 0x22}, 0x22},
                          {{0x22, 0x22, 0x11}, std::nullopt},
                          {{0x11, 0x22, 0x33}, std::nullopt}};
    for (const Case& c : cases)
    {
        EmulatedTwoFpgaFixture bench(DeviceType::Pelto8);
        bench.board->ScriptDeviceIdReads(c.reads);
        if (c.id)
        {
            PeltoRulanDevice model(DependencyInjector{}, bench.host);
            EXPECT_EQ(model.GetDeviceId(), (DeviceId{*c.id, DeviceType::Pelto8}));
        }
        else
        {
            try
            {
                // Refusal has to come from the constructor itself, so reaching the next statement
                // is a failure.
                PeltoRulanDevice model(DependencyInjector{}, bench.host);
                ADD_FAILURE() << "accepted";
            }
            catch (const DeviceError& e)
            {
                // The message must list the reads in the order they were made, in upper-case hex
                // with a 0X prefix, for example 0X11, 0X22, 0X33.
                EXPECT_EQ(std::string(e.message()),
                          fmt::format("Pelto 8 Device ID read complete failure. 3 IDs: {:#X}, {:#X}, {:#X}", c.reads[0],
                                      c.reads[1], c.reads[2]));
            }
        }
    }
}

TEST(PeltoRulanDevice, InitializeBringsTheBoardUpAndTheLedCommandCarriesTheColour)
{
    // The arguments 5 and 2 come back below as the revision text "5.2.0".
    EmulatedTwoFpgaFixture bench(DeviceType::Pelto8, 5, 2);
    PeltoRulanDevice model(DependencyInjector{}, bench.host);
    {
        ScopedEnvironment prototype("ZELKOR_ENABLE_PROTOTYPE", std::nullopt);
        model.Initialize();
    }
    EXPECT_TRUE(std::holds_alternative<DSReady>(model.GetState()));
    EXPECT_EQ(model.GetBoardRevision().mRevisionText, "5.2.0");
    EXPECT_EQ(bench.device->ConfigurationData().size(), 284626u);
    model.SetLedColor(0, 15, 0);
    // The six prefix bytes are followed by red 0, green 15 and blue 0, nine bytes in all.
    EXPECT_EQ(bench.device->Commands().back(), (Bytes{0x7B, 0x01, 0xB8, 0xC2, 0x00, 0xFF, 0, 15, 0}));
    // A negative value proves that the status byte is taken as signed; read as unsigned it would
    // come back as 251.
    bench.board->SetStatusValue(-5);
    EXPECT_EQ(model.ReadStatusValue(), -5.0);

    // Once unplugged, the LED call must throw, not return quietly.
    bench.device->Unplug();
    try
    {
        model.SetLedColor(0, 15, 0);
        FAIL();
    }
    catch (const RecoverableException& e)
    {
        // rfind with start position 0 can match only at the beginning, so this tests for a prefix
        // and leaves the rest of the message open.
        EXPECT_EQ(std::string(e.message()).rfind("IsConnectedTest Failed: ", 0), 0u) << e.message();
    }
}

TEST(PeltoRulanDevice, UnsupportedRevisionFailsInitialize)
{
    EmulatedTwoFpgaFixture bench(DeviceType::Pelto8, 6);
    PeltoRulanDevice model(DependencyInjector{}, bench.host);
    try
    {
        model.Initialize();
        ADD_FAILURE() << "accepted";
    }
    catch (const DeviceRevisionUnsupportedError& e)
    {
        EXPECT_EQ(std::string(e.message()), "Device hardware revision not supported: 6.0.0");
    }
    // The failure must strike before Initialize reaches its final state change.
    EXPECT_FALSE(std::holds_alternative<DSReady>(model.GetState()));
}

TEST(PeltoRulanDevice, CaptureStartsAndStopsWithItsCommandSequence)
{
    EmulatedTwoFpgaFixture bench(DeviceType::Pelto8, 3);
    PeltoRulanDevice model(DependencyInjector{}, bench.host);
    model.Initialize();
    // Atomic because the data callback adds to it while this thread polls it.
    std::atomic<uint64_t> received{0};
    std::vector<PeltoError> errors;
    auto data = model.RegisterDataCallback([&](DeviceId, LogicAnalyzerDevice::Buffer b) { received += b.size; });
    auto error = model.RegisterErrorCallback([&](DeviceId, const PeltoError& e) { errors.push_back(e); });
    DeviceSettings settings = OneDigitalChannel(model);
    // Remembers how many commands bring-up has already sent, so that the order checks below see
    // only the capture's traffic.
    const std::size_t before = bench.device->Commands().size();
    model.StartSampling(settings);
    WaitUntil([&] { return received.load() > 0u; });
    EXPECT_GT(received.load(), 0u);
    model.Stop();
    // One copy is taken and both ends of the range come from it, since iterators of two separate
    // results could not be combined.
    const auto all = bench.device->Commands();
    const std::vector<Bytes> commands(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Capture image, stop, start, FPGA start ... FPGA stop.
    const auto at = [&](const Bytes& c) { return std::find(commands.begin(), commands.end(), c) - commands.begin(); };
    // The lookup yields the first occurrence, so this is the stop byte sent during setup and not
    // the one that ends the capture. A missing command yields the list size, which is less than
    // nothing, so an absent stop byte fails here and an absent start byte fails on the next line.
    EXPECT_LT(at({0x02}), at({0x01}));
    EXPECT_LT(at({0x01}), at({0x80, 0x01, 0x00, 0x01}));
    EXPECT_TRUE(Contains(commands, {0x80, 0x01, 0x00, 0x00}));
    EXPECT_EQ(bench.device->StartCount(), 1u);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(bench.device->Violations().empty());
}

TEST(PeltoRulanDevice, AFailedCaptureImageIsReportedAndNothingStarts)
{
    EmulatedTwoFpgaFixture bench(DeviceType::Pelto8, 3);
    PeltoRulanDevice model(DependencyInjector{}, bench.host);
    model.Initialize();
    // The fault is planted after Initialize, so bring-up succeeds and only the capture setup runs
    // into it.
    bench.board->SetStuckBit(0x06, 0, false);
    std::vector<PeltoError> errors;
    auto error = model.RegisterErrorCallback([&](DeviceId, const PeltoError& e) { errors.push_back(e); });
    DeviceSettings settings = OneDigitalChannel(model);
    model.StartSampling(settings);
    // StartSampling returns normally on a setup failure; the callback is the one place where the
    // error shows, and it must arrive exactly once.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, PeltoErrorCode::DeviceSetupFailureException);
    EXPECT_EQ(bench.device->StartCount(), 0u);
}

TEST(PeltoRulanDevice, StopCallbackReportsAStopThatFailedOnACleanEnd)
{
    // The second stop command cannot be written.
    EmulatedTwoFpgaFixture bench(
        DeviceType::Pelto8, 3, 0, false, 0x2F,
        {{.kind = LegacyFault::CommandWriteFails, .fromPacket = 2, .command = LegacyProtocol::kStop}});
    PeltoRulanDevice model(DependencyInjector{}, bench.host);
    std::vector<PeltoError> errors;
    auto error = model.RegisterErrorCallback([&](DeviceId, const PeltoError& e) { errors.push_back(e); });
    // StopCallback is called directly, without a capture. The first call writes its stop command
    // successfully and must stay silent; the second meets the planted fault and must report it,
    // even though the stream itself ended with None.
    model.StopCallback(ReadStreamError::None);
    EXPECT_TRUE(errors.empty());
    model.StopCallback(ReadStreamError::None);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, PeltoErrorCode::OtherUsbException);
}

TEST(PeltoRulanDevice, SimulatedDeviceStreamsAtHighSpeed)
{
    PeltoRulanDevice model(DependencyInjector{}, DeviceId{0x77, DeviceType::Pelto8});
    model.Initialize();
    EXPECT_EQ(model.GetUsbSpeed(), UsbSpeed::USB_HIGH_SPEED);
    EXPECT_EQ(model.ReadStatusValue(), 37.0);
    std::atomic<int> buffers{0};
    auto data = model.RegisterDataCallback([&](DeviceId id, LogicAnalyzerDevice::Buffer) {
        // Buffers must carry the id given to the constructor.
        EXPECT_EQ(id.id, 0x77u);
        ++buffers;
    });
    DeviceSettings settings = OneDigitalChannel(model, 100000000);
    model.StartSampling(settings);
    // Waiting for two buffers shows that the stream goes on after its first delivery.
    WaitUntil([&] { return buffers.load() >= 2; });
    model.Stop();
    EXPECT_GE(buffers.load(), 2);
}

// The data bus is the model's (16 bits), whatever id the simulated device was given.
TEST(PeltoRulanDevice, SimulatedDeviceStreamsOnItsModelsBusWhateverItsId)
{
    // The id's type is varied on purpose: settings and bus width must follow the model type fixed
    // by the constructor, so each pass expects Pelto8 and 16 bits.
    for (const DeviceType idType : {DeviceType::Pelto8, DeviceType::Unknown, DeviceType::PeltoQor8})
    {
        SCOPED_TRACE(fmt::format("{}", idType));
        PeltoRulanDevice model(DependencyInjector{}, DeviceId{0x78, idType});
        model.Initialize();
        EXPECT_EQ(model.GetDeviceSettings().GetDeviceType(), DeviceType::Pelto8);
        EXPECT_EQ(SimulatedBusWidth(model, 100000000), 16u);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
