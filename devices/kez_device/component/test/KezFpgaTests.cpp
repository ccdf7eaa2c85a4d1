/*
 * Checks KezFpga against the fake register file of FpgaFixture: a test presets `registers` or a
 * `scripts` entry, calls the driver, then compares the decoded writes or the returned values. Time
 * is virtual and each fake transfer moves it forward, so timeouts and retries run without real
 * waiting. The death tests build their own FakeI2c and KezFpga instead of using the fixture.
 * Writes are recorded but not stored back into `registers`, so a read-modify-write starts from
 * whatever the test last preset.
 */
#include "kez_device/component/KezFpga.h"

#include "kez_device/component/testing/FpgaFixture.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <map>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

using Edge = KezFpga::SpiClockEdge;
using Wire = KezFpga::SpiWireConfiguration;

TEST_F(FpgaFixture, RegisterAccessByteOrder)
{
    // The address travels high byte first, the value low byte first.
    fpga.WriteRegister(0x0104, 1);
    registers[0x01C0] = 0x11223344;
    EXPECT_EQ(fpga.ReadRegister(0x01C0), 0x11223344u);
    ASSERT_EQ(bus.transfers.size(), 2u);
    EXPECT_EQ(bus.transfers[0], (RecordedTransfer{{0x01, 0x04, 0x01, 0x00, 0x00, 0x00}, 0}));
    EXPECT_EQ(bus.transfers[1], (RecordedTransfer{{0x01, 0xC0}, 4}));
}

TEST_F(FpgaFixture, SpiWordsAndReadCommands)
{
    // Bit 26 carries Edge1 and bit 24 carries Wire1, which puts 0x05 above the 24 data bits.
    fpga.WriteSpi(0x7FFFFF, Edge::Edge1, Wire::Wire1);
    EXPECT_EQ(LastWrite(0x004), 0x057FFFFFu);
    registers[0x004] = 0xAB;
    EXPECT_EQ(fpga.ReadSpi_15BitAddress(0x1234, Edge::Edge0, Wire::Wire1), 0xAB);
    // Bit 23 is the read flag and the 15-bit address starts at bit 8: 0x800000 | 0x1234 << 8 =
    // 0x923400, with 0x01 on top for Wire1.
    EXPECT_EQ(LastWrite(0x004), 0x01923400u);
    registers[0x004] = 0x1BEEF;  // busy set
    // The script takes precedence over the preset register. Bit 16 is the busy flag, so the first
    // poll must be thrown away and the second one supplies the 16-bit result.
    scripts[0x004] = [n = 0]() mutable { return n++ == 0 ? 0x1BEEFu : 0xBEEFu; };
    EXPECT_EQ(fpga.ReadSpi_7BitAddress(0x12, Edge::Edge1, Wire::Wire0), 0xBEEF);
    // The 7-bit address starts at bit 16, giving 0x80 | 0x12 = 0x92. Bit 25 is set too, unlike in
    // the 15-bit form.
    EXPECT_EQ(LastWrite(0x004), 0x06920000u);
}

TEST_F(FpgaFixture, SpiReadReturnsAfterOneReadWhenNotBusy)
{
    // Register 0x004 is not preset and therefore reads 0, so busy is clear at the first poll.
    fpga.ReadSpi_15BitAddress(0x10, Edge::Edge0, Wire::Wire0);
    EXPECT_EQ(reads.size(), 1u);
}

TEST_F(FpgaFixture, SpiReadTimesOutJustAfter100Ms)
{
    registers[0x004] = 0x10000;
    const auto start = clock.Now();
    try
    {
        fpga.ReadSpi_15BitAddress(0x10, Edge::Edge0, Wire::Wire0);
        FAIL();
    }
    catch (const DeviceError& e)
    {
        EXPECT_STREQ(e.message(), "Timed out while waiting for FPGA SPI read transaction to complete");
    }
    // Busy never clears, so only the clock can end the polling. The 2 ms of slack equals four
    // transfers of 500 us.
    EXPECT_GT(clock.Now() - start, 100ms);
    EXPECT_LT(clock.Now() - start, 102ms);
}

