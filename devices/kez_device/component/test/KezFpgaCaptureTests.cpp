/*
 * Checks how capture, trigger and digital settings are packed into the FPGA's 32-bit registers, by
 * comparing the register writes on a fake bus. Some tests compare the whole ordered list, others
 * just the last value written to one address. The death tests hand in settings that break one rule
 * each and match part of the assertion text. Registers shared by several setters are tested with
 * calls in sequence, since each call must keep the bits set by the others.
 */
#include "kez_device/component/KezFpga.h"

#include "kez_device/component/testing/FpgaFixture.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

using Writes_t = std::vector<RegisterWrite>;

// Gives settings that pass the checks when pre and post are reasonable; a test then changes the
// one field it is about. The trigger is sample 0, so capture starts at -pre, and a negative pre
// starts after the trigger.
KezFpga::AnalogChannelConfiguration Sampling(int64_t pre, int64_t post)
{
    KezFpga::AnalogChannelConfiguration c;
    c.mDownsampleRatio = 1;
    c.mPreTriggerLength = pre;
    c.mPostTriggerLength = post;
    c.mSamplesPerChunk = 1024;
    return c;
}

TEST_F(FpgaFixture, SamplingRegistersInOrder)
{
    fpga.Initialize(KezFpga::DdrSize::Ddr6000MB, 4);
    // Drops the transfers made by Initialize, so the list below holds the sampling writes alone.
    bus.transfers.clear();
    fpga.SetAnalogChannelConfiguration(Sampling(1000, 9000), false);
    // The start index -1000 is 0xFFFFFC18 in 0x058 and the end 9000 is 0x2328 in 0x05C. 0x064
    // takes bits 47 to 32 of both, end in the upper half and start in the lower: 0x0000 and the
    // sign extension 0xFFFF. Ratio 1 is 0x80000000 in 0x060.
    EXPECT_EQ(Writes(), (Writes_t{{0x054, 1},
                                  {0x060, 0x80000000},
                                  {0x058, 0xFFFFFC18},
                                  {0x05C, 0x00002328},
                                  {0x064, 0x0000FFFF},
                                  {0x068, 1024},
                                  {0x040, 0x100}}));
}

TEST_F(FpgaFixture, SamplingControlBitsAndTheHighHalves)
{
    auto c = Sampling(-0x100000000LL, 0x123400000000LL + 16);
    c.mDownsampleRatio = 3;
    c.mDownsampleMode = DownsampleMode::MinMax;
    c.mDdrOverflowBehavior = DdrOverflowBehavior::AbortWaveform;
    c.mAnalogStatsEnabled = true;
    // The total of pre and post ends in 0x100. With statistics on the total must pass a
    // divisibility check, which a total of 1000 fails in SamplingPreconditions.
    c.mPostTriggerLength = 0x123400000000LL + 0x100;
    c.mPreTriggerLength = -0x100000000LL;  // start index 2^32 samples after the trigger
    fpga.SetAnalogChannelConfiguration(c, true);
    // The register holds 2^31 divided by the ratio: 2147483648 / 3 is 715827882.67, which becomes
    // 715827883.
    EXPECT_EQ(LastWrite(0x060), 715827883u);
    EXPECT_EQ(LastWrite(0x058), 0u);
    EXPECT_EQ(LastWrite(0x05C), 0x100u);
    // The end's high half, 0x1234, is in the upper 16 bits and the start's, 0x0001, in the lower,
    // since a start of 2^32 has a zero low word.
    EXPECT_EQ(LastWrite(0x064), 0x12340001u);
    EXPECT_EQ(LastWrite(0x040), 0xD0u);  // bit 7, mode 2 in bits 6..5, bit 4
}

