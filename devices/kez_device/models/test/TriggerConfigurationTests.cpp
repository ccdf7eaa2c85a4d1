/*
 * Pins down the JSON a trigger configuration writes and reads, the error text for a damaged
 * document, and the text it formats to. The trigger type is a variant whose pulse form holds a
 * second variant, the pulse condition, so the tests go through both levels. Damaged documents are
 * made by writing a good value and editing one place in its text, and a table of such edits runs
 * through one shared test that compares the reader's message.
 */
#include "kez_device/models/TriggerConfiguration.h"
#include "kez_device/models/testing/JsonTestSupport.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

TEST(TriggerConfigurationJson, DefaultWritesEveryKeyInOrder)
{
    // The key type has two roles here: the outer one is the configuration's member, the inner one
    // the tag naming the chosen alternative. Enumerators are written as names, not as numbers.
    EXPECT_EQ(ToJsonText(TriggerConfiguration{}),
              R"({"enabled":false,"channelSource":0,"type":{"type":"TriggerType_Edge","edgeType":"Rising"},)"
              R"("threshold":0.0,"hysteresis":0.1,"mode":"Auto","realTriggerTimeoutSamples":1000,)"
              R"("autoTriggerTimeoutSamples":1000,"triggerHoldoffSamples":1000})");
}

TEST(TriggerConfigurationJson, PulseWithMinHoldCondition)
{
    // Written outside its variant, the pulse carries no type tag of its own; the condition does,
    // as it is still held in one.
    TriggerType_Pulse pulse;
    pulse.mCondition = PulseTriggerCondition_MinHold{};
    EXPECT_EQ(
        ToJsonText(pulse),
        R"({"pulseType":"PositivePulse","condition":{"type":"PulseTriggerCondition_MinHold","minHoldSamples":8}})");
}

TEST(TriggerConfigurationJson, RoundTripsEveryAlternative)
{
    const PulseTriggerCondition conditions[] = {
        PulseTriggerCondition_Min{13},
        PulseTriggerCondition_Max{2000},
        PulseTriggerCondition_MinMax{16, 4096},
        PulseTriggerCondition_MinHold{24},
    };
    for (const auto& condition : conditions)
    {
        TriggerConfiguration configuration;
        configuration.mEnabled = true;
        configuration.mChannelSource = 3;
        configuration.mType = TriggerType_Pulse{PulseType::EitherPulse, condition};
        configuration.mThreshold = -1.25;
        configuration.mHysteresis = 0.05;
        configuration.mMode = TriggerConfiguration::TriggerMode::Continuous;
        // 10^12 does not fit in 32 bits, so a narrower type on either the writing or the reading
        // side would fail here.
        configuration.mRealTriggerTimeoutSamples = 1'000'000'000'000;
        configuration.mAutoTriggerTimeoutSamples = 7;
        configuration.mTriggerHoldoffSamples = 0;
        const std::string text = ToJsonText(configuration);
        EXPECT_EQ(FromJson<TriggerConfiguration>(text), configuration) << text;
    }
    // The loop covers the pulse form with each condition; the edge form needs its own round trip.
    TriggerConfiguration edge;
    edge.mType = TriggerType_Edge{EdgeType::Either};
    EXPECT_EQ(FromJson<TriggerConfiguration>(ToJsonText(edge)), edge);
}

TEST(TriggerConfigurationJson, ModeReadsByExactName)
{
    const std::string text = EditJson(ToJsonText(TriggerConfiguration{}), {"/mode", R"("FreeRun")"});
    EXPECT_EQ(static_cast<int32_t>(FromJson<TriggerConfiguration>(text).mMode), 3);
}

TEST(TriggerConfigurationJson, UnnamedValueFailsOnWriting)
{
    TriggerConfiguration configuration;
    // 9 has no enumerator. Writing looks up the name and throws, so no document with a nameless
    // mode is produced.
    configuration.mMode = static_cast<TriggerConfiguration::TriggerMode>(9);
    try
    {
        ToJsonText(configuration);
        FAIL() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "No such string");
    }
}

class TriggerConfigurationBadDocument : public testing::TestWithParam<BadDocument>
{
};