TEST(KezFpgaDeathTest, SpiPreconditions)
{
    FakeI2c bus;
    KezFpga fpga(bus.Make());
    // Write data must stay below bit 23, the read flag. The address limits further down guard the
    // same bit: 0x8000 << 8 and 0x80 << 16 both give 0x800000.
    ZELKOR_EXPECT_DEATH(fpga.WriteSpi(0x800000, Edge::Edge0, Wire::Wire0), "R/W cannot be set when writing to SPI");
    ZELKOR_EXPECT_DEATH(fpga.WriteSpi(0x1000000, Edge::Edge0, Wire::Wire0), "Upper 8 bits of data cannot be used");
    ZELKOR_EXPECT_DEATH(fpga.ReadSpi_15BitAddress(0x8000, Edge::Edge0, Wire::Wire0),
                        "Upper bit of address cannot be used");
    ZELKOR_EXPECT_DEATH(fpga.ReadSpi_7BitAddress(0x80, Edge::Edge0, Wire::Wire0),
                        "Upper bit of address cannot be used");
    EXPECT_TRUE(bus.transfers.empty());
}

TEST_F(FpgaFixture, JesdResetCleanLockReleasesTheResetWord)
{
    struct Case
    {
        int channels;
        KezFpga::AdcResolution resolution;
        uint32_t status;
        uint32_t reset;
        uint32_t released;
    };
    // Bits 8 to 15 of the status must match the channel count, 0xFF for four and 0x5A for two. The
    // release clears bits 16 and 1 and keeps the mode bits, so 0x00010012 becomes 0x10.
    for (const Case& c : {Case{4, KezFpga::AdcResolution::Bits12, 0x0000FF3B, 0x00010012, 0x00000010},
                          Case{2, KezFpga::AdcResolution::Bits9, 0x00005A3B, 0x00010022, 0x00000020}})
    {
        bus.transfers.clear();
        registers[0x00C] = c.status;
        int failures = 0;
        fpga.ResetJesdPhyTransceivers(c.channels, c.resolution, [&](const JesdResetFailure&) { ++failures; });
        EXPECT_EQ(Writes(), (std::vector<RegisterWrite>{{0x008, c.reset}, {0x008, c.released}}));
        EXPECT_EQ(failures, 0);
    }
}

TEST_F(FpgaFixture, JesdResetKeepsTheResetWordWhenSyncErrorsAreIgnored)
{
    ScopedEnvironment ignore("ZELKOR_IGNORE_JESD_SYNC_ERRORS", "");
    registers[0x00C] = 0x0000FF3B;
    fpga.ResetJesdPhyTransceivers(4, KezFpga::AdcResolution::Bits12, {});
    // With the variable set, the sequence stops after the reset word and the releasing write is
    // left out.
    EXPECT_EQ(Writes(), (std::vector<RegisterWrite>{{0x008, 0x00010012}}));
}

TEST_F(FpgaFixture, JesdSyncErrorAfterLockClearsAndRetries)
{
    // Lock, sync error 10 ms later; then a clean lock on the second attempt.
    int reads00C = 0;
    // 0xFF3F differs from 0xFF3B only in bit 2, the sync error flag.
    scripts[0x00C] = [&] { return ++reads00C == 2 ? 0x0000FF3Fu : 0x0000FF3Bu; };
    int failures = 0;
    fpga.ResetJesdPhyTransceivers(4, KezFpga::AdcResolution::Bits12, [&](const JesdResetFailure& failure) {
        ++failures;
        EXPECT_EQ(failure.attempt, 1);
        EXPECT_EQ(failure.status, 0x0000FF3Fu);
    });
    EXPECT_EQ(failures, 1);
    // After the failure, bit 2 is written with reset bit 1 dropped, then the full reset word
    // starts the second attempt. The release follows only once that attempt has locked cleanly.
    EXPECT_EQ(Writes(), (std::vector<RegisterWrite>{
                            {0x008, 0x00010012}, {0x008, 0x00010010 | 0x4}, {0x008, 0x00010012}, {0x008, 0x00000010}}));
    const auto sleeps = clock.Sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 100ms), sleeps.end());
}

