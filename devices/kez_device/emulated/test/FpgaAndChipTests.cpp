// The FPGA register file and the chips behind I2C and the FPGA's SPI master.
#include "kez_device/emulated/EmulatedBitstreamCheck.h"
#include "kez_device/testing/EmulatedKezFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Zelkor::Testing {

namespace {

// Chip-select expander (0x20, bus 2): pin `pin` driven low, every other pin an input.
void Select(UsbDevice& usb, int pin)
{
    // The output bytes (registers 2 and 3) are zeroed while the direction still has its old value,
    // so a pin goes low as soon as the second write makes it an output.
    uint8_t outputs[3] = {0x02, 0x00, 0x00};
    RawI2c(usb, 0x20, 2, outputs, 0);
    // A 1 bit means input. Pin 9 falls in the second byte at bit 1, which becomes 0xFD. A negative
    // pin leaves both bytes at 0xFF, so no chip is selected.
    uint8_t config[3] = {0x06, 0xFF, 0xFF};
    if (pin >= 0)
        config[1 + pin / 8] = static_cast<uint8_t>(~(1 << (pin % 8)));
    RawI2c(usb, 0x20, 2, config, 0);
}

// Bit 23 marks the word as a read, with the address above the low byte. The answer comes back
// through the same register 0x004, and only its low byte is data. It is fetched before the chip is
// released.
uint8_t AdcRead(UsbDevice& usb, uint16_t address)
{
    Select(usb, 0);
    RawFpgaWrite(usb, 0x004, (1u << 23) | (uint32_t{address} << 8));
    const uint32_t v = RawFpgaRead(usb, 0x004);
    Select(usb, -1);
    return static_cast<uint8_t>(v);
}

// Same word layout as AdcRead without bit 23, with the value in the low byte: address 0x200 and
// value 0x01 give 0x00020001.
void AdcWrite(UsbDevice& usb, uint16_t address, uint8_t value)
{
    Select(usb, 0);
    RawFpgaWrite(usb, 0x004, (uint32_t{address} << 8) | value);
    Select(usb, -1);
}

struct Configured
{
    // Must stay declared before usb, because the constructor initialises usb from bench.Boot() and
    // members are built in declaration order.
    EmulatedKezFixture bench;
    std::unique_ptr<LinuxUsbDevice> usb;

    explicit Configured(EmulatedKezOptions options = {}) : bench(std::move(options)), usb(bench.Boot())
    {
        const RawReply r = RawProgramFpga(*usb, PlaceholderLikeBitstream());
        // Throwing here stops the test before its register checks run against an FPGA that took no
        // bitstream.
        if (r.error)
            throw std::runtime_error(r.ErrorText());
    }
};

}  // namespace

TEST(EmulatedKezBitstream, OnlyPlaceholderSizesWithTheirTrailingCrcAreAccepted)
{
    // The check returns a reason for refusal, so an empty result means the bitstream was accepted.
    // Both accepted sizes are tried.
    EXPECT_FALSE(CheckEmulatedBitstream(PlaceholderLikeBitstream(4'661'304)));
    EXPECT_FALSE(CheckEmulatedBitstream(PlaceholderLikeBitstream(4'672'084)));
    std::vector<uint8_t> bad = PlaceholderLikeBitstream(4'661'304);
    // One flipped bit keeps the size valid, so the checksum alone can cause the refusal.
    bad[1000] ^= 1;
    EXPECT_NE(CheckEmulatedBitstream(bad)->find("CRC-32"), std::string::npos);
    EXPECT_NE(CheckEmulatedBitstream(PlaceholderLikeBitstream(4'661'308))->find("size"), std::string::npos);
}

TEST(EmulatedKezBitstream, ARefusedBitstreamLeavesTheFpgaUnconfiguredWithAReason)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    std::vector<uint8_t> bad = PlaceholderLikeBitstream();
    // This time the damage is in the last byte, inside the trailing CRC itself, and the data
    // before it is intact.
    bad.back() ^= 1;
    const RawReply r = RawProgramFpga(*usb, bad);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.ErrorCode(), EmulatedKezError::kFpgaConfiguration);
    EXPECT_FALSE(bench.Kez()->FpgaConfigured());
    EXPECT_NE(bench.Kez()->BitstreamRejection().find("CRC-32"), std::string::npos);
    // I2C access to 0x55 on bus 1 fails as well while the FPGA is unconfigured.
    EXPECT_TRUE(RawI2c(*usb, 0x55, 1, std::vector<uint8_t>{0x02, 0x00}, 4).error);
}

