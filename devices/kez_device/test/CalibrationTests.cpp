/*
 * Checks calibration profiles and the transform from ADC readings to volts. The profile tests
 * start from the built-in or a fresh profile, alter entries, and look at how the result is
 * classified. The JSON tests write the built-in profile as text, edit that text and parse it back,
 * comparing whole profiles. The tests share no state.
 */
#include "kez_device/KezCalibration.h"

#include "zelkor_base/JsonText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

TEST(KezCalibration, BuiltInProfileIsCompleteWithUnityOnlyWhereExempt)
{
    const auto profile = DefaultCalibrationProfile();
    EXPECT_EQ(CheckCalibrationProfile(profile, 4), CalibrationCheck::Complete);
    int unity = 0;
    for (size_t c = 0; c < 4; ++c)
        for (size_t n = 0; n < 66; ++n)
        {
            const auto& e = profile.mAfeChannels[c].mAfeConfigCalibrations[n];
            const bool isUnity = e == AfeConfigCalibration{{1.0, 0.0}, 1.0};
            unity += isUnity;
            // Tested in both directions: an exempt configuration must be unity and a unity entry
            // must be exempt. Entry n belongs to AllConfigs[n], so the two orders have to stay in
            // step.
            EXPECT_EQ(isUnity, IsCalibrationExempt(AfeConfig_RawHardware::AllConfigs[n]));
        }
    // Exemption depends on the configuration and not on the channel, so 48 means 12 of the 66
    // entries in each of the 4 channels.
    EXPECT_EQ(unity, 48);
}

TEST(KezCalibration, CheckClassesEntries)
{
    KezCalibrationProfile unity;
    for (auto& channel : unity.mAfeChannels)
        channel.mAfeConfigCalibrations.fill({{1.0, 0.0}, 1.0});
    EXPECT_EQ(CheckCalibrationProfile(unity, 4), CalibrationCheck::AllUnity);

    // A fresh profile ({1, 0, 0}, what an empty file gives) has k = 0: missing, not complete.
    EXPECT_EQ(CheckCalibrationProfile(KezCalibrationProfile{}, 4), CalibrationCheck::Missing);

    auto mixed = DefaultCalibrationProfile();
    // A single unity entry on a configuration that is not exempt is enough to spoil the whole
    // profile.
    mixed.mAfeChannels[1].mAfeConfigCalibrations[0] = {{1.0, 0.0}, 1.0};
    EXPECT_EQ(CheckCalibrationProfile(mixed, 4), CalibrationCheck::Missing);

    auto twoChannels = DefaultCalibrationProfile();
    twoChannels.mAfeChannels[2].mAfeConfigCalibrations[0] = {{0.0, 0.0}, 0.0};
    twoChannels.mAfeChannels[3].mAfeConfigCalibrations[5] = {{1.0, 0.0}, 1.0};
    // Only the first two channels are examined here, so the bad entries in channels 2 and 3 do not
    // count until the next line asks for all four.
    EXPECT_EQ(CheckCalibrationProfile(twoChannels, 2), CalibrationCheck::Complete);
    EXPECT_EQ(CheckCalibrationProfile(twoChannels, 4), CalibrationCheck::Missing);
}

TEST(KezCalibration, JsonWithSignatureEqualsWithout)
{
    rapidjson::StringBuffer buffer;
    WriteJsonText(DefaultCalibrationProfile(), buffer);
    const std::string text = buffer.GetString();
    EXPECT_EQ(ParseCalibrationProfileJson("\xEF\xBB\xBF" + text), ParseCalibrationProfileJson(text));
    EXPECT_EQ(ParseCalibrationProfileJson(text), DefaultCalibrationProfile());
    EXPECT_THROW(ParseCalibrationProfileJson("{"), std::runtime_error);
}

TEST(KezCalibration, JsonNumbersReadExactly)
{
    rapidjson::StringBuffer buffer;
    WriteJsonText(DefaultCalibrationProfile(), buffer);
    const std::string text = buffer.GetString();
    // The first translation, spelt as each case.
    const std::string key = R"("translation":)";
    const std::size_t start = text.find(key) + key.size();
    // The number is cut out up to the next closing brace, which works only while translation is
    // the last member of its object.
    const std::size_t end = text.find('}', start);
    const auto withTranslation = [&](const std::string& number) {
        return text.substr(0, start) + number + text.substr(end);
    };
    // A zero mantissa is zero whatever its exponent, even with 309, which is past the range of a
    // double.
    for (const std::string number : {"0E80", "0e-30", "0e308", "0e-23", "0e309"})
    {
        auto expected = DefaultCalibrationProfile();
        expected.mAfeChannels[0].mAfeConfigCalibrations[0].mAdcToVoltageTransform.mTranslation = 0.0;
        EXPECT_EQ(ParseCalibrationProfileJson(withTranslation(number)), expected) << number;
    }
    // These are 1e309 and 1e388, both above the largest double of about 1.8e308. They must be
    // refused and not become infinity.
    for (const std::string& number : std::vector<std::string>{"10e308", "1" + std::string(80, '0') + "e308"})
        EXPECT_THROW(ParseCalibrationProfileJson(withTranslation(number)), std::runtime_error) << number;
}

TEST(KezCalibration, AdcToVoltageTransform)
{
    std::array<AfeConfigCalibration, KezConstants::TotalAfeConfigurations> entries{};
    auto config = AfeConfig_RawHardware::AllConfigs[3];
    entries[3] = {{2.0, 0.0}, 1.0};
    config.mDacVoltage = 0.0;
    auto t = CalculateAdcToVoltageTransform(config, 1.0, entries);
    EXPECT_DOUBLE_EQ(t.mScale, 2.0);
    EXPECT_DOUBLE_EQ(t.mTranslation, 0.0);
    // The other entries are all zero, so entry 3 must still be the one found: the DAC voltage
    // plays no part in the lookup. For these inputs the translation equals minus the scale times
    // the DAC voltage.
    config.mDacVoltage = 1.0;
    t = CalculateAdcToVoltageTransform(config, 1.0, entries);
    EXPECT_DOUBLE_EQ(t.mTranslation, -2.0);
}

}  // namespace
}  // namespace Zelkor::Testing
