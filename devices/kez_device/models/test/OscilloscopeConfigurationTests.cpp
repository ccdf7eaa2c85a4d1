/*
 * Tests the JSON form of the oscilloscope configuration: which keys and defaults are written, and
 * how a document is read back. Most tests start from the text of a default configuration, change
 * one place with EditJson and read the result. This keeps each case tied to a single value and
 * leaves the rest of the document valid. The error table at the end does the same for input that
 * must be refused and compares the full message.
 */
#include "kez_device/models/OscilloscopeConfiguration.h"
#include "kez_device/models/testing/JsonTestSupport.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

TEST(OscilloscopeConfigurationJson, DefaultRoundTrip)
{
    const std::string text = ToJsonText(OscilloscopeConfiguration{});
    EXPECT_EQ(FromJson<OscilloscopeConfiguration>(text), OscilloscopeConfiguration{});
    // Both settings are empty optionals by default, and an empty optional is left out of the text
    // instead of being written as null.
    EXPECT_EQ(text.find("bandwidthLimit"), std::string::npos);
    EXPECT_EQ(text.find("overrideDdrOverflowBehavior"), std::string::npos);
    EXPECT_NE(text.find(R"("analogSamplingConfiguration":{"downsampleMode":"Drop","downsampleRatio":1,)"
                        R"("preTriggerIndex":128,"postTriggerIndex":5000,"minimumAnalogChunksPerSecond":60})"),
              std::string::npos)
        << text;
    // Comparing the beginning of the text fixes the order of the keys as well as the default
    // values. A reordered member fails here even though it would still survive a round trip.
    EXPECT_TRUE(text.starts_with(
        R"({"channelConfigurations":[{"analogSettings":{"enabled":false,"coupling":"DcCoupling",)"
        R"("afeConfig":{"type":"AfeConfig_VoltageScale","minVoltageScale":-5.0,"maxVoltageScale":5.0},)"
        R"("probeAttenuation":1.0},"digitalSettings":{"enabled":false,"vinHigh":2.0,"vinLow":0.8,"invert":false,)"
        R"("minimumPulseWidthSeconds":0.0}},)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("options":{"enableFpgaTriangleTestPattern":false}})")) << text;
}

TEST(OscilloscopeConfigurationJson, EveryMemberRoundTrips)
{
    OscilloscopeConfiguration configuration;
    for (size_t channel = 0; channel < 4; ++channel)
    {
        auto& analog = configuration.mChannelConfigurations[channel].mAnalogSettings;
        analog.mEnabled = channel % 2 == 0;
        analog.mCoupling = Coupling::AcCoupling;
        // Gives the four channels four different limits, so settings stored under the wrong
        // channel are noticed.
        analog.mBandwidthLimit = static_cast<BandwidthLimit>(channel + 1);
        analog.mProbeAttenuation = 10.0 * static_cast<double>(channel + 1);
        // Channel 1 uses the raw hardware alternative and the others the voltage scale, so one
        // document holds both kinds of the variant side by side.
        if (channel == 1)
            analog.mAfeConfig = AfeConfig_RawHardware::ForConfigNumber(40);
        else
            analog.mAfeConfig = AfeConfig_VoltageScale{-0.5 * static_cast<double>(channel), 3.3};
        auto& digital = configuration.mChannelConfigurations[channel].mDigitalSettings;
        digital.mEnabled = true;
        digital.mVinHigh = 1.65;
        // Runs from 1.2 down to 0.9 and stays below the high level of 1.65, while differing for
        // each channel.
        digital.mVinLow = 1.2 - 0.1 * static_cast<double>(channel);
        digital.mInvert = channel == 3;
        digital.mMinimumPulseWidthSeconds = 2e-6;
    }
    auto& sampling = configuration.mAnalogSamplingConfiguration;
    sampling.mDownsampleMode = DownsampleMode::Average;
    // This ratio does not fit in 16 bits and the pre-trigger index below does not fit in 32, so a
    // narrower type anywhere on the way would change them.
    sampling.mDownsampleRatio = 1'300'000;
    sampling.mPreTriggerIndex = -1'000'000'000'000;
    sampling.mPostTriggerIndex = 256;
    // The default is 60, so an empty value is itself a change. It must come back empty and not be
    // replaced by the default. The override below is the opposite case: empty by default and set
    // here.
    sampling.mMinimumAnalogChunksPerSecond.reset();
    sampling.mOverrideDdrOverflowBehavior = DdrOverflowBehavior::AbortWaveform;
    configuration.mTriggerConfiguration.mEnabled = true;
    configuration.mOptions.mEnableFpgaTriangleTestPattern = true;
    const std::string text = ToJsonText(configuration);
    EXPECT_EQ(FromJson<OscilloscopeConfiguration>(text), configuration) << text;
    // Confirms that the empty rate is left out of the text, so the comparison above also covers
    // reading an absent key.
    EXPECT_EQ(text.find("minimumAnalogChunksPerSecond"), std::string::npos);
}