TEST(KezFpgaCaptureDeathTest, SamplingPreconditions)
{
    FakeI2c bus;
    KezFpga fpga(bus.Make());
    auto stats = [](int64_t pre, int64_t post, uint32_t chunk) {
        auto c = Sampling(pre, post);
        c.mAnalogStatsEnabled = true;
        c.mSamplesPerChunk = chunk;
        return c;
    };
    // 3 + 4 gives 7 samples, fewer than the smallest buffer.
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogChannelConfiguration(Sampling(3, 4), false), "MinTriggerBufferSamples");
    // -pre < post fails only when pre + post <= 0, which the first check already refuses.
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogChannelConfiguration(Sampling(-100, 50), false), "MinTriggerBufferSamples");
    // Statistics add two divisibility rules, one on the chunk length, which 300 breaks, and one on
    // the total, which 1000 breaks.
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogChannelConfiguration(stats(0, 1024, 300), false), "% FpgaConstants");
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogChannelConfiguration(stats(0, 1000, 256), false), "total %");
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogChannelConfiguration(Sampling(0, 0x3FFFC001), false), "MaxTriggerBufferSamples");
    // The flag true lifts the limit on the sample count, but the start index still has its own
    // lower limit, and -0x3FFFC001 is below it.
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogChannelConfiguration(Sampling(0x3FFFC001, 100), true), "MinTriggerBufferIndex");
    auto chunk = Sampling(0, 1024);
    chunk.mSamplesPerChunk = 255;
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogChannelConfiguration(chunk, false), "MinSamplesPerPacket");
    chunk.mSamplesPerChunk = 7681;
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogChannelConfiguration(chunk, false), "MaxSamplesPerPacket");
    EXPECT_TRUE(bus.transfers.empty());
}

TEST_F(FpgaFixture, SampleCountBeyondDdrIsAllowedWhenAsked)
{
    fpga.SetAnalogChannelConfiguration(Sampling(0, 0x3FFFC001), true);
    EXPECT_EQ(LastWrite(0x05C), 0x3FFFC001u);
}

// Each field has a value that can be recognised in the packed registers. The rising level, -110,
// lies below the threshold of -100 and the falling level, -90, above it, as the driver demands.
// The large sample counts are multiples of 2^35, so that after division by 8 they reach into the
// high words.
KezFpga::AnalogTriggerConfiguration Trigger()
{
    KezFpga::AnalogTriggerConfiguration t;
    t.mTriggerEnabled = true;
    t.mTriggerThreshold = -100;
    t.mTriggerHysteresisRising = -110;
    t.mTriggerHysteresisFalling = -90;
    t.mTriggerMode = KezFpga::TriggerMode::Auto;
    t.mTriggerType = KezFpga::TriggerType::NegativePulse;
    t.mTriggerPulseType = KezFpga::Trigger_PulseType::Interval;
    t.mTriggerPulseMin = 7;
    t.mTriggerPulseMax = 70;
    t.mTriggerChannel = 2;
    t.mTriggerHoldoffSamples = 12;
    t.mTriggerInitialMaskCountSamples = (uint64_t{3} << 35) + 8;
    t.mTriggerMaskCountSamples = uint64_t{5} << 35;
    t.mTriggerNormal_TimeoutSamples = uint64_t{1} << 40;
    t.mTriggerAuto_TimeoutSamples = 80;
    return t;
}

TEST_F(FpgaFixture, TriggerRegistersInOrder)
{
    fpga.SetAnalogTriggerConfiguration(Trigger());
    // ticks: holdoff 2, initial mask 3 << 32 | 1, mask 5 << 32, normal 1 << 37, auto 10.
    EXPECT_EQ(Writes(), (Writes_t{{0x090, 2},
                                  {0x080, 1},
                                  {0x078, 0},
                                  {0x08C, 0x00030005},
                                  {0x074, 0},
                                  {0x084, 10},
                                  {0x088, 0x00000020},
                                  {0x07C, 0xFFA6FF92},
                                  {0x0A0, 7},
                                  {0x0A4, 70},
                                  // threshold 0xFF9C, pulse type 0b11, enabled, type 0b101, mode 0b01, channel 2
                                  {0x070, 0xFF9C0D56}}));
    EXPECT_EQ(LastWrite(0x070) >> 16, 0xFF9Cu);
    bus.transfers.clear();
    fpga.DisableAnalogTrigger();
    // A single write replaces the whole control word, so the enable bit is cleared together with
    // threshold, type and channel.
    EXPECT_EQ(Writes(), (Writes_t{{0x070, 0x00000008}}));
}