TEST(EmulatedKezFpga, AValidBitstreamBringsUpVersionDdrAndTheRegisterFile)
{
    Configured c;
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x000), EmulatedFpga::kVersion);
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x200) & 0x18, 0x18u);
    RawFpgaWrite(*c.usb, 0x1B0, 0x01F4FE0C);
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x1B0), 0x01F4FE0Cu);
    RawFpgaWrite(*c.usb, 0x000, 0xDEAD);  // read-only
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x000), EmulatedFpga::kVersion);
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x0E4), 0x00150015u);
}

TEST(EmulatedKezFpga, TheTimestampAdvancesWithTimeAndRestartsOnReset)
{
    // The clock is a shared counter that the test moves by hand, so the tick counts below are
    // exact. It stands at 0 while the FPGA is configured.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    EmulatedKezOptions options;
    options.now = [now] { return EmulatedKezOptions::Clock::time_point(std::chrono::nanoseconds(now->load())); };
    Configured c(options);
    *now += 1'000'000;  // 1 ms at 1e9 ticks per second
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x0C8), 1'000'000u);
    *now += 5'000'000'000;
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x0CC), 1u);  // 5.001e9 ticks pass 2^32
    // This write restarts the count. Without it the low word would read 706032714 after the next
    // 10 ns, the remainder of 5001000010 past 2^32.
    RawFpgaWrite(*c.usb, 0x104, 1);
    *now += 10;
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x0C8), 10u);
}

TEST(EmulatedKezFpga, JesdLocksAfterAResetOnceTheAdcLinkIsUp)
{
    Configured c;
    EXPECT_EQ(RawFpgaRead(*c.usb, 0x00C) & 0xFF00, 0u);
    // The converter's link goes up before the reset below is written, and the status read after
    // that reset must already show the lock.
    AdcWrite(*c.usb, 0x200, 0x01);            // the converter's link enable, last of its register list
    RawFpgaWrite(*c.usb, 0x008, 0x00010012);  // four channels, reset
    const uint32_t status = RawFpgaRead(*c.usb, 0x00C);
    EXPECT_EQ((status >> 8) & 0xFF, 0xFFu);
    EXPECT_EQ(status & 0x3B, 0x3Bu);
    // Bit 2 is left out of the 0x3B mask and checked separately, since it has to stay clear on a
    // good link.
    EXPECT_EQ(status & 0x4, 0u);
    RawFpgaWrite(*c.usb, 0x008, 0x00010002);  // two channels
    EXPECT_EQ((RawFpgaRead(*c.usb, 0x00C) >> 8) & 0xFF, 0x5Au);
}

TEST(EmulatedKezFpga, FaultScenariosKeepJesdAndDdrDown)
{
    EmulatedKezOptions jesd;
    jesd.fpga.jesdNeverLocks = true;
    Configured a(jesd);
    // The same two writes lock the link in the test above, so the zero status here comes from the
    // fault option alone.
    AdcWrite(*a.usb, 0x200, 0x01);
    RawFpgaWrite(*a.usb, 0x008, 0x00010012);
    EXPECT_EQ((RawFpgaRead(*a.usb, 0x00C) >> 8) & 0xFF, 0u);

    EmulatedKezOptions ddr;
    ddr.fpga.ddrNeverReady = true;
    Configured b(ddr);
    EXPECT_EQ(RawFpgaRead(*b.usb, 0x200), 0u);

    EmulatedKezOptions adc;
    adc.fpga.adcMisoStuckLow = true;
    Configured d(adc);
    // A working bench reads 0x51 from this register, as the next test shows, so 0 is the stuck
    // line and not the chip's own value.
    EXPECT_EQ(AdcRead(*d.usb, 0x00C), 0);
}

