/*
 * Drives the power, fan, EEPROM and clock chip drivers over a fake I2C bus and checks the exact
 * transfers they make. One register map stands in for each chip: a driver's two-byte writes land
 * in the map and its reads come back from it, so read-modify-write sequences behave as on a real
 * chip. Time is virtual, which makes page-write delays and calibration time-outs exact. Tests
 * clear the recorded transfers between steps so that each expectation covers one call.
 */
#include "kez_device/component/BoardChips.h"

#include "kez_device/component/testing/FakeChips.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// An I2C chip with one-byte registers: reads answer from `registers`; writes of
// [register, value] update them unless `writable` is false.
struct RegisterChip
{
    VirtualClock clock;
    FakeI2c bus;
    std::map<uint8_t, uint8_t> registers;
    bool writable = true;
    // When set, answers reads in place of the map. It may throw to imitate a failed transfer, or
    // look at the clock to change its answer over time.
    std::function<uint8_t(uint8_t)> readOverride;

    RegisterChip()
    {
        // The bus, its reply and the function from Make refer back to this object, so it must stay
        // where it is and outlive the driver under test.
        bus.clock = &clock;
        bus.reply = [this](const Bytes& write, std::size_t) {
            return Bytes{readOverride ? readOverride(write[0]) : registers[write[0]]};
        };
    }
    I2cTransferFunction Make()
    {
        auto inner = bus.Make();
        return [this, inner](std::span<const uint8_t> w, std::span<uint8_t> r) {
            // The inner bus goes first, so the transfer is recorded and a failure thrown there
            // leaves the map unchanged.
            inner(w, r);
            // Just the two-byte form, register and value, is stored. EEPROM writes carry two
            // address bytes plus data, so they are longer and do not touch the map.
            if (writable && w.size() == 2 && r.empty())
                registers[w[0]] = w[1];
        };
    }
    // Leaves out reads and longer writes, so tests can compare register writes without listing the
    // reads between them.
    std::vector<std::pair<uint8_t, uint8_t>> Writes() const
    {
        std::vector<std::pair<uint8_t, uint8_t>> writes;
        for (const auto& t : bus.transfers)
            if (t.write.size() == 2 && t.readSize == 0)
                writes.emplace_back(t.write[0], t.write[1]);
        return writes;
    }
};

TEST(Pmic, StartupWritesInOrder)
{
    RegisterChip chip;
    Pmic_Tps650864 pmic(chip.Make());
    pmic.Initialize();
    const auto writes = chip.Writes();
    // The count pins the length of the sequence, and the spot checks pin its order at the start,
    // in the middle and at the end.
    ASSERT_EQ(writes.size(), 34u);
    EXPECT_EQ(writes[0], (std::pair<uint8_t, uint8_t>{0xA0, 0x00}));
    EXPECT_EQ(writes[16], (std::pair<uint8_t, uint8_t>{0xAE, 0x50}));
    EXPECT_EQ(writes[17], (std::pair<uint8_t, uint8_t>{0x40, 0x55}));
    EXPECT_EQ(writes[22], (std::pair<uint8_t, uint8_t>{0xA3, 0x1F}));
    EXPECT_EQ(writes[33], (std::pair<uint8_t, uint8_t>{0x29, 0x0C}));
}