TEST_F(FpgaFixture, JesdWrongSyncedByteIsNoLockAndElevenFailuresThrow)
{
    registers[0x00C] = 0x0000FF3B;  // 0xFF is not the 2-channel pattern
    int failures = 0;
    JesdResetFailure last;
    try
    {
        // The callback runs for each failed attempt, including the eleventh, before the exception
        // leaves the call. Attempts count from 1.
        fpga.ResetJesdPhyTransceivers(2, KezFpga::AdcResolution::Bits12, [&](const JesdResetFailure& failure) {
            EXPECT_EQ(failure.attempt, ++failures);
            last = failure;
        });
        FAIL();
    }
    catch (const DeviceError& e)
    {
        EXPECT_STREQ(e.message(), "Failed to reset JESD trasceivers");
    }
    EXPECT_EQ(failures, 11);
    EXPECT_EQ(last.Describe(),
              "Failed to reset JESD trasceivers (attempt 11 of 11), JESD status: synced=ff, locked=0, error=0");
    std::size_t resets = 0;
    // Two channels at 12 bits set neither 0x10 nor 0x20, hence 0x00010002. Matching the whole word
    // keeps other writes to 0x008 out of the count.
    for (const auto& w : Writes())
        resets += w.address == 0x008 && w.value == 0x00010002;
    EXPECT_EQ(resets, 11u);
}

TEST_F(FpgaFixture, DdrWait)
{
    int n = 0;
    // Bit 3 signals ready: four polls see 0x10, the fifth sees 0x18 and ends the wait.
    scripts[0x200] = [&] { return ++n < 5 ? 0x10u : 0x18u; };
    fpga.WaitForDdrReady();
    EXPECT_EQ(n, 5);
    scripts.clear();
    registers[0x200] = 0x10;
    EXPECT_THROW(fpga.WaitForDdrReady(), DeviceError);
}

TEST_F(FpgaFixture, CoreWrites)
{
    fpga.EnableGpif(5'000'000);
    fpga.SetSoftwareTrigger(0xF123456789ABCDEF);
    fpga.Initialize(KezFpga::DdrSize::Ddr3000MB, 4);
    fpga.ForceTrigger();
    fpga.ResetTimestamp();
    fpga.StopJesdBerTest();
    // 5,000,000 is sent as a tenth, 500,000 = 0x7A120, with bit 31 set. The trigger value goes out
    // low word first and loses its top four bits: 0xF1234567 becomes 0x01234567.
    EXPECT_EQ(Writes(), (std::vector<RegisterWrite>{{0x024, 0x8007A120},
                                                    {0x020, 0x00010000},
                                                    {0x098, 0x89ABCDEF},
                                                    {0x09C, 0x01234567},
                                                    {0x1C0, 0},
                                                    {0x040, 0x100},
                                                    {0x204, 30},
                                                    {0x0C0, 0x34},
                                                    {0x0D4, 1},
                                                    {0x104, 1},
                                                    {0x0FC, 0}}));
    bus.transfers.clear();
    // The list was emptied first, so LastWrite would return its marker value, not an old 0x100, if
    // this call skipped 0x040.
    fpga.Initialize(KezFpga::DdrSize::Ddr1500MB, 2);
    EXPECT_EQ(LastWrite(0x040), 0u);
}