TEST(EmulatedKezSpi, TheChipSelectExpanderRoutesTheSpiMaster)
{
    Configured c;
    EXPECT_EQ(AdcRead(*c.usb, 0x00C), 0x51);
    EXPECT_EQ(AdcRead(*c.usb, 0x00D), 0x04);
    AdcWrite(*c.usb, 0x030, 0x5A);
    // Read from the emulated chip directly, so a fault in the SPI read path cannot hide one in the
    // write path.
    EXPECT_EQ(c.bench.Kez()->AdcRegister(0x030), 0x5A);

    // Foreground calibration: 0 then 1 to 0x06C sets 0x06A bit 0.
    EXPECT_EQ(AdcRead(*c.usb, 0x06A) & 1, 0);
    AdcWrite(*c.usb, 0x06C, 0);
    AdcWrite(*c.usb, 0x06C, 1);
    EXPECT_EQ(AdcRead(*c.usb, 0x06A) & 1, 1);

    struct Case
    {
        int pin;
        int vga;
    };
    // The pins do not follow the order of the amplifiers: 15 belongs to number 2 and 13 to number
    // 3.
    for (const Case k : {Case{9, 0}, Case{11, 1}, Case{15, 2}, Case{13, 3}})
    {
        Select(*c.usb, k.pin);
        // Each amplifier gets its own word, 0x015A to 0x015D, so a word routed to the wrong one
        // would show.
        RawFpgaWrite(*c.usb, 0x004, (1u << 24) | (0x015A + k.vga));
        Select(*c.usb, -1);
        EXPECT_EQ(c.bench.Kez()->VgaWord(k.vga), 0x015A + k.vga);
    }
    Select(*c.usb, 4);
    RawFpgaWrite(*c.usb, 0x004, (1u << 26) | 0x143332);
    Select(*c.usb, -1);
    EXPECT_EQ(c.bench.Kez()->DacWord(2), 0x143332u);
    // No chip selected: the word goes nowhere.
    RawFpgaWrite(*c.usb, 0x004, 0x0000AAAA);
    // Amplifier 0 still holds the word from the loop, not 0xAAAA.
    EXPECT_EQ(c.bench.Kez()->VgaWord(0), 0x015A);
}

TEST(EmulatedKezI2c, ExpanderBIsReachableOnlyWhilePin13OfExpanderAIsHigh)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    const uint8_t reg[1] = {6};
    EXPECT_TRUE(RawI2c(*usb, 0x27, 2, reg, 2).error);
    // Pin 13 is bit 5 of the second port byte, hence 0x20 for the high level and, in the direction
    // bytes, 0xDF to make that pin alone an output.
    const uint8_t high13[3] = {0x02, 0x00, 0x20};
    const uint8_t out13[3] = {0x06, 0xFF, 0xDF};
    RawI2c(*usb, 0x27, 1, high13, 0);
    RawI2c(*usb, 0x27, 1, out13, 0);
    const RawReply r = RawI2c(*usb, 0x27, 2, reg, 2);
    ASSERT_FALSE(r.error);
    // Expander B still has both direction bytes at 0xFF, so the writes to expander A at the same
    // address on bus 1 did not reach it.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(EmulatedKezI2c, PmicClockEepromAndLedBehaveLikeTheirChips)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    // PMIC over-current flags clear when written back.
    const uint8_t oc[2] = {0xB6, 0x00};
    EXPECT_EQ(RawI2c(*usb, 0x5E, 3, std::vector<uint8_t>{0xB6}, 1).data, std::vector<uint8_t>{0x00});
    RawI2c(*usb, 0x5E, 3, oc, 0);
    const uint8_t rails[2] = {0xA0, 0x1B};
    RawI2c(*usb, 0x5E, 3, rails, 0);
    EXPECT_EQ(bench.Kez()->PmicRegister(0xA0), 0x1B);

    // Clock: reads back, calibrates once 0x1C takes 0x9F.
    EXPECT_EQ(RawI2c(*usb, 0x6A, 2, std::vector<uint8_t>{0x99}, 1).data, std::vector<uint8_t>{0x00});
    RawI2c(*usb, 0x6A, 2, std::vector<uint8_t>{0x12, 0x95}, 0);
    EXPECT_EQ(RawI2c(*usb, 0x6A, 2, std::vector<uint8_t>{0x12}, 1).data, std::vector<uint8_t>{0x95});
    RawI2c(*usb, 0x6A, 2, std::vector<uint8_t>{0x1C, 0x9F}, 0);
    EXPECT_EQ(RawI2c(*usb, 0x6A, 2, std::vector<uint8_t>{0x99}, 1).data, std::vector<uint8_t>{0x04});

    // EEPROM: a write wraps within its 32-byte page.
    std::vector<uint8_t> write{0x00, 0x1E, 1, 2, 3, 4};
    // The first two bytes are the address, 0x001E. Values 1 and 2 fill the last two bytes of the
    // page, then 3 and 4 land at 0x00 and 0x01 instead of 0x20 and 0x21.
    RawI2c(*usb, 0x50, 3, write, 0);
    const std::vector<uint8_t> eeprom = bench.Kez()->EepromBytes();
    EXPECT_EQ(eeprom[0x1E], 1);
    EXPECT_EQ(eeprom[0x1F], 2);
    EXPECT_EQ(eeprom[0x00], 3);
    EXPECT_EQ(eeprom[0x01], 4);

    // LED: three colour registers from 2.
    RawI2c(*usb, 0x30, 3, std::vector<uint8_t>{0x02, 0x00, 0x1E, 0x00}, 0);
    EXPECT_EQ(bench.Kez()->LedColor(), (std::array<uint8_t, 3>{0x00, 0x1E, 0x00}));
}

}  // namespace Zelkor::Testing