TEST_P(TriggerConfigurationBadDocument, FailsWithItsText)
{
    // The base is a pulse with a MinMax condition because the table edits paths that need it, such
    // as /type/pulseType and /type/condition/maxPulseWidthSamples.
    TriggerConfiguration pulse;
    pulse.mType = TriggerType_Pulse{PulseType::NegativePulse, PulseTriggerCondition_MinMax{}};
    const std::string text = EditJson(ToJsonText(pulse), GetParam().edit);
    EXPECT_EQ(ReadError<TriggerConfiguration>(text), GetParam().error) << text;
}

// Enumerator names and tags match by exact case. A string tag that fits no alternative ends in the
// variant message, while a tag that is not a string, or a bad member under a matching tag, gives a
// message of its own. Each case's name becomes part of a test name, so it has to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, TriggerConfigurationBadDocument,
    testing::Values(
        BadDocument{"ModeInOtherCase", {"/mode", R"("freerun")"}, "No such value"},
        BadDocument{"UnknownPulseType", {"/type/pulseType", R"("Positive")"}, "No such value"},
        BadDocument{
            "TypeTagInOtherCase", {"/type/type", R"("triggertype_pulse")"}, "all variant options failed to parse"},
        BadDocument{"TypeNotAnObject", {"/type", R"("TriggerType_Edge")"}, "all variant options failed to parse"},
        BadDocument{"TypeMissing", {"/type", std::nullopt}, "all variant options failed to parse"},
        BadDocument{"ConditionTagUnknown",
                    {"/type/condition/type", R"("PulseTriggerCondition_Minimum")"},
                    "all variant options failed to parse"},
        // A matching tag reads its members; later alternatives are not tried.
        BadDocument{"MinMaxWithoutMax",
                    {"/type/condition/maxPulseWidthSamples", std::nullopt},
                    "json value is not present for IsRapidJsonType<int64_t>"},
        BadDocument{
            "TagNotAString", {"/type/type", "7"}, "json value is not an IsRapidJsonType<std::string>. It's a Number"},
        BadDocument{
            "ThresholdMissing", {"/threshold", std::nullopt}, "json value is not present for IsRapidJsonType<double>"},
        BadDocument{"ThresholdText", {"/threshold", R"("1.0")"}, "json value is not a Number. It's a String"},
        BadDocument{"EnabledNumber", {"/enabled", "1"}, "json value is not an IsRapidJsonType<bool>. It's a Number"},
        BadDocument{"HoldoffFraction",
                    {"/triggerHoldoffSamples", "1.5"},
                    "json value is not an IsRapidJsonType<int64_t>. It's a Number"}),
    [](const testing::TestParamInfo<BadDocument>& info) { return info.param.name; });

TEST(TriggerConfigurationLogText, FixedForms)
{
    EXPECT_EQ(fmt::format("{}", TriggerType_Edge{EdgeType::Falling}), "TriggerType_Edge(type=Falling)");
    // A variant prints as the alternative it holds, without a wrapper, and the pulse nests its
    // condition's text. The defaults show too: a positive pulse of at least 8 samples.
    EXPECT_EQ(fmt::format("{}", TriggerType{TriggerType_Pulse{}}),
              "TriggerType_Pulse(type=PositivePulse, pulse=PulseTriggerCondition_Min(min_samples=8))");
    EXPECT_EQ(fmt::format("{}", PulseTriggerCondition{PulseTriggerCondition_Max{}}),
              "PulseTriggerCondition_Max(max_samples=1024)");
    EXPECT_EQ(fmt::format("{}", PulseTriggerCondition_MinMax{8, 64}),
              "PulseTriggerCondition_MinMax(min_samples=8, max_samples=64)");
    EXPECT_EQ(fmt::format("{}", PulseTriggerCondition_MinHold{40}), "PulseTriggerCondition_MinHold(min_samples=40)");
    EXPECT_EQ(fmt::format("{}", TriggerConfiguration::TriggerMode::OneShot), "OneShot");
}

TEST(TriggerConfigurationLogText, ValueWithoutNameFails)
{
    // The same rule as for writing JSON: 5 names no edge type, so formatting throws instead of
    // printing a number.
    const TriggerType_Edge edge{static_cast<EdgeType>(5)};
    EXPECT_THROW((void)fmt::format("{}", edge), std::runtime_error);
}

}  // namespace
}  // namespace Zelkor::Testing
