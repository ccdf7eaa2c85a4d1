/*
 * Checks bring-up, capture set-up, front-end control and input reading of the two-FPGA base class
 * by the traffic they leave on an emulated board. A TwoFpgaTestDevice runs over the bench's host
 * side; afterwards a test compares the logged register writes, the ADC writes and the downloaded
 * image with literal values. Faults are planted in the board before the call under test: stuck
 * register bits, bitslip that never clears, missing lock bits. Bring-up tests run the whole
 * BringUp, while the others mostly start from EmulatedFrontEndFixture, which only sets the
 * revision. The register log keeps growing over a bench's life, so a test either filters it by
 * register or cuts off its earlier part.
 */
#include "pelto_interface/FpgaImages.h"
#include "pelto_interface/testing/EmulatedTwoFpgaFixture.h"
#include "pelto_interface/two_fpga/BoardRevision.h"
#include "pelto_interface/two_fpga/testing/TwoFpgaTestDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace Zelkor::Testing {
namespace {

using AdcWrites = std::vector<std::pair<uint16_t, uint16_t>>;
using RegisterWrites = std::vector<std::pair<uint8_t, uint8_t>>;

// Keeps the order of the log and its repeats, so a pulse such as 0x40 then 0x00 can be compared as
// a sequence. An empty result means the register was not written at all.
std::vector<uint8_t> WrittenValues(const RegisterWrites& writes, uint8_t reg)
{
    std::vector<uint8_t> values;
    for (const auto& [r, v] : writes)
        if (r == reg)
            values.push_back(v);
    return values;
}

// A device on the bench with the revision set as the model's Initialize would, without the
// download (the front-end tests do not need it).
struct EmulatedFrontEndFixture
{
    // The bench is made first because the device is built on its host side; the member order below
    // decides this, not the order of the initialisers.
    EmulatedFrontEndFixture(DeviceType type, uint32_t major, bool superSpeed = false)
        : bench(type, static_cast<int>(major), 0, superSpeed), device(DependencyInjector{}, bench.host)
    {
        // DescribeRevision also reports an image choice through this pointer; nothing is
        // downloaded here, so it is dropped.
        FpgaImageChoice unused;
        device.SetRevision(DescribeRevision(type, {major, 0}, true, &unused));
        // Starts the ADC log afresh, so a test's expected list holds only what its own calls send.
        bench.board->ClearAdcWrites();
    }
    // Must stay declared before the device: members are destroyed in reverse, so the device goes
    // while its bench still exists.
    EmulatedTwoFpgaFixture bench;
    TwoFpgaTestDevice device;
};

TEST(TwoFpgaBringUp, EachAdcFamilyIsProgrammedAndTheBanksLeftAsTheModelWants)
{
    // One board and what its bring-up must send. The adc list is compared whole and in order,
    // since registers such as 0x08 are written several times and only the sequence tells reset
    // from final state. The bankPower list holds the values for register 0x15; an empty one
    // demands that the register is left alone.
    struct Case
    {
        const char* name;
        DeviceType type;
        uint32_t major;
        AdcWrites adc;
        std::vector<uint8_t> bankPower;
    };
    // The two AD9637 rows show the difference in the end state: PeltoQor8 finishes with 1 in ADC
    // register 0x08 and 0 in bank register 0x15, whereas Pelto8 finishes with 0 in 0x08 and never
    // touches 0x15.
    const Case cases[] = {
        {"HMCAD1100 on Pelto8",
         DeviceType::Pelto8,
         0,
         {{0x25, 0},
          {0x45, 0},
          {0x11, 0x555},
          {0x12, 0x666},
          {0x2A, 0x1111},
          {0x2B, 0x1111},
          {0x46, 4},
          {0x50, 0},
          {0x55, 0x20},
          {0x56, 2}},
         {}},
        {"HMCAD1100 on PeltoQor8",
         DeviceType::PeltoQor8,
         0,
         {{0x25, 0},
          {0x45, 0},
          {0x11, 0x444},
          {0x12, 0x777},
          {0x2A, 0x1111},
          {0x2B, 0x1111},
          {0x46, 4},
          {0x50, 0},
          {0x55, 0x20},
          {0x56, 0},
          {0x0F, 0x0100}},
         {0x00}},
        {"AD9637 on PeltoQor8: powered down after the checks",
         DeviceType::PeltoQor8,
         1,
         {{0x08, 3},
          {0x08, 0},
          {0x0D, 0},
          {0x15, 0x21},
          {0x21, 0xC2},
          {0x05, 0x0F},
          {0x04, 0x0F},
          {0x10, 0},
          {0x18, 4},
          {0x08, 1},
          {0x08, 0},
          {0x08, 3},
          {0x08, 0},
          {0x08, 1}},
         {0x00}},
        {"AD9637 on Pelto8: stays enabled",
         DeviceType::Pelto8,
         7,
         {{0x08, 3},
          {0x08, 0},
          {0x0D, 0},
          {0x15, 0x21},
          {0x21, 0xC2},
          {0x05, 0x0F},
          {0x04, 0x0F},
          {0x10, 0},
          {0x18, 4},
          {0x08, 0},
          {0x08, 3},
          {0x08, 0}},
         {}},
        {"ADS528x on a Lattice PeltoQor16",
         DeviceType::PeltoQor16,
         4,
         {{0x00, 1},
          {0x0F, 0},
          {0x11, 0x777},
          {0x12, 0x4444},
          {0x2A, 0x1111},
          {0x2B, 0x1111},
          {0x42, 0x8040},
          {0x46, 0x8204},
          {0x0F, 0x0100}},
         {0x00}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EmulatedTwoFpgaFixture bench(c.type, static_cast<int>(c.major));
        TwoFpgaTestDevice device(DependencyInjector{}, bench.host);
        device.BringUp();
        // The choice is dereferenced unchecked, so a new row needs a type and revision for which
        // an image exists.
        const FpgaImageChoice image = *ChooseFpgaImage(c.type, c.major);
        EXPECT_EQ(bench.device->ConfigurationData(), MakePlaceholderFpgaImage(image.size, image.placeholderModel));
        EXPECT_EQ(bench.board->AdcWrites(), c.adc);
        const RegisterWrites writes = bench.device->RegisterWrites();
        EXPECT_EQ(WrittenValues(writes, 0x15), c.bankPower);
        // The echo check writes its pattern to 0x7F twice during one bring-up.
        EXPECT_EQ(WrittenValues(writes, 0x7F), (std::vector<uint8_t>{0xAA, 0xAA}));
        EXPECT_GE(bench.board->BitslipRestarts(), 1u);  // register 0x19 read last
        EXPECT_TRUE(bench.device->Violations().empty());
    }
}

TEST(TwoFpgaBringUp, OlderFpgaClockResetSequence)
{
    EmulatedFrontEndFixture f(DeviceType::Pelto8, 3);
    f.device.ResetMainDcm();
    // Starting from 0x1E, the sequence clears one bit per write: bit 1, bit 2, bit 4, and bit 3
    // last. Bit 4 going before bit 3 is part of what is pinned here.
    EXPECT_EQ(WrittenValues(f.bench.device->RegisterWrites(), 0x00),
              (std::vector<uint8_t>{0x1E, 0x1C, 0x18, 0x08, 0x00}));
}

TEST(TwoFpgaBringUp, AnFpgaThatDoesNotEchoFailsTheInitialisation)
{
    EmulatedTwoFpgaFixture bench(DeviceType::Pelto8, 0);
    // The echo pattern 0xAA has bit 0 clear, so with that bit stuck high it comes back as 0xAB and
    // the comparison fails.
    bench.board->SetStuckBit(0x7F, 0, true);
    TwoFpgaTestDevice device(DependencyInjector{}, bench.host);
    try
    {
        device.BringUp();
        // Records the failure without leaving the test, so the check after the handler still runs.
        ADD_FAILURE() << "no exception";
    }
    catch (const RecoverableException& e)
    {
        EXPECT_EQ(std::string(e.message()), "Fpga initialization failed");
    }
    EXPECT_FALSE(device.IsFpgaResponsive());
}

TEST(TwoFpgaBringUp, TesterSkipsTheDownloadAndTheFpgaInit)
{
    EmulatedTwoFpgaFixture bench(DeviceType::PeltoQor8, 4);
    auto tester = std::make_shared<DeviceTester>();
    tester->mSkipBitstreamDownload = true;
    tester->mSkipFpgaInit = true;
    // Counts calls of the hook, which has to run once even though the download itself is skipped.
    int after = 0;
    tester->mAfterDownload = [&](LogicAnalyzerDevice&) { ++after; };
    DependencyInjector injector;
    injector.Add(tester);
    TwoFpgaTestDevice device(injector, bench.host);
    device.BringUp();
    EXPECT_TRUE(bench.device->ConfigurationData().empty());
    EXPECT_TRUE(bench.device->RegisterWrites().empty());
    EXPECT_EQ(after, 1);
}

// A tester registered for the controller download only (a custom program file) is the same
// service the two-FPGA models read, and its defaults change nothing here: the configuration
// image is still downloaded and the FPGA brought up.
TEST(TwoFpgaBringUp, TesterWithOnlyACustomProgramPathLeavesTheBringUpAlone)
{
    EmulatedTwoFpgaFixture bench(DeviceType::PeltoQor8, 4);
    auto tester = std::make_shared<DeviceTester>();
    tester->mCustomFirmwareImagePath = "fx3.img";
    DependencyInjector injector;
    injector.Add(tester);
    TwoFpgaTestDevice device(injector, bench.host);
    device.BringUp();
    const FpgaImageChoice image = *ChooseFpgaImage(DeviceType::PeltoQor8, 4);
    EXPECT_EQ(bench.device->ConfigurationData(), MakePlaceholderFpgaImage(image.size, image.placeholderModel));
    EXPECT_EQ(WrittenValues(bench.device->RegisterWrites(), 0x7F), (std::vector<uint8_t>{0xAA, 0xAA}));
}

// The capture register image of a digital-only or analog-only choice.
RegisterWrites CaptureImage(DeviceType type, std::optional<uint32_t> digital,
                            std::optional<std::pair<uint32_t, uint32_t>> analog, uint32_t major = 0)
{
    // The Qorvan types are put on a super-speed bench, the others are not.
    EmulatedFrontEndFixture f(type, major, TwoFpgaTestDevice::Qorvan(type));
    DeviceSettings settings = f.device.GetDeviceSettings();
    // Digital goes on channel 0 and analog on channel 1, so the two enable masks differ: 0x01
    // against 0x02. A caller gives exactly one of the two rates; with neither, the analog pair
    // below would be read while empty.
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
    {
        settings.ChannelConfigByIndex(i).EnableDigital(digital.has_value() && i == 0);
        settings.ChannelConfigByIndex(i).EnableAnalog(analog.has_value() && i == 1);
    }
    if (digital)
        settings.SetAnalogAdvancedPerformanceOption(SampleRateOption(*digital));
    else
        settings.SetAnalogAdvancedPerformanceOption(
            SampleRateOption(0, false, analog->first, true, 0, analog->first != analog->second, analog->second));
    // Marks the end of the log so far; only the writes made by SetCaptureParameters are returned.
    const std::size_t before = f.bench.device->RegisterWrites().size();
    f.device.SetCaptureParameters(settings);
    const RegisterWrites all = f.bench.device->RegisterWrites();
    return RegisterWrites(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

// One digital channel (0) at 1 MHz.
DeviceSettings OneDigitalChannel(TwoFpgaTestDevice& device)
{
    DeviceSettings settings = device.GetDeviceSettings();
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
    {
        settings.ChannelConfigByIndex(i).EnableDigital(i == 0);
        settings.ChannelConfigByIndex(i).EnableAnalog(false);
    }
    settings.SetAnalogAdvancedPerformanceOption(SampleRateOption(1000000));
    return settings;
}

// Gives the first write of the register, where WrittenValues gives all of them. A missing register
// fails the test but does not end it, and 0xEE stands in so that the end iterator is not read.
uint8_t Value(const RegisterWrites& writes, uint8_t reg)
{
    const auto it = std::find_if(writes.begin(), writes.end(), [&](const auto& w) { return w.first == reg; });
    EXPECT_NE(it, writes.end()) << "register " << int(reg);
    return it == writes.end() ? 0xEE : it->second;
}

// Pins how a sample rate becomes register values, first for digital captures on eight-channel
// models, then for a few analog ones.
TEST(TwoFpgaCapture, DecimationCodesByModel)
{
    struct Case
    {
        DeviceType type;
        uint32_t rate;
        uint16_t code;
        int divider;  // -1: no 0x1A
    };
    // Pelto8 takes 200 MHz over the rate, less one: 200 - 1 = 199 at 1 MHz and 2 - 1 = 1 at 100
    // MHz. PeltoQor8 takes 100 MHz over the rate with nothing subtracted, giving 100 and 1. Its
    // rates of 500, 250 and 125 MHz keep code 0 and are told apart by the divider 0, 1, 2, a
    // halving per step.
    const Case cases[] = {
        {DeviceType::PeltoQor8, 500000000, 0, 0}, {DeviceType::PeltoQor8, 250000000, 0, 1},
        {DeviceType::PeltoQor8, 125000000, 0, 2}, {DeviceType::PeltoQor8, 100000000, 1, 0},
        {DeviceType::PeltoQor8, 1000000, 100, 0}, {DeviceType::Pelto8, 1000000, 199, -1},
        {DeviceType::Pelto8, 100000000, 1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("{} at {} Hz", c.type, c.rate));
        const RegisterWrites image = CaptureImage(c.type, c.rate, std::nullopt);
        // The 16-bit code is split with its low byte in 0x0B and its high byte in 0x0C; the codes
        // of these rows all fit the low byte.
        EXPECT_EQ(Value(image, 0x0B), c.code & 0xFF);
        EXPECT_EQ(Value(image, 0x0C), c.code >> 8);
        EXPECT_EQ(Value(image, 0x06), 0x01);
        EXPECT_EQ(Value(image, 0x0E), 1);  // one digital word per cycle
        if (c.divider >= 0)
            EXPECT_EQ(Value(image, 0x1A), c.divider);
        else
            EXPECT_EQ(std::count_if(image.begin(), image.end(), [](const auto& w) { return w.first == 0x1A; }), 0);
        // These eight-channel digital images must leave 0x07 and 0x09 out entirely; the
        // sixteen-channel image further down does write 0x09.
        EXPECT_EQ(
            std::count_if(image.begin(), image.end(), [](const auto& w) { return w.first == 0x07 || w.first == 0x09; }),
            0);
    }
    EXPECT_EQ(Value(CaptureImage(DeviceType::Pelto8, std::nullopt, std::pair{10000000u, 10000000u}), 0x0A), 1);
    EXPECT_EQ(Value(CaptureImage(DeviceType::Pelto8, std::nullopt, std::pair{5000000u, 5000000u}), 0x0A), 4);
    const RegisterWrites lattice =
        CaptureImage(DeviceType::PeltoQor16, std::nullopt, std::pair{50000000u, 50000000u}, 4);
    // Analog is on for channel 1 alone, which is bit 1 of 0x08, hence 0x02 there and nothing in
    // 0x09.
    EXPECT_EQ(Value(lattice, 0x09), 0);
    EXPECT_EQ(Value(lattice, 0x08), 0x02);
    EXPECT_EQ(Value(lattice, 0x1B), 0);
    EXPECT_EQ(Value(lattice, 0x12), 0x04);  // "3.3+ Volts"
}

// Parameters are read back after writing: at 1 MHz the code is 199, or 0xC7, and with bit 7 held
// low register 0x0B returns 0x47 instead.
TEST(TwoFpgaCapture, AStuckBitFailsTheReadBack)
{
    EmulatedFrontEndFixture f(DeviceType::Pelto8, 0);
    f.bench.board->SetStuckBit(0x0B, 7, false);  // code 199 has bit 7 set
    DeviceSettings settings = OneDigitalChannel(f.device);
    try
    {
        f.device.SetCaptureParameters(settings);
        ADD_FAILURE() << "accepted";
    }
    catch (const RecoverableException& e)
    {
        EXPECT_EQ(std::string(e.message()), "Capture parameter failed to download to device");
    }
}

TEST(TwoFpgaCapture, NoEnabledChannelIsRefusedInsteadOfDividingByZero)
{
    EmulatedFrontEndFixture f(DeviceType::PeltoQor8, 0);
    DeviceSettings settings = OneDigitalChannel(f.device);
    // Takes away the only enabled channel, leaving no digital and no analog one.
    settings.ChannelConfigByIndex(0).EnableDigital(false);
    EXPECT_THROW(f.device.SetCaptureParameters(settings), RecoverableException);
}

// Each failed attempt restarts the bitslip once, so ten restarts are ten attempts before the reset
// throws.
TEST(TwoFpgaFrontEnd, LatticeClockResetGivesUpWithBitslipErrorAfterTenAttempts)
{
    EmulatedFrontEndFixture f(DeviceType::PeltoQor16, 4);
    f.bench.board->SetBitslip(0, EmulatedTwoFpgaBoard::kNever);
    EXPECT_THROW(f.device.ResetMainDcm(), BitslipError);
    EXPECT_EQ(f.bench.board->BitslipRestarts(), 10u);
    EXPECT_EQ(WrittenValues(f.bench.device->RegisterWrites(), 0x00).front(), 0x04);  // PLL reset pulse first
}

TEST(TwoFpgaFrontEnd, BitslipThatClearsAndTheSecondAdcOfAnEightChannelBoard)
{
    EmulatedFrontEndFixture cleared(DeviceType::PeltoQor16, 4);
    // The bitslip clears at the third restart, so the loop ends there, well below its limit of
    // ten.
    cleared.bench.board->SetBitslip(1, 3);
    cleared.device.ResetMainDcm();
    EXPECT_EQ(cleared.bench.board->BitslipRestarts(), 3u);

    EmulatedFrontEndFixture eight(DeviceType::PeltoQor8, 4);
    eight.bench.board->SetBitslip(1, EmulatedTwoFpgaBoard::kNever);  // bit 2 means nothing here
    eight.device.ResetMainDcm();
    EXPECT_EQ(eight.bench.board->BitslipRestarts(), 1u);
    // Passes by not throwing: the bit that never clears belongs to a second ADC, which an
    // eight-channel board must ignore here too.
    eight.device.SetAds528xEnabled(true);
}

TEST(TwoFpgaFrontEnd, PllThatDoesNotLockIsADeviceError)
{
    EmulatedFrontEndFixture f(DeviceType::PeltoQor8, 5);
    // With no lock bit set both PLLs count as unlocked. The message is compared whole, so its
    // wording and the status in hex are fixed by this test.
    f.bench.board->SetStatusLockBits(0x00);
    try
    {
        f.device.ResetMainDcm();
        ADD_FAILURE() << "no exception";
    }
    catch (const DeviceError& e)
    {
        EXPECT_EQ(std::string(e.message()),
                  "PLL(s) failed to lock after PLL reset! system PLL: NOT locked, PCLK PLL: NOT locked. "
                  "status register: 0x0");
    }
}

TEST(TwoFpgaFrontEnd, BankPowerBySpeedAndOption)
{
    struct Case
    {
        bool superSpeed;
        bool on;
        bool option;
        uint8_t banks;
    };
    // When switched on, both banks (0x03) are powered if either super speed or the option asks for
    // it, otherwise only the first (0x01). Switching off gives 0x00 even with the option set.
    const Case cases[] = {
        {false, true, false, 0x01}, {false, true, true, 0x03}, {true, true, false, 0x03}, {false, false, true, 0x00}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("super {} on {} option {}", c.superSpeed, c.on, c.option));
        EmulatedFrontEndFixture f(DeviceType::PeltoQor16, 4, c.superSpeed);
        f.device.SetBankPower(c.on, c.option);
        EXPECT_EQ(WrittenValues(f.bench.device->RegisterWrites(), 0x15), (std::vector<uint8_t>{c.banks}));
        // The ADC gets a single write to 0x0F, with 0x0100 set for off and cleared for on.
        EXPECT_EQ(f.bench.board->AdcWrites(), (AdcWrites{{0x0F, c.on ? 0x0000 : 0x0100}}));
    }
}

// Switching on has its own limits and errors: it gives up on bitslip after five restarts, not the
// ten of ResetMainDcm, and reports a RecoverableException.
TEST(TwoFpgaFrontEnd, BankPowerFailures)
{
    EmulatedFrontEndFixture slipping(DeviceType::PeltoQor16, 4);
    slipping.bench.board->SetBitslip(1, EmulatedTwoFpgaBoard::kNever);
    EXPECT_THROW(slipping.device.SetBankPower(true, false), RecoverableException);
    EXPECT_EQ(slipping.bench.board->BitslipRestarts(), 5u);

    EmulatedFrontEndFixture unlocked(DeviceType::PeltoQor8, 4);
    // One lock bit alone is not enough for the enable to succeed.
    unlocked.bench.board->SetStatusLockBits(0x20);
    try
    {
        unlocked.device.SetBankPower(true, false);
        ADD_FAILURE() << "no exception";
    }
    catch (const RecoverableException& e)
    {
        EXPECT_EQ(std::string(e.message()), "PLL did not lock during enable process");
    }

    EmulatedFrontEndFixture dcm(DeviceType::PeltoQor8, 1);
    dcm.bench.board->SetStatusLockBits(0x80);  // main DCM not locked
    EXPECT_THROW(dcm.device.SetBankPower(true, false), RecoverableException);
}

// The table is looked up before anything is sent, so a pair it lacks throws and leaves the ADC log
// empty. That check has to come before the valid call, which adds two writes.
TEST(TwoFpgaFrontEnd, Ads528xDriveTable)
{
    EmulatedFrontEndFixture f(DeviceType::PeltoQor8, 4);
    EXPECT_THROW(f.device.SetAds528xDrive(4.0, 125), std::out_of_range);
    EXPECT_THROW(f.device.SetAds528xDrive(4.5, 100), std::out_of_range);
    EXPECT_TRUE(f.bench.board->AdcWrites().empty());
    f.device.SetAds528xDrive(4.5, 0);
    EXPECT_EQ(f.bench.board->AdcWrites(), (AdcWrites{{0x11, 0x777}, {0x12, 0x0000}}));
}

TEST(TwoFpgaFrontEnd, Register55Steps)
{
    // A step is 0.3125 and step 32 is zero, so step 63 is 31 * 0.3125 = 9.6875. The value 0.15625
    // lies exactly halfway and stays at 32, while 0.2 is nearer to 33. Values outside the range
    // are held at step 0 or 63.
    const std::pair<double, uint16_t> cases[] = {{0.0, 32},  {0.15625, 32}, {0.2, 33},
                                                 {-12.0, 0}, {-10.0, 0},    {20.0, 63}};
    for (const auto& [value, step] : cases)
        EXPECT_EQ(Pelto2FpgaDevice::NearestReg55Step(value), step) << value;
    EXPECT_DOUBLE_EQ(Pelto2FpgaDevice::Reg55StepValue(63), 9.6875);
}

// Asking for the same mode again sends nothing; only entering and leaving it write 0x25, which is
// why three calls give two writes.
TEST(TwoFpgaFrontEnd, AdcTestDataModeSwitchesThePattern)
{
    EmulatedFrontEndFixture f(DeviceType::PeltoQor8, 4);
    f.device.SetDataMode(CaptureDataMode::AdcTestData);
    f.device.SetDataMode(CaptureDataMode::AdcTestData);
    f.device.SetDataMode(CaptureDataMode::FpgaTestData);
    EXPECT_EQ(f.bench.board->AdcWrites(), (AdcWrites{{0x25, 0x40}, {0x25, 0x00}}));
}

// A channel's 12 bits are a low byte and a nibble holding the top bits, two channels sharing a
// nibble register with the even one in the low half. Channel 0 reads 0x800, which is -2048,
// channel 1 reads 0x7FF, or 2047, and channel 8 reads 0x234. Channels 8 and up start at 0x4C + 12,
// with their nibbles from 0x4C + 20.
TEST(TwoFpgaInputs, LatchedCodesAreSignExtendedAndLevelsReadByBit)
{
    EmulatedFrontEndFixture f(DeviceType::PeltoQor16, 4);
    f.bench.device->SetRegister(0x4C + 0, 0x00);
    f.bench.device->SetRegister(0x4C + 1, 0xFF);
    f.bench.device->SetRegister(0x4C + 8, 0x78);  // channel 0 nibble 0x8, channel 1 nibble 0x7
    f.bench.device->SetRegister(0x4C + 12, 0x34);
    f.bench.device->SetRegister(0x4C + 20, 0x02);  // channel 8 nibble 0x2
    // Digital levels are one bit per channel: 0x05 raises channels 0 and 2, and 0x80 in the second
    // register raises channel 15.
    f.bench.device->SetRegister(0x64, 0x05);
    f.bench.device->SetRegister(0x65, 0x80);
    const InputLevels levels = f.device.ReadInputs();
    ASSERT_EQ(levels.mAnalog.size(), 16u);
    EXPECT_EQ(levels.mAnalog[0], -2048);
    EXPECT_EQ(levels.mAnalog[1], 2047);
    EXPECT_EQ(levels.mAnalog[8], 0x234);
    EXPECT_EQ(levels.mDigital[0], 1u);
    EXPECT_EQ(levels.mDigital[1], 0u);
    EXPECT_EQ(levels.mDigital[2], 1u);
    EXPECT_EQ(levels.mDigital[15], 1u);
    // Reading raises bit 6 of register 0x00 and drops it again.
    EXPECT_EQ(WrittenValues(f.bench.device->RegisterWrites(), 0x00), (std::vector<uint8_t>{0x40, 0x00}));

    EmulatedFrontEndFixture older(DeviceType::Pelto8, 3);
    EXPECT_FALSE(older.device.SupportsReadInputs());
    EXPECT_THROW(older.device.ReadInputs(), std::runtime_error);
}

TEST(TwoFpgaStatus, FlagsByFpgaKind)
{
    // 0xE3 carries two overflow bits at the bottom and three lock bits at the top; 0x06 sets both
    // bitslip errors and leaves bit 0 clear. The last argument selects the Lattice reading, in
    // which the same top bits report no DCM lock but still the system PLL.
    const FpgaStatus older = FpgaStatus::FromRegisters(0xE3, 0x06, false);
    EXPECT_TRUE(older.mMasterFifoOverflow && older.mDigitalFifoOverflow && !older.mAnalogFifoOverflow);
    EXPECT_TRUE(older.mMainDcmLocked && older.mSlowDcmLocked && older.mSystemPllLocked);
    EXPECT_TRUE(older.mBitslip1Error && older.mBitslip2Error && !older.mBitslipRegisterBit0);
    const FpgaStatus lattice = FpgaStatus::FromRegisters(0xE0, 0x00, true);
    EXPECT_FALSE(lattice.mMainDcmLocked || lattice.mSlowDcmLocked);
    EXPECT_TRUE(lattice.mSystemPllLocked);
}

}  // namespace
}  // namespace Zelkor::Testing
