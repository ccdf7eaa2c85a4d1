/*
 * Pins the table of 66 numbered front-end settings and the text forms of AfeConfig and
 * HardwareState. The table tests look a setting up by number, turn it back into its number, and
 * check which entries are disabled. The JSON tests compare exact text and read it back into equal
 * values. The log tests fix the fmt output, including the failure on an enum value without a name.
 * The expected strings are literal, so renaming or reordering a field shows up here.
 */
#include "kez_device/models/AfeConfig.h"
#include "kez_device/models/testing/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Zelkor::Testing {
namespace {

TEST(AfeConfigTable, FirstAndLastEntries)
{
    // The entries checked fit number = 22 x attenuator state + 11 x low gain + ladder step, with
    // steps of -2 dB. So 65 = 2 x 22 + 11 + 10 means both attenuators, low gain and -20 dB, and 33
    // = 22 + 11 + 0.
    const AfeConfig_RawHardware first = AfeConfig_RawHardware::ForConfigNumber(0);
    EXPECT_FALSE(first.mAttenuator1);
    EXPECT_FALSE(first.mAttenuator2);
    EXPECT_EQ(first.mVgaConfig,
              (VgaConfig{VgaPreampMode::HighGain, VgaPowerMode::HighImpedance, BandwidthLimit::MHz_350, 0}));
    EXPECT_EQ(first.mDacVoltage, 0.0);
    const AfeConfig_RawHardware last = AfeConfig_RawHardware::ForConfigNumber(65);
    EXPECT_TRUE(last.mAttenuator1);
    EXPECT_TRUE(last.mAttenuator2);
    EXPECT_EQ(last.mVgaConfig,
              (VgaConfig{VgaPreampMode::LowGain, VgaPowerMode::HighImpedance, BandwidthLimit::MHz_350, -20}));
    // Number 33: attenuator 1 only, low gain, 0 dB.
    const AfeConfig_RawHardware middle = AfeConfig_RawHardware::ForConfigNumber(33);
    EXPECT_TRUE(middle.mAttenuator1);
    EXPECT_FALSE(middle.mAttenuator2);
    EXPECT_EQ(middle.mVgaConfig.mPreampMode, VgaPreampMode::LowGain);
    EXPECT_EQ(middle.mVgaConfig.mLadderAttenuation, 0);
}

TEST(AfeConfigTable, NumbersOutsideTheTableAreRefused)
{
    // 66 is the first number past the end. The negative values matter as much, since an index cast
    // to size_t before the range check would turn -1 into a huge offset.
    for (int32_t number : {66, -1, INT32_MIN, INT32_MAX})
        EXPECT_THROW(AfeConfig_RawHardware::ForConfigNumber(number), std::out_of_range) << number;
}

TEST(AfeConfigTable, EveryNumberRoundTrips)
{
    for (int32_t number = 0; number < 66; ++number)
    {
        AfeConfig_RawHardware setting = AfeConfig_RawHardware::ForConfigNumber(number);
        EXPECT_EQ(setting.GetConfigNumber(), number);
        // DAC voltage, power mode and filter do not take part in the number.
        setting.mDacVoltage = 1.75;
        setting.mVgaConfig.mFilter = BandwidthLimit::MHz_20;
        setting.mVgaConfig.mPowerMode = VgaPowerMode::FullPower;
        EXPECT_EQ(setting.GetConfigNumber(), number);
        // And through JSON.
        EXPECT_EQ(FromJson<AfeConfig_RawHardware>(ToJsonText(setting)), setting) << number;
    }
}

TEST(AfeConfigTable, DisabledEntries)
{
    // Disabled entries are ladder steps 9 and 10 (-18 and -20 dB) of a block of 11, plus the whole
    // high-gain block once attenuator 1 is on (22 to 32 and 44 to 54). That gives 2 + 2 + 11 + 2 +
    // 11 + 2 = 30.
    std::vector<int32_t> disabled;
    for (int32_t number = 0; number < 66; ++number)
        if (AfeConfig_RawHardware::AllConfigs[static_cast<size_t>(number)].IsDisabled())
            disabled.push_back(number);
    std::vector<int32_t> expected = {9, 10, 20, 21};
    for (int32_t n = 22; n <= 32; ++n)
        expected.push_back(n);
    expected.insert(expected.end(), {42, 43});
    for (int32_t n = 44; n <= 54; ++n)
        expected.push_back(n);
    expected.insert(expected.end(), {64, 65});
    EXPECT_EQ(disabled, expected);
    EXPECT_EQ(disabled.size(), 30u);
    EXPECT_FALSE(AfeConfig_RawHardware::ForConfigNumber(33).IsDisabled());
}

TEST(AfeConfigTable, MostAttenuatedUsableSetting)
{
    // 64 and 65 attenuate more but are disabled, so the answer is 63 = 44 + 11 + 8, which is
    // ladder step 8 or -16 dB.
    const AfeConfig_RawHardware& most = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
    EXPECT_EQ(most.GetConfigNumber(), 63);
    EXPECT_EQ(most.mVgaConfig.mLadderAttenuation, -16);
    EXPECT_EQ(most.mVgaConfig.mPreampMode, VgaPreampMode::LowGain);
}

TEST(AfeConfigJson, RawHardwareForm)
{
    EXPECT_EQ(ToJsonText(AfeConfig{AfeConfig_RawHardware::ForConfigNumber(34)}),
              R"({"type":"AfeConfig_RawHardware","attenuator1":true,"attenuator2":false,)"
              R"("vgaConfig":{"preampMode":"LowGain","powerMode":"HighImpedance","filter":"MHz_350",)"
              R"("ladderAttenuation":-2},"dacVoltage":0.0})");
    // A default AfeConfig holds the voltage scale alternative, and the type tag in the text tells
    // the reader which alternative to build.
    EXPECT_EQ(ToJsonText(AfeConfig{}),
              R"({"type":"AfeConfig_VoltageScale","minVoltageScale":-5.0,"maxVoltageScale":5.0})");
}

TEST(AfeConfigJson, HardwareStateRoundTrip)
{
    HardwareState state;
    // The initializer is positional and follows the order of the JSON keys below. 0.25f is exact
    // in binary, so the float prints as plain 0.25.
    state.mChannelStates[2] = {-1.5, 2.5, 0.001, true, false, 0.25f, -6, true, 12.5};
    const std::string text = ToJsonText(state);
    EXPECT_EQ(FromJson<HardwareState>(text), state);
    EXPECT_NE(text.find(R"({"min":-1.5,"max":2.5,"voltsPerLsb":0.001,"attenuator1":true,"attenuator2":false,)"
                        R"("dacVoltage":0.25,"vgaLadderAttenuation":-6,"vgaPreampHigh":true,"vgaLinearGain":12.5})"),
              std::string::npos)
        << text;
    // A channel array of the wrong length is an error and is not padded with default channels.
    EXPECT_EQ(ReadError<HardwareState>(R"({"channelStates":[]})"),
              "error deserializing std::array, expected length 4, got 0");
}

TEST(AfeConfigLogText, FixedForms)
{
    // Voltage limits print in shortest form (-5, not -5.0 as in JSON), while the DAC voltage has
    // six fixed decimals, so -1.2345678 below becomes -1.234568.
    EXPECT_EQ(fmt::format("{}", AfeConfig_VoltageScale{}), "AfeConfig_VoltageScale(min=-5, max=5)");
    EXPECT_EQ(fmt::format("{}", AfeConfig_RawHardware::ForConfigNumber(0)),
              "AfeConfig_RawHardware(attn1=false, attn2=false, dac=0.000000, preamp=HighGain, ladder=0, "
              "filter=MHz_350, pwoer=HighImpedance)");
    AfeConfig_RawHardware raw = AfeConfig_RawHardware::ForConfigNumber(63);
    raw.mDacVoltage = -1.2345678;
    EXPECT_EQ(fmt::format("{}", AfeConfig{raw}),
              "AfeConfig_RawHardware(attn1=true, attn2=true, dac=-1.234568, preamp=LowGain, ladder=-16, "
              "filter=MHz_350, pwoer=HighImpedance)");
    EXPECT_EQ(fmt::format("{}", AfeConfig{AfeConfig_VoltageScale{-0.25, 12}}),
              "AfeConfig_VoltageScale(min=-0.25, max=12)");
    // The cast makes a value that matches no enumerator. Formatting then throws and yields no
    // partial text.
    raw.mVgaConfig.mFilter = static_cast<BandwidthLimit>(7);  // no name
    EXPECT_THROW((void)fmt::format("{}", raw), std::runtime_error);
}

}  // namespace
}  // namespace Zelkor::Testing
