/*
 * Checks the Pelto16 driver by the commands, register values and FPGA image that reach an emulated
 * USB board, with a simulated device where no board is needed. A board test builds the bench first
 * and the model on its host second, calls the model, then reads back what the bench recorded.
 * Commands and register writes accumulate over a test, so checks index from the end or from a
 * count taken beforehand. FakeChannel is tested on its own, word by word, and the death tests pin
 * the messages of broken preconditions.
 */
#include "pelto_interface/pelto16/Pelto16Device.h"

#include "pelto_interface/FpgaImages.h"
#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/testing/EmulatedLegacyFixture.h"
#include "pelto_interface/testing/ModelOutput.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

using namespace LegacyProtocol;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using RegisterWrites = std::vector<std::pair<uint8_t, uint8_t>>;

// The rates on offer depend on how many channels are enabled, so the channel set is settled before
// the rate: 16 channels stop at 16 MHz, while a single channel is run at 100 MHz below. All 16 are
// switched off first, so the defaults of GetDeviceSettings cannot add channels to the caller's
// list.
DeviceSettings Choose(Pelto16Device& model, uint32_t rate, std::initializer_list<uint32_t> channels)
{
    DeviceSettings settings = model.GetDeviceSettings();
    for (uint32_t i = 0; i < 16; ++i)
        settings.ChannelConfigByIndex(i).EnableDigital(false);
    for (const uint32_t c : channels)
        settings.ChannelConfigByIndex(c).EnableDigital(true);
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(rate));
    return settings;
}

struct EmulatedPelto16Fixture : EmulatedLegacyFixture
{
    explicit EmulatedPelto16Fixture(std::vector<EmulatedLegacyFault> faults = {})
        : EmulatedLegacyFixture(LegacyOptions(DeviceType::Pelto16, 0x16, std::move(faults)))
    {
    }
    // Both variables are members, so they take effect once the base fixture is built and last as
    // long as the bench. A model declared after the bench is destroyed before it and therefore
    // lives entirely under these settings.
    ScopedEnvironment emulated{"ZELKOR_USB_BACKEND", "emulated"};
    ScopedEnvironment noFolder{"ZELKOR_FIRMWARE_DIR", std::nullopt};
};

TEST(Pelto16Device, InitializeLoadsTheLowVoltageImageAndFadesTheLed)
{
    EmulatedPelto16Fixture bench;
    Pelto16Device model(bench.host);
    EXPECT_EQ(model.GetDeviceId(), (DeviceId{0x16, DeviceType::Pelto16}));
    std::vector<double> progress;
    auto handle = model.RegisterStateChangeCallback([&](DeviceState s) {
        if (const auto* init = std::get_if<DSInitializing>(&s))
            progress.push_back(init->progress);
    });
    model.Initialize();
    EXPECT_TRUE(std::holds_alternative<DSReady>(model.GetState()));
    EXPECT_EQ(bench.device->ConfigurationData(), MakePlaceholderFpgaImage(Pelto16Device::kBitstreamSize, 1));
    EXPECT_EQ(bench.device->FpgaResets(), 1u);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), 1.0);
    const auto commands = bench.device->Commands();
    ASSERT_GE(commands.size(), 3u);
    // The last three commands are the LED upload and its setup. The second byte steps from 0x00 to
    // 0x20, which is 32, half of the 64 bytes that SetLedData insists on.
    EXPECT_EQ(Bytes(commands[commands.size() - 3].begin(), commands[commands.size() - 3].begin() + 3),
              (Bytes{0x7A, 0x00, 0x20}));
    EXPECT_EQ(commands[commands.size() - 2][1], 0x20);
    EXPECT_EQ(commands.back(), (Bytes{0x7B, 1, 0x6A, 0x18, 0, 1}));  // fade at 10 Hz: word 6250
    EXPECT_TRUE(bench.device->Violations().empty());

    const DeviceSettings settings = model.GetDeviceSettings();
    EXPECT_EQ(settings.GetVoltageOption(), "1.8V to 3.6V");
    std::vector<SampleRateOption> options;
    settings.GetDigitalOnlyPerforamnceOptions(options);
    ASSERT_EQ(options.size(), 9u);  // 16 channels x R within 300 Mbit/s
    // The fastest rate is listed first: 16 channels at 16 MHz need 256 Mbit/s, which stays under
    // the 300 Mbit/s limit.
    EXPECT_EQ(options.front().DigitalSampleRateHz(), 16000000u);
}