TEST(KezFpgaCaptureDeathTest, TriggerPreconditions)
{
    FakeI2c bus;
    KezFpga fpga(bus.Make());
    auto falling = Trigger();
    // The falling level may not be below the threshold and the rising level may not be above it;
    // -101 and -99 each miss the threshold of -100 by one.
    falling.mTriggerHysteresisFalling = -101;
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogTriggerConfiguration(falling), "mTriggerHysteresisFalling >= ");
    auto rising = Trigger();
    rising.mTriggerHysteresisRising = -99;
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogTriggerConfiguration(rising), "mTriggerHysteresisRising <= ");
    auto holdoff = Trigger();
    holdoff.mTriggerHoldoffSamples = KezConstants::MaxHoldoffSamples + 1;
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogTriggerConfiguration(holdoff), "MaxHoldoffSamples");
    auto timeout = Trigger();
    timeout.mTriggerAuto_TimeoutSamples = KezConstants::MaxTimeoutSamples + 1;
    ZELKOR_EXPECT_DEATH(fpga.SetAnalogTriggerConfiguration(timeout), "MaxTimeoutSamples");
    EXPECT_TRUE(bus.transfers.empty());
}

TEST(KezFpgaCapture, SamplesToTicksRoundsUp)
{
    EXPECT_EQ(KezFpga::SamplesToTicks(0), 0);
    EXPECT_EQ(KezFpga::SamplesToTicks(8), 1);
    // One tick is 8 samples and a part of a tick counts as a whole one: 12 / 8 = 1.5 gives 2.
    EXPECT_EQ(KezFpga::SamplesToTicks(12), 2);
    EXPECT_EQ(KezFpga::SamplesToTicks(int64_t{1} << 40), int64_t{1} << 37);
}

TEST(KezFpgaCapture, QuantizePulseWidth)
{
    // Widths round down to a multiple of 10, so 17 gives 10, and are held between 5 and 250000.
    // Below 10 the answer is 5, the one accepted width that is not a multiple of 10; 0 gives 5
    // too.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 5},   {4, 5},           {9, 5},           {10, 10},
                                                   {17, 10}, {250009, 250000}, {250000, 250000}, {1000000, 250000}};
    for (auto [width, expected] : cases)
        EXPECT_EQ(QuantizePulseWidth(width), expected) << width;
}

TEST_F(FpgaFixture, DigitalChannelRegisters)
{
    fpga.InternalSetDigitalConfiguration(0x120, {true, 5});
    fpga.SetSmartCableDigitalConfiguration(4, 3, {false, 250000});
    fpga.SetDigitalDerivedConfiguration(3, {true, 10});
    fpga.SetDigitalDerivedThresholds(1, -5, 300);
    fpga.SetDigitalDerivedInitialHoldoff(17);
    fpga.SetDigitalDerivedConfigurationId(77);
    fpga.SetSmartCableConfigurationId(4, 99);
    fpga.SetSmartCableInstrumentId(2, 0x45);
    fpga.SetDigitalSmartCableInitialHoldoffSeconds(0.002);
    fpga.SetDigitalSmartCableInitialHoldoffSeconds(0.67108863);
    fpga.SetConfigurationIds(1, 2, 3, 4);
    // The flag is bit 20, above the filter length. Smart cable channels are 4 bytes apart from
    // 0x120, so port 4 channel 3 is 0x120 + 4 * 19 = 0x16C. Thresholds put 300 (0x012C) above -5
    // (0xFFFB). The holdoff of 17 samples rounds up to 3 ticks, while holdoffs in seconds count 10
    // ns steps: 0.002 s is 200000.
    EXPECT_EQ(Writes(), (Writes_t{{0x120, 0x00100005},
                                  {0x16C, 250000},
                                  {0x17C, 0x0010000A},
                                  {0x1B4, 0x012CFFFB},
                                  {0x094, 3},
                                  {0x194, 77},
                                  {0x190, 99},
                                  {0x1A0, 0x45},
                                  {0x0D0, 200000},
                                  {0x0D0, 67108863},
                                  {0x044, 1},
                                  {0x048, 2},
                                  {0x04C, 3},
                                  {0x050, 4}}));
}

