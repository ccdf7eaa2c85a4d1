/*
 * Checks the words and bus transfers that the front end drivers send, with small recorders in
 * place of the hardware. The DAC and gain amplifier tests capture each word passed to a send
 * function. The expander tests use an eight-byte register array whose contents writes do not
 * change, which tells the driver's cached state apart from what it reads from the chip.
 */
#include "kez_device/component/FrontEndChips.h"

#include "kez_device/component/testing/FakeChips.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Zelkor::Testing {
namespace {

TEST(Dac, VoltageToCodeSaturatesAndTruncates)
{
    // The codes fit volts * 13107 - 0.5, cut towards zero and held to 16 bits: 1.0 gives 13106.5,
    // so 13106; -1.0 gives -13107.5, so -13107; -0.00005 gives about -1.16, so -1.
    const std::pair<double, int16_t> cases[] = {{-3.0, -32768}, {-2.5, -32768}, {-1.0, -13107}, {0.0, 0},
                                                {1.0, 13106},   {2.5, 32767},   {3.0, 32767},   {-0.00005, -1}};
    for (auto [volts, code] : cases)
        EXPECT_EQ(Dac_8565::VoltageToCode(volts), code) << volts;
    // The way back is code * 2.5 / 32768, so 13106 returns slightly less than 1 V. Full scale,
    // 32767, stays one step below 2.5 V, while -2.5 V is exact.
    EXPECT_DOUBLE_EQ(Dac_8565::QuantizeVoltage(1.0), 0.999908447265625);
    EXPECT_DOUBLE_EQ(Dac_8565::QuantizeVoltage(2.5), 2.4999237060546875);
    EXPECT_DOUBLE_EQ(Dac_8565::CodeToVoltage(-32768), -2.5);
}

TEST(Dac, WordsPerChannel)
{
    std::vector<uint32_t> words;
    Dac_8565 dac([&](uint32_t w) { words.push_back(w); });
    dac.SetVoltage(2, 1.0);
    dac.SetVoltages({-2.5, 0.0, 2.5, -1.0});
    // The low 16 bits are the code in two's complement, and the channel sits one bit up in the top
    // byte: channel 2 gives 0x14, and -13107 appears as 0xCCCD.
    EXPECT_EQ(words, (std::vector<uint32_t>{0x143332, 0x108000, 0x120000, 0x147FFF, 0x16CCCD}));
}

TEST(Vga, SendsTheEncodedWord)
{
    std::vector<uint16_t> words;
    Vga_LMH6518 vga([&](uint16_t w) { words.push_back(w); });
    vga.SetConfig({VgaPreampMode::HighGain, VgaPowerMode::FullPower, BandwidthLimit::MHz_650, -20});
    // All four settings share this one word, so they are sent together.
    EXPECT_EQ(words, (std::vector<uint16_t>{0x015A}));
}

class ExpanderFixture : public ::testing::Test
{
protected:
    ExpanderFixture()
    {
        // Runs after expander is built, which works because the driver makes no transfer until it
        // is first used. The array index is the register number.
        bus.reply = [this](const Bytes& write, std::size_t) { return Bytes{chip[write[0]]}; };
    }
    // Declared before expander, whose initializer calls bus.Make(); swapping them would use the
    // bus before it exists.
    FakeI2c bus;
    uint8_t chip[8] = {0x11, 0x22, 0x0F, 0xF0, 0x00, 0x00, 0xFF, 0x00};
    IoExpander_TCA6416A expander{bus.Make()};
};

TEST_F(ExpanderFixture, FirstSetterLoadsOnceThenOnlyWrites)
{
    expander.SetValue(0, false);
    // Registers 6, 7, 2 and 3 are loaded before the first write, so the other pins keep their
    // state: 0x0F loses bit 0 and becomes 0x0E, and 0xF0 is sent unchanged.
    EXPECT_EQ(bus.transfers,
              (std::vector<RecordedTransfer>{{{6}, 1}, {{7}, 1}, {{2}, 1}, {{3}, 1}, {{0x02, 0x0E, 0xF0}, 0}}));
    bus.transfers.clear();
    expander.SetValue(15, false);
    EXPECT_EQ(bus.transfers, (std::vector<RecordedTransfer>{{{0x02, 0x0E, 0x70}, 0}}));
    bus.transfers.clear();
    // Pins 0..7 loaded as inputs (0xFF), 8..15 as outputs; pin 9 becomes an input.
    expander.SetDirection(9, IoExpander_TCA6416A::Direction::Input);
    EXPECT_EQ(bus.transfers, (std::vector<RecordedTransfer>{{{0x06, 0xFF, 0x02}, 0}}));
}

TEST_F(ExpanderFixture, WholeArraysAndReads)
{
    std::array<IoExpander_TCA6416A::Direction, 16> directions;
    directions.fill(IoExpander_TCA6416A::Direction::Output);
    directions[4] = IoExpander_TCA6416A::Direction::Input;
    expander.SetDirections(directions);
    std::array<bool, 16> values{};
    values[8] = values[1] = true;
    expander.SetValues(values);
    ASSERT_EQ(bus.transfers.size(), 6u);
    // Four loads come first, so the writes are transfers 4 and 5. A set direction bit means input:
    // pin 4 gives 0x10. Values 1 and 8 give 0x02 in the low byte and 0x01 in the high one.
    EXPECT_EQ(bus.transfers[4], (RecordedTransfer{{0x06, 0x10, 0x00}, 0}));
    EXPECT_EQ(bus.transfers[5], (RecordedTransfer{{0x02, 0x02, 0x01}, 0}));
    // Register n lands in byte n, with register 0 lowest. The result shows the array's own bytes,
    // not the values just set, so ReadAll asks the chip and not the cache.
    EXPECT_EQ(expander.ReadAll(), 0x00FF0000F00F2211u);
}

TEST_F(ExpanderFixture, AFailedLoadIsRetried)
{
    bool fail = true;
    bus.reply = [&](const Bytes& write, std::size_t) {
        if (fail)
            throw std::runtime_error("bus error");
        return Bytes{chip[write[0]]};
    };
    EXPECT_THROW(expander.SetValue(1, true), std::runtime_error);
    // A load that threw must not count as done, or the next setter would write pins from values it
    // never read.
    EXPECT_FALSE(expander.IsLoaded());
    fail = false;
    bus.transfers.clear();
    expander.SetValue(1, true);
    // Four loads again, then the write.
    EXPECT_EQ(bus.transfers.size(), 5u);
}

TEST(ExpanderDeathTest, PinsBeyond15AreRefusedBeforeAnyTransfer)
{
    FakeI2c bus;
    IoExpander_TCA6416A expander(bus.Make());
    ZELKOR_EXPECT_DEATH(expander.SetValue(16, true), "Pin out of range");
    ZELKOR_EXPECT_DEATH(expander.SetDirection(16, IoExpander_TCA6416A::Direction::Input), "Pin out of range");
    EXPECT_TRUE(bus.transfers.empty());
}

}  // namespace
}  // namespace Zelkor::Testing