TEST_F(FpgaFixture, BitstreamVersionIsReadOnce)
{
    registers[0x000] = 0x00000102;
    // The two low bytes are swapped, 0x0102 to 0x0201. The second call is answered without a
    // transfer.
    EXPECT_EQ(fpga.GetFpgaBitstreamVersion(), 0x0201);
    EXPECT_EQ(fpga.GetFpgaBitstreamVersion(), 0x0201);
    EXPECT_EQ(bus.transfers.size(), 1u);
}

TEST_F(FpgaFixture, StatusReads)
{
    // From the top, the bytes hold lock, error, synced and the flags.
    registers[0x00C] = 0xA1B2C33D;
    const auto jesd = fpga.GetJesdStatus();
    EXPECT_TRUE(jesd.power_good);
    EXPECT_FALSE(jesd.init_done);
    EXPECT_TRUE(jesd.sync_err);
    EXPECT_TRUE(jesd.lane_0_3_pll && jesd.lane_4_7_pll && jesd.smpl_pll);
    EXPECT_EQ(jesd.synced, 0xC3);
    EXPECT_EQ(jesd.error, 0xB2);
    EXPECT_EQ(jesd.lock, 0xA1);
    EXPECT_EQ(fpga.GetJesdLaneMasks(), (KezFpga::JesdLaneMasks{0xA1, 0xB2}));
    registers[0x06C] = 0x0000025A;
    EXPECT_EQ(fpga.GetDdrStatus(), (KezFpga::DdrStatus{false, false, true, false, 0x5A}));
    registers[0x0C8] = 0x89ABCDEF;
    registers[0x0CC] = 0x01234567;
    reads.clear();
    EXPECT_EQ(fpga.GetTimestamp(), 0x0123456789ABCDEFu);
    // The low word must be read before the high word, so the order is checked as well as the
    // value.
    EXPECT_EQ(reads, (std::vector<uint16_t>{0x0C8, 0x0CC}));
    registers[0x0E4] = 0x00020001;
    registers[0x0E8] = 0x00040003;
    const auto offsets = fpga.GetTimestampOffsets();
    EXPECT_EQ(offsets.offsets[0], 1);
    EXPECT_EQ(offsets.offsets[3], 4);
    registers[0x008] = 0x00AB0030;
    registers[0x010] = 0x00020001;
    const auto counters = fpga.GetGpifCounters();
    EXPECT_EQ(LastWrite(0x008), 0x00AB0038u);
    EXPECT_EQ(counters.counters[1], 2);
    fpga.SetJesdLaneBits();
    // The preset 0x00AB0030 is still the starting point, so bit 3 from the counter request is
    // absent here.
    EXPECT_EQ(LastWrite(0x008), 0x00ABFF30u);
    EXPECT_EQ(fpga.ReadAllRegisters().size(), 276u);
}

TEST_F(FpgaFixture, TestDataConfiguration)
{
    fpga.SetTestDataConfiguration({true, false, 0x12345, 0x4000});
    // Bit 21 selects the first generator and bit 20 the second. Register 0x034, which holds these
    // bits, is written last.
    EXPECT_EQ(Writes(), (std::vector<RegisterWrite>{{0x030, 0x4000}, {0x034, 0x00212345}}));
    registers[0x030] = 0xFFF04000;
    registers[0x034] = 0x00112345;
    EXPECT_EQ(fpga.GetTestDataConfiguration(), (KezFpga::TestDataConfiguration{false, true, 0x12345, 0x04000}));
}

TEST(KezFpgaDeathTest, OneTestGeneratorAtATime)
{
    FakeI2c bus;
    KezFpga fpga(bus.Make());
    ZELKOR_EXPECT_DEATH(fpga.SetTestDataConfiguration({true, true, 1, 0}), "Only one generator should be enabled");
    ZELKOR_EXPECT_DEATH(fpga.ResetJesdPhyTransceivers(3, KezFpga::AdcResolution::Bits12, {}), "channel count");
}

}  // namespace
}  // namespace Zelkor::Testing