TEST(OscilloscopeConfigurationJson, OptionalsReadEmptyFromNullOrAbsence)
{
    const std::string base = ToJsonText(OscilloscopeConfiguration{});
    // An explicit null and an absent key both read as empty. The null is tried on a key that the
    // default text does not contain, so the edit adds it.
    const auto withNull = FromJson<OscilloscopeConfiguration>(
        EditJson(base, {"/analogSamplingConfiguration/overrideDdrOverflowBehavior", "null"}));
    EXPECT_FALSE(withNull.mAnalogSamplingConfiguration.mOverrideDdrOverflowBehavior.has_value());
    // The default configuration has a rate of 60. Removing its key gives an empty value, so the
    // read overwrites the member instead of leaving the default in place.
    const auto withoutRate = FromJson<OscilloscopeConfiguration>(
        EditJson(base, {"/analogSamplingConfiguration/minimumAnalogChunksPerSecond", std::nullopt}));
    EXPECT_FALSE(withoutRate.mAnalogSamplingConfiguration.mMinimumAnalogChunksPerSecond.has_value());
    const auto withLimit = FromJson<OscilloscopeConfiguration>(
        EditJson(base, {"/channelConfigurations/2/analogSettings/bandwidthLimit", R"("MHz_750")"}));
    EXPECT_EQ(withLimit.mChannelConfigurations[2].mAnalogSettings.mBandwidthLimit, BandwidthLimit::MHz_750);
    // Unknown keys are ignored.
    EXPECT_EQ(FromJson<OscilloscopeConfiguration>(EditJson(base, {"/options/somethingNew", "[1,2]"})),
              OscilloscopeConfiguration{});
}

TEST(OscilloscopeConfigurationJson, ReadsTheRawHardwareAlternative)
{
    const std::string base = ToJsonText(OscilloscopeConfiguration{});
    // The raw settings are wrapped in AfeConfig before writing, so they are serialized as the
    // variant, which is the form this place in the document expects. They replace the default
    // voltage scale of channel 0.
    const std::string text = EditJson(base, {"/channelConfigurations/0/analogSettings/afeConfig",
                                             ToJsonText(AfeConfig{AfeConfig_RawHardware::ForConfigNumber(57)})});
    const auto configuration = FromJson<OscilloscopeConfiguration>(text);
    const auto* raw =
        std::get_if<AfeConfig_RawHardware>(&configuration.mChannelConfigurations[0].mAnalogSettings.mAfeConfig);
    // Stops the test here when the variant holds the other alternative, since the next line
    // dereferences the pointer.
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->GetConfigNumber(), 57);
}

// Adds nothing to the base class; it gives the table below a suite name of its own.
class OscilloscopeConfigurationBadDocument : public testing::TestWithParam<BadDocument>
{
};

TEST_P(OscilloscopeConfigurationBadDocument, FailsWithItsText)
{
    const std::string text = EditJson(ToJsonText(OscilloscopeConfiguration{}), GetParam().edit);
    EXPECT_EQ(ReadError<OscilloscopeConfiguration>(text), GetParam().error) << text;
}

// An unknown type name, a value that is not an object and an absent value all give the same
// variant error. Once the type name matches, the alternative's own error is passed on, as the
// absent maxVoltageScale shows. Enum names are compared with their case, so "dccoupling" is
// refused. Removing the options object is reported for the bool inside it, not for the object. A
// ratio of -1 is refused by its type, which is unsigned, and does not wrap to a large number.
INSTANTIATE_TEST_SUITE_P(
    Table, OscilloscopeConfigurationBadDocument,
    testing::Values(BadDocument{"CouplingInOtherCase",
                                {"/channelConfigurations/1/analogSettings/coupling", R"("dccoupling")"},
                                "No such value"},
                    BadDocument{"ThreeChannels",
                                {"/channelConfigurations/3", std::nullopt},
                                "error deserializing std::array, expected length 4, got 3"},
                    BadDocument{"ChannelsNotAnArray", {"/channelConfigurations", "{}"}, "json value is not an array"},
                    BadDocument{"AfeTypeUnknown",
                                {"/channelConfigurations/0/analogSettings/afeConfig/type", R"("AfeConfig_Raw")"},
                                "all variant options failed to parse"},
                    BadDocument{"AfeNotAnObject",
                                {"/channelConfigurations/0/analogSettings/afeConfig", "5"},
                                "all variant options failed to parse"},
                    BadDocument{"AfeMissing",
                                {"/channelConfigurations/0/analogSettings/afeConfig", std::nullopt},
                                "all variant options failed to parse"},
                    BadDocument{"VoltageScaleMemberMissing",
                                {"/channelConfigurations/2/analogSettings/afeConfig/maxVoltageScale", std::nullopt},
                                "json value is not present for IsRapidJsonType<double>"},
                    BadDocument{"UnknownBandwidthLimit",
                                {"/channelConfigurations/2/analogSettings/bandwidthLimit", R"("MHz_1000")"},
                                "No such value"},
                    BadDocument{"DownsampleModeMissing",
                                {"/analogSamplingConfiguration/downsampleMode", std::nullopt},
                                "json value is not present for IsRapidJsonType<std::string>"},
                    BadDocument{"NegativeRatio",
                                {"/analogSamplingConfiguration/downsampleRatio", "-1"},
                                "json value is not an IsRapidJsonType<unsigned int>. It's a Number"},
                    BadDocument{"OverrideUnknown",
                                {"/analogSamplingConfiguration/overrideDdrOverflowBehavior", R"("Abort")"},
                                "No such value"},
                    BadDocument{"OptionsMissing",
                                {"/options", std::nullopt},
                                "json value is not present for IsRapidJsonType<bool>"},
                    BadDocument{"DigitalInvertText",
                                {"/channelConfigurations/0/digitalSettings/invert", R"("true")"},
                                "json value is not an IsRapidJsonType<bool>. It's a String"},
                    BadDocument{"TriggerModeUnknown", {"/triggerConfiguration/mode", R"("Single")"}, "No such value"}),
    [](const testing::TestParamInfo<BadDocument>& info) { return info.param.name; });

}  // namespace
}  // namespace Zelkor::Testing
