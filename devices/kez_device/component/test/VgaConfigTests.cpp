/*
 * Checks how a VgaConfig becomes an SPI word, a linear gain and JSON. The first two are one-way
 * conversions with known results, while the JSON test goes out and back through the same Serialize
 * function.
 */
#include "kez_device/component/KezFpga.h"
#include "kez_device/component/VgaConfig.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Zelkor::Testing {
namespace {

TEST(VgaConfig, EncodesTheSpiWord)
{
    // The low four bits hold the attenuation in steps of 2 dB, so -20 becomes 0xA. High gain and
    // the 650 MHz filter supply the other 0x150.
    EXPECT_EQ(EncodeVgaConfig({VgaPreampMode::HighGain, VgaPowerMode::FullPower, BandwidthLimit::MHz_650, -20}),
              0x015A);
    EXPECT_EQ(EncodeVgaConfig({VgaPreampMode::LowGain, VgaPowerMode::HighImpedance, BandwidthLimit::Full, 0}), 0x0400);
}

TEST(VgaConfigDeathTest, RefusesLadderAttenuationsOutsideTheLadder)
{
    // 2 and -22 are even, so only the range checks can refuse them; -3 is in range and fails for
    // being odd.
    ZELKOR_EXPECT_DEATH(EncodeVgaConfig({VgaPreampMode::LowGain, VgaPowerMode::FullPower, BandwidthLimit::Full, 2}),
                        "Ladder attenuation cannot be above 0");
    ZELKOR_EXPECT_DEATH(EncodeVgaConfig({VgaPreampMode::LowGain, VgaPowerMode::FullPower, BandwidthLimit::Full, -22}),
                        "Ladder attenuation cannot be below -20");
    ZELKOR_EXPECT_DEATH(EncodeVgaConfig({VgaPreampMode::LowGain, VgaPowerMode::FullPower, BandwidthLimit::Full, -3}),
                        "Ladder attenuation must be a multiple of 2");
}

TEST(VgaConfig, GainOfTheChain)
{
    const VgaGain high = VgaConfigToGain({VgaPreampMode::HighGain, VgaPowerMode::FullPower, BandwidthLimit::Full, 0});
    EXPECT_NEAR(high.mLinearGain, 87.700082, 5e-7);
    EXPECT_EQ(high.mPreampMode, VgaPreampMode::HighGain);
    const VgaGain low = VgaConfigToGain({VgaPreampMode::LowGain, VgaPowerMode::FullPower, BandwidthLimit::Full, -20});
    // This is a hundredth of the gain above: the -20 dB ladder accounts for a factor of 10 and the
    // low gain preamp for the other.
    EXPECT_NEAR(low.mLinearGain, 0.877001, 5e-7);
    EXPECT_EQ(low.mLadderAttenuation, -20);
}

TEST(VgaConfig, JsonUsesNamesAndAnInteger)
{
    VgaConfig config{VgaPreampMode::HighGain, VgaPowerMode::HighImpedance, BandwidthLimit::MHz_20, -6};
    rapidjson::Document document;
    // An allocator makes Serialize write, an existing value makes it read. The document owns the
    // allocator, so it has to outlive the output.
    SerializeData out(&document.GetAllocator());
    Serialize(config, out);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    out.Value()->Accept(writer);
    EXPECT_STREQ(text.GetString(),
                 R"({"preampMode":"HighGain","powerMode":"HighImpedance","filter":"MHz_20","ladderAttenuation":-6})");
    VgaConfig back;
    SerializeData in(out.Value());
    Serialize(back, in);
    EXPECT_EQ(back, config);
}

}  // namespace
}  // namespace Zelkor::Testing