TEST_F(FpgaFixture, PerPortTablesRefuseAPortBeyondFour)
{
    // A bad index here throws std::out_of_range, which a caller can catch, unlike the assertions
    // in the death test below. It is raised before a transfer is made.
    EXPECT_THROW(fpga.SetSmartCableConfigurationId(5, 1), std::out_of_range);
    EXPECT_THROW(fpga.SetSmartCableInstrumentId(5, 1), std::out_of_range);
    EXPECT_THROW(fpga.SetDigitalDerivedThresholds(4, 0, 0), std::out_of_range);
    EXPECT_THROW(fpga.SetEnabledPatternGeneratorChannel(5, 0, true), std::out_of_range);
    EXPECT_THROW(fpga.SetEnabledPatternGeneratorChannel(0, -1, true), std::out_of_range);
    EXPECT_TRUE(bus.transfers.empty());
}

TEST(KezFpgaCaptureDeathTest, DigitalChannelPreconditions)
{
    FakeI2c bus;
    KezFpga fpga(bus.Make());
    // 4 is below the shortest filter, 15 is neither 5 nor a multiple of 10, and 250010 is a
    // multiple of 10 but too long. QuantizePulseWidth turns any width into one that passes all
    // three.
    ZELKOR_EXPECT_DEATH(fpga.InternalSetDigitalConfiguration(0x120, {false, 4}), "MinGlitchFilterLength");
    ZELKOR_EXPECT_DEATH(fpga.InternalSetDigitalConfiguration(0x120, {false, 15}),
                        "Pulse width must be 5 or a multiple of 10");
    ZELKOR_EXPECT_DEATH(fpga.InternalSetDigitalConfiguration(0x120, {false, 250010}), "MaxGlitchFilterLength");
    ZELKOR_EXPECT_DEATH(fpga.SetDigitalSmartCableInitialHoldoffSeconds(-0.001), "seconds >= MinHoldoffSeconds");
    ZELKOR_EXPECT_DEATH(fpga.SetDigitalSmartCableInitialHoldoffSeconds(0.68), "seconds <= MaxHoldoffSeconds");
    // Port 5 would take bits 20 to 23, which belong to the derived channels, so the highest bit, 5
    // * 4 + 3 = 23, is refused.
    ZELKOR_EXPECT_DEATH(fpga.SetEnabledSmartCableDigitalChannels(5, {}), "msb < 20");
    // Port 5 channel 0 works out to 0x120 + 4 * 20 = 0x170, where the derived channels' registers
    // begin. The filter length 5 is valid, so the address is what fails.
    ZELKOR_EXPECT_DEATH(fpga.SetSmartCableDigitalConfiguration(5, 0, {false, 5}),
                        "DigitalConfiguration_SmartCable_END");
    ZELKOR_EXPECT_DEATH(fpga.SetDigitalDerivedConfiguration(4, {false, 5}), "DigitalConfiguration_DigitalDerived_END");
    EXPECT_TRUE(bus.transfers.empty());
}