TEST(Pmic, RailEnablesAreCachedAndWrittenOnlyWhenChanged)
{
    RegisterChip chip;
    Pmic_Tps650864 pmic(chip.Make());
    pmic.SetBucksEnabled(PmicBuck::BUCK1 | PmicBuck::BUCK2, true);
    // The first call reads both enable registers, 0xA0 and 0xA1, although just 0xA0 changes; later
    // calls work from that cached copy. BUCK1 and BUCK2 are bits 0 and 1, hence 0x03.
    EXPECT_EQ(chip.bus.transfers, (std::vector<RecordedTransfer>{{{0xA0}, 1}, {{0xA1}, 1}, {{0xA0, 0x03}, 0}}));
    chip.bus.transfers.clear();
    pmic.SetBucksEnabled(PmicBuck::BUCK1 | PmicBuck::BUCK2, true);
    // The same request again matches the cache, so nothing goes over the bus.
    EXPECT_TRUE(chip.bus.transfers.empty());
    pmic.SetBucksEnabled(PmicBuck::VTT, true);
    EXPECT_EQ(chip.bus.transfers, (std::vector<RecordedTransfer>{{{0xA1, 0x08}, 0}}));
    chip.bus.transfers.clear();
    pmic.SetBucksEnabled(PmicBuck::BUCK2, false);
    // Switching BUCK2 off takes 0x03 to 0x01: the bit of a rail that was not named is kept.
    EXPECT_EQ(chip.bus.transfers, (std::vector<RecordedTransfer>{{{0xA0, 0x01}, 0}}));
    chip.bus.transfers.clear();
    pmic.SetBucksEnabled(PmicBuck::ALL, false);
    // Both registers still had bits set, 0x01 and 0x08, so both are written.
    EXPECT_EQ(chip.bus.transfers, (std::vector<RecordedTransfer>{{{0xA0, 0x00}, 0}, {{0xA1, 0x00}, 0}}));
}

TEST(Pmic, OvercurrentStatusAndShutdownSources)
{
    RegisterChip chip;
    // 0xFA has bits 7 to 3 and bit 1 set, but just bit 1 is written back. With 0xF8, where bits 2
    // to 0 are clear, there is nothing to clear and no write follows.
    chip.registers[0xB6] = 0xFA;
    Pmic_Tps650864 pmic(chip.Make());
    pmic.ClearOvercurrent();
    EXPECT_EQ(chip.Writes(), (std::vector<std::pair<uint8_t, uint8_t>>{{0xB6, 0x02}}));
    chip.registers[0xB6] = 0xF8;
    chip.bus.transfers.clear();
    pmic.ClearOvercurrent();
    EXPECT_TRUE(chip.Writes().empty());

    chip.bus.transfers.clear();
    pmic.LogStatus();
    EXPECT_EQ(chip.bus.transfers.size(), 16u);
    chip.readOverride = [](uint8_t reg) -> uint8_t {
        // One status register that fails must not stop the logging or pass its error to the
        // caller.
        if (reg == 0x04)
            throw DeviceError("I2C failed");
        return 0;
    };
    EXPECT_NO_THROW(pmic.LogStatus());

    EXPECT_EQ(ToPmicShutdownSource(0x08), PmicShutdownReason::ColdOff);
    EXPECT_EQ(ToPmicShutdownSource(0x04), PmicShutdownReason::UnderVoltage);
    EXPECT_EQ(ToPmicShutdownSource(0x02), PmicShutdownReason::PowerFault);
    EXPECT_EQ(ToPmicShutdownSource(0x01), PmicShutdownReason::CriticalTemp);
    // Two source bits at once, like none at all, give Unknown, because a single cause cannot be
    // named.
    EXPECT_EQ(ToPmicShutdownSource(0x03), PmicShutdownReason::Unknown);
    EXPECT_EQ(ToPmicShutdownSource(0x00), PmicShutdownReason::Unknown);
    EXPECT_EQ(EnumToName(PmicBuck::VTT), "VTT");
    // A name belongs to one rail; a combination of flags has none and throws.
    EXPECT_THROW(EnumToName(PmicBuck::BUCK1 | PmicBuck::BUCK2), std::runtime_error);
}