TEST(Pelto16Device, PlaceholderImagesStayOffRealDevices)
{
    // The plain legacy fixture is used because EmulatedPelto16Fixture would set the backend
    // variable to "emulated". Here both variables are cleared, so Initialize has to fail with an
    // error naming the folder variable, and no configuration data may have reached the board.
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto16));
    ScopedEnvironment backend("ZELKOR_USB_BACKEND", std::nullopt);
    ScopedEnvironment folder("ZELKOR_FIRMWARE_DIR", std::nullopt);
    Pelto16Device model(bench.host);
    try
    {
        model.Initialize();
        FAIL();
    }
    catch (const DeviceError& e)
    {
        EXPECT_NE(std::string(e.message()).find("ZELKOR_FIRMWARE_DIR"), std::string::npos);
    }
    EXPECT_TRUE(bench.device->ConfigurationData().empty());
}

TEST(Pelto16Device, StartWritesClockDividerAndChannelMask)
{
    EmulatedPelto16Fixture bench;
    Pelto16Device model(bench.host);
    // Initialize is skipped here, so the test builds the rate table itself before sampling on a
    // board.
    model.BuildSampleRateTable();
    DeviceSettings settings = Choose(model, 8000000, {0, 3, 15});
    // Marks where the commands of StartSampling begin, so that commands[before] is the first one
    // it sends: a stop, ahead of any configuration.
    const std::size_t before = bench.device->Commands().size();
    model.StartSampling(settings);
    // 24,000,000 / 983,040 is 24.4, cut to 24 blocks of 4096 bytes, or 98,304 bytes; the wait
    // further down asks for three such transfers.
    EXPECT_EQ(model.GetTransferSize(), 24u * 4096u);  // 24 Mbit/s / 983,040
    // Channels 0 and 3 are bits 0 and 3 of register 1 (0x09), and channel 15 is bit 7 of register
    // 6 (0x80). Register 15 keeps bit 2 set throughout, pulses bit 3 (12, then 4) and finally
    // gains bit 5 (36).
    EXPECT_EQ(bench.device->RegisterWrites(),
              (RegisterWrites{{15, 4}, {4, 4}, {11, 19}, {1, 0x09}, {6, 0x80}, {15, 12}, {15, 4}, {15, 36}}));
    const auto commands = bench.device->Commands();
    EXPECT_EQ(commands[before], Bytes{kStop});
    // The start command is second to last because one more command follows it; the same holds for
    // the stop below.
    EXPECT_EQ(commands[commands.size() - 2], Bytes{kStart});
    ASSERT_TRUE(bench.device->WaitForStreamedBytes(3 * 98304, 60s));
    ExpectStopsPromptly(model);
    EXPECT_EQ(bench.device->Commands()[bench.device->Commands().size() - 2], Bytes{kStop});
    EXPECT_EQ(bench.device->Register(15), 0);

    DeviceSettings all = Choose(model, 8000000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_TRUE(model.UpdateTransferSize(static_cast<uint32_t>(all.GetRequiredBitRate())));
    // 16 x 8 MHz is 128 Mbit/s, and 128,000,000 / 983,040 is 130.2, cut to 130 blocks.
    EXPECT_EQ(model.GetTransferSize(), 130u * 4096u);
    // One bit per second short of a full block would round down to zero, so the size is held at a
    // minimum of one block.
    model.UpdateTransferSize(983039);
    EXPECT_EQ(model.GetTransferSize(), 4096u);
    DeviceSettings fast = Choose(model, 100000000, {1});
    model.StartSampling(fast);
    EXPECT_EQ(bench.device->Register(4), 0);
    EXPECT_EQ(bench.device->Register(11), 0);
    model.Stop();
}

TEST(Pelto16Device, LedAndVoltageCommands)
{
    EmulatedPelto16Fixture bench;
    Pelto16Device model(bench.host);
    struct Case
    {
        double frequency;
        Bytes expected;
    };
    // Bytes 2 and 3 hold a little-endian word and byte 4 a divider, with word = 62500 / (frequency
    // x (divider + 1)), cut to an integer. At 1 Hz, 62500 / 3 gives 20833 (0x5161); at 0.05 Hz,
    // 1250000 / 41 gives 30487 (0x7717).
    const Case cases[] = {
        {10, {0x7B, 0, 0x6A, 0x18, 0, 0}}, {1, {0x7B, 0, 0x61, 0x51, 2, 0}}, {0.05, {0x7B, 0, 0x17, 0x77, 40, 0}}};
    for (const auto& c : cases)
    {
        model.SetupLed(false, false, c.frequency);
        EXPECT_EQ(bench.device->Commands().back(), c.expected) << c.frequency;
    }
    model.SetLed(15);
    EXPECT_EQ(bench.device->Register(5), 15);

    const std::size_t before = bench.device->Commands().size();
    model.SetLv33(false);  // the current choice: nothing is sent
    EXPECT_EQ(bench.device->Commands().size(), before);
    // A real change of voltage loads the second image in place of the first and also moves the
    // voltage option reported in the settings.
    model.SetLv33(true);
    EXPECT_TRUE(model.GetLv33());
    EXPECT_EQ(bench.device->ConfigurationData(), MakePlaceholderFpgaImage(Pelto16Device::kBitstreamSize, 2));
    EXPECT_EQ(model.GetDeviceSettings().GetVoltageOption(), "3.6V to 5.0V");

    // The LED setup command is made to fail, so SetLed must swallow the error and register 5 must
    // keep its 0 instead of taking the 3.
    EmulatedPelto16Fixture failing({{.kind = LegacyFault::CommandWriteFails, .fromPacket = 1, .command = kLedSetup}});
    Pelto16Device unreachable(failing.host);
    unreachable.SetLed(3);  // logged, not raised
    EXPECT_EQ(failing.device->Register(5), 0);
}

TEST(Pelto16Device, SimulatedDevicePreparesItsChannelsAndStops)
{
    Pelto16Device model(DeviceId{3, DeviceType::Pelto16});
    DeviceSettings settings = Choose(model, 1000000, {2, 5});
    model.StartSampling(settings);
    // Only enabled channels get a FakeChannel, in ascending order, so entry 1 belongs to channel
    // 5. The assertion guards that index.
    ASSERT_EQ(model.GetFakeChannels().size(), 2u);
    EXPECT_EQ(model.GetFakeChannels()[1].GetChannelIndex(), 5u);
    ExpectStopsPromptly(model);
    model.SetLed(15);  // no LED on a simulated device
}

TEST(FakeChannel, RandomAndListedTransitions)
{
    SeedLegacyRandom(1);
    FakeChannel random(0, 1000000);
    const uint16_t first = random.NextWord();
    EXPECT_EQ(first, 0);  // a transition at least 2 samples away; in the first word only if < 16
    EXPECT_EQ(random.GetPosition(), 16u);

    const std::vector<uint64_t> list{5};
    FakeChannel listed(1, 1000000);
    listed.SetTransitions(&list);
    // The earliest sample sits in the highest bit: five low samples, then eleven high ones, give
    // 0x07FF. Once the list is used up the level holds, hence the 0xFFFF words.
    EXPECT_EQ(listed.NextWord(), 0x07FF);
    EXPECT_EQ(listed.NextWord(), 0xFFFF);
    EXPECT_EQ(listed.NextWord(), 0xFFFF);

    const std::vector<uint64_t> two{3, 20};
    FakeChannel pair(2, 1000000);
    // Starting high, the level falls at sample 3 (0xE000) and rises at sample 20. Positions count
    // from the start of the stream, so 20 is the fifth sample of the second word.
    pair.SetState(1);
    pair.SetTransitions(&two);
    EXPECT_EQ(pair.NextWord(), 0xE000);
    EXPECT_EQ(pair.NextWord(), 0x0FFF);  // samples 16..19 low, high from 20
}

TEST(Pelto16DeviceDeathTest, ContractViolations)
{
    ZELKOR_EXPECT_DEATH(Pelto16SampleRateSettings(50000000, 0),
                        "Invalid Pelto16SampleRateSettings original_sample_rate");
    Pelto16Device model(DeviceId{3, DeviceType::Pelto16});
    ZELKOR_EXPECT_DEATH(model.SetupLed(false, false, 60), "Invalid repeat_frequency 60.000000");
    // One byte short of the required 64.
    const Bytes led(63);
    ZELKOR_EXPECT_DEATH(model.SetLedData(led.data(), 63), "Led data must be 64 bytes long.");
    ZELKOR_EXPECT_DEATH(
        {
            DeviceSettings empty(DeviceType::Pelto16, model.GetDeviceId(), true);
            empty.SetDigitalOnlyOptions({1000000});
            empty.SetDigitalOnlyPerformanceOption(SampleRateOption(1000000));
            model.StartSampling(empty);
        },
        "num_channels==0, division by zero problem");
    EmulatedPelto16Fixture bench;
    ZELKOR_EXPECT_DEATH(
        {
            Pelto16Device real(bench.host);
            real.BuildSampleRateTable();
            DeviceSettings s = real.GetDeviceSettings();
            s.SetDigitalOnlyOptions({3000000});
            s.SetDigitalOnlyPerformanceOption(SampleRateOption(3000000));
            real.StartSampling(s);
        },
        "Invalid sample rate set 3000000");
}

}  // namespace
}  // namespace Zelkor::Testing