TEST_F(FpgaFixture, EnableImagesKeepEachOthersBits)
{
    fpga.SetAnalogChannelEnabled({true, false, true, false});
    fpga.SetEnabledSmartCableDigitalChannels(4, {true, true, false, true});
    fpga.SetEnabledDigitalDerivedChannels({false, true, false, false});
    fpga.SetEnabledSmartCableDigitalChannels(0, {true, false, false, false});
    // Smart cable channels fill bits 0 to 19, four per port, derived channels bits 20 to 23 and
    // analog channels bits 24 to 27. Port 4 gives 0xB at bit 16, derived channel 1 gives 0x2 at
    // bit 20 and analog channels 0 and 2 give 0x5 at bit 24.
    EXPECT_EQ(LastWrite(0x1C0), 0x052B0001u);
    fpga.SetEnabledSmartCableDigitalChannels(4, {});
    // Clearing port 4 removes the 0xB alone. A setter that wrote just its own field would switch
    // off the other channels.
    EXPECT_EQ(LastWrite(0x1C0), 0x05200001u);
    fpga.DisableAnalogChannels();
    EXPECT_EQ(LastWrite(0x1C0), 0x00200001u);

    std::array<bool, 20> smart{};
    smart[6] = true;
    fpga.SetEnabledPatternGenerators(smart, {false, false, false, true});
    // The generators use the same bit layout in a register of their own: smart cable index 6 is
    // 0x40 and derived channel 3 is bit 23.
    EXPECT_EQ(LastWrite(0x1C4), 0x00800040u);
    fpga.SetEnabledPatternGeneratorChannel(4, 3, true);
    // Port 4 channel 3 is bit 4 * 4 + 3 = 19, added to the bits already set.
    EXPECT_EQ(LastWrite(0x1C4), 0x00880040u);
}

TEST_F(FpgaFixture, PatternGeneratorBanks)
{
    const KezFpga::DigitalTestPatternConfiguration config{100, 200, 30, 0x3FF, 0x001, 40, 50};
    SetSmartCableDigitalTestPattern(fpga, 1, 2, config);
    // Port 1 channel 2 is index 6, 24 bytes into each bank, and the banks are 0x60 apart, room for
    // 24 channels. Sample counts are stored in tens, so 100 becomes 10. The two 10-bit patterns
    // share one register: 0x3FF shifted up by 10, plus 0x001, is 0xFFC01.
    EXPECT_EQ(Writes(), (Writes_t{{0x228, 10}, {0x288, 20}, {0x2E8, 3}, {0x348, 0xFFC01}, {0x3A8, 4}, {0x408, 5}}));
    bus.transfers.clear();
    SetDigitalDerivedTestPattern(fpga, 3, config);
    std::vector<uint16_t> addresses;
    for (const auto& w : Writes())
        addresses.push_back(w.address);
    // Derived channels follow the 20 smart cable ones, so channel 3 is index 23, the last slot of
    // each bank: 0x210 + 4 * 23 = 0x26C.
    EXPECT_EQ(addresses, (std::vector<uint16_t>{0x26C, 0x2CC, 0x32C, 0x38C, 0x3EC, 0x44C}));
}

TEST(KezFpgaCaptureDeathTest, PatternGeneratorPreconditions)
{
    FakeI2c bus;
    KezFpga fpga(bus.Make());
    // Sample counts are divided by 10 for the registers, so a count such as 15 or 3 would lose its
    // remainder and is refused.
    ZELKOR_EXPECT_DEATH(SetDigitalTestPattern(fpga, 0, {15, 0, 0, 0, 0, 0, 0}), "mSamplesOn must be a multiple of 10");
    ZELKOR_EXPECT_DEATH(SetDigitalTestPattern(fpga, 0, {0, 0, 0, 0, 0, 0, 3}),
                        "mAllLowSamples must be a multiple of 10");
    ZELKOR_EXPECT_DEATH(PatternGenerator_SmartCableOffset(5, 0), "smart_cable_port < FpgaConstants::SmartCableCount");
    ZELKOR_EXPECT_DEATH(PatternGenerator_SmartCableOffset(0, 4),
                        "channel < FpgaConstants::SmartCableDigitalChannelCount");
}

}  // namespace
}  // namespace Zelkor::Testing