TEST(FanController, Sequences)
{
    RegisterChip chip;
    FanController_LM96063 fan(chip.Make());
    fan.SetRemoteTemperatureCriticalSetpoint(85, 5);
    // Bit 1 of register 0x03 is set before the two setpoint registers are written and cleared
    // afterwards, so these four writes must keep their order. The hysteresis, 5, goes out before
    // the limit, 85.
    EXPECT_EQ(chip.Writes(),
              (std::vector<std::pair<uint8_t, uint8_t>>{{0x03, 0x06}, {0x21, 5}, {0x19, 85}, {0x03, 0x04}}));
    EXPECT_EQ(fan.GetRemoteTemperatureCriticalSetpoint(), (FanController_LM96063::CriticalSetpoint{85, 5}));
    chip.registers[0x46] = 0x10;
    chip.registers[0x47] = 0x02;
    // 0x47 is the high byte and 0x46 the low byte, so the count is 0x0210 = 528 and the speed
    // about 10227 rpm.
    EXPECT_DOUBLE_EQ(fan.GetFanRpm(), 5'400'000.0 / 0x210);
    chip.registers[0x46] = 0;
    chip.registers[0x47] = 0;
    // A count of 0 gives infinity from the floating-point division, not an error, so callers must
    // expect it.
    EXPECT_TRUE(std::isinf(fan.GetFanRpm()));
    chip.registers[0x00] = 7;
    chip.registers[0x01] = 9;
    EXPECT_EQ(fan.ReadRegisters0And1(), (std::array<uint8_t, 2>{7, 9}));
}

TEST(Eeprom, WritePagesAndReadPieces)
{
    RegisterChip chip;
    Eeprom_AT24C64D eeprom(chip.Make(), chip.clock.GetChipClock());
    Bytes data(40);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    // Starting at 0x1E, two bytes reach the 32-byte page edge at 0x20, then a full page goes to
    // 0x20 and the last 6 bytes to 0x40: 2 + 32 + 6 = 40. A write crossing a page edge would wrap
    // within the page on the chip, so it has to be split.
    eeprom.Write(0x1E, data);
    ASSERT_EQ(chip.bus.transfers.size(), 3u);
    EXPECT_EQ(chip.bus.transfers[0].write, (Bytes{0x00, 0x1E, 0, 1}));
    EXPECT_EQ(chip.bus.transfers[1].write.size(), 2u + 32u);
    EXPECT_EQ(chip.bus.transfers[1].write[1], 0x20);
    EXPECT_EQ(chip.bus.transfers[1].write[2], 2);
    EXPECT_EQ(chip.bus.transfers[2].write, (Bytes{0x00, 0x40, 34, 35, 36, 37, 38, 39}));
    // Each page write is followed by a 5 ms sleep, the last one too, so the chip is ready for
    // whatever comes next.
    EXPECT_EQ(chip.clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{5ms, 5ms, 5ms}));

    chip.bus.transfers.clear();
    Bytes buffer(40);
    // 0x1FD8 + 40 is 0x2000, the exact end of the chip, so this is still a valid range. Reads go
    // in pieces of at most 16 bytes.
    eeprom.Read(0x1FD8, buffer);
    EXPECT_EQ(chip.bus.transfers,
              (std::vector<RecordedTransfer>{{{0x1F, 0xD8}, 16}, {{0x1F, 0xE8}, 16}, {{0x1F, 0xF8}, 8}}));
}

TEST(EepromDeathTest, RangesBeyondTheChipAreRefused)
{
    RegisterChip chip;
    Eeprom_AT24C64D eeprom(chip.Make(), chip.clock.GetChipClock());
    Bytes two(2);
    // 0x1FFF + 2 would wrap to address 0 on the wire.
    ZELKOR_EXPECT_DEATH(eeprom.Write(0x1FFF, two), "Assert: begin_address \\+ data\\.size\\(\\) <= EepromSize\n");
    ZELKOR_EXPECT_DEATH(eeprom.Read(0x2000, two), "EEPROM read beyond the chip");
    EXPECT_TRUE(chip.bus.transfers.empty());
}

TEST(ClockGen, StartupTables)
{
    const auto& c = ClockGen_5P49V6975::ClockGenStartupRegisters::C();
    ASSERT_EQ(c.size(), 101u);
    EXPECT_EQ(c.front(), (std::pair<uint8_t, uint8_t>{0x1C, 0x1F}));
    EXPECT_EQ(c[1], (std::pair<uint8_t, uint8_t>{0x03, 0x00}));
    EXPECT_EQ(c[2], (std::pair<uint8_t, uint8_t>{0x04, 0x00}));
    EXPECT_EQ(c[4], (std::pair<uint8_t, uint8_t>{0x09, 0xFF}));
    EXPECT_EQ(c[99], (std::pair<uint8_t, uint8_t>{0x69, 0x64}));
    // The table opens and closes on register 0x1C; the last write differs from the first by bit 7
    // (0x1F, then 0x9F), so its position at the end matters.
    EXPECT_EQ(c.back(), (std::pair<uint8_t, uint8_t>{0x1C, 0x9F}));
}

TEST(ClockGen, InitializeMasksTableAByTheIdBit)
{
    for (uint8_t id : {uint8_t{0x00}, uint8_t{0x80}})
    {
        RegisterChip chip;
        chip.registers[0x00] = id;
        // 0x04 is the answer that ends the calibration wait in the failure test below.
        chip.registers[0x99] = 0x04;
        ClockGen_5P49V6975 clock(chip.Make(), chip.clock.GetChipClock());
        clock.Initialize();
        const auto writes = chip.Writes();
        // The sequence is 2 masked writes, 3 more, the 101 entries of table C and 2 closing
        // writes.
        ASSERT_EQ(writes.size(), 2u + 3u + 101u + 2u);
        if (id == 0)
            EXPECT_EQ(writes[0], (std::pair<uint8_t, uint8_t>{0x12, 0x01}));
        else
            EXPECT_EQ(writes[0], (std::pair<uint8_t, uint8_t>{0x12, 0x95}));
        // With id bit 7 clear, 0x95 is cut down to 0x01 and 0x9E to 0x02; with it set, both go out
        // in full.
        EXPECT_EQ(writes[1].second, id == 0 ? 0x02 : 0x9E);
        EXPECT_EQ(writes[2], (std::pair<uint8_t, uint8_t>{0x06, 0x00}));
        EXPECT_EQ(writes.back(), (std::pair<uint8_t, uint8_t>{0x69, 0x64}));
    }
}

TEST(ClockGen, VerificationAndCalibrationFailures)
{
    RegisterChip chip;
    // Writes are recorded but not stored, so reading back still gives 0x11 and the verification
    // must fail.
    chip.writable = false;
    chip.registers[0x12] = 0x11;
    ClockGen_5P49V6975 clock(chip.Make(), chip.clock.GetChipClock());
    try
    {
        clock.WriteRegister(0x12, 0x95, true, 0xFF);
        FAIL();
    }
    catch (const DeviceError& e)
    {
        EXPECT_STREQ(
            e.message(),
            "Versaclock WriteRegister verification failed: reg=0x12, expected=0x95, actual=0x11 (unmasked=0x11)");
    }

    RegisterChip late;
    // Transfers take no time here, so the driver's own sleeps are all that moves the clock and the
    // limits can be checked to the millisecond.
    late.bus.transferTime = 0ns;
    const auto start = late.clock.Now();
    // Ready at 290 ms, inside the 300 ms limit, so the wait has to succeed.
    late.readOverride = [&](uint8_t) -> uint8_t { return late.clock.Now() - start >= 290ms ? 0x04 : 0x00; };
    ClockGen_5P49V6975 ok(late.Make(), late.clock.GetChipClock());
    EXPECT_NO_THROW(ok.WaitForCalibration());

    RegisterChip never;
    never.bus.transferTime = 0ns;
    ClockGen_5P49V6975 stuck(never.Make(), never.clock.GetChipClock());
    const auto begin = never.clock.Now();
    EXPECT_THROW(stuck.WaitForCalibration(), DeviceError);
    EXPECT_EQ(never.clock.Now() - begin, 305ms);  // 300 ms exactly still polls once more
}

}  // namespace
}  // namespace Zelkor::Testing
