/*
 * Checks how a calibration profile of 4 channels with 66 entries each is written to JSON and read
 * back. NumberedProfile fills a profile with distinct numbers, and ProfileJson turns a profile
 * into text. The tests read that text back whole, or first change one place in it with EditJson
 * and then expect a given error message or a partly filled profile.
 */
#include "kez_device/models/KezCalibrationProfile.h"
#include "kez_device/models/testing/JsonTestSupport.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

KezCalibrationProfile NumberedProfile()
{
    KezCalibrationProfile profile;
    for (size_t channel = 0; channel < 4; ++channel)
        for (size_t config = 0; config < 66; ++config)
        {
            auto& entry = profile.mAfeChannels[channel].mAfeConfigCalibrations[config];
            // The config terms stay below one channel step (at most 65e-6 against 0.001, and 0.065
            // against 0.25), so no two entries share a scale or a translation and a mixed-up index
            // shows. Channel 1, config 5 gets scale 0.002005 and translation -0.245.
            entry.mAdcToVoltageTransform = {0.001 * (channel + 1) + config * 1e-6,
                                            -0.5 + channel * 0.25 + config * 1e-3};
            // The divisors run from 3 to 266 without a repeat. A quotient such as 1/3 has no
            // finite decimal form, so the exact comparison after the round trip also needs the
            // text to keep full double precision.
            entry.mAdcToDacVoltageScale = 1.0 / (3.0 + channel * 66 + config);
        }
    return profile;
}

std::string ProfileJson(const KezCalibrationProfile& profile)
{
    rapidjson::Document document;
    // The JSON values live in the document's allocator, so the document is declared first and is
    // destroyed after the data that uses it.
    SerializeData data(&document.GetAllocator());
    KezCalibrationProfile copy = profile;
    SerializeAfeChannels(copy, data);
    rapidjson::StringBuffer buffer;
    WriteJsonValue(*data.Value(), buffer);
    return buffer.GetString();
}

TEST(KezCalibrationProfileJson, RoundTripsEveryEntry)
{
    const KezCalibrationProfile profile = NumberedProfile();
    const auto back = FromJson<KezCalibrationProfile>(ProfileJson(profile));
    for (size_t channel = 0; channel < 4; ++channel)
        for (size_t config = 0; config < 66; ++config)
            ASSERT_EQ(back.mAfeChannels[channel].mAfeConfigCalibrations[config],
                      profile.mAfeChannels[channel].mAfeConfigCalibrations[config])
                << channel << " " << config;
}

TEST(KezCalibrationProfileJson, DefaultWritesUnityEntries)
{
    const std::string text = ProfileJson(KezCalibrationProfile{});
    const std::string entry = R"({"adcToVoltageTransform":{"scale":1.0,"translation":0.0},"adcToDacVoltageScale":0.0})";
    size_t count = 0;
    // The search resumes one character past the last hit; resuming at the hit itself would find it
    // again and never end.
    for (size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1))
        ++count;
    // 4 channels x 66 entries = 264, so a single entry with other defaults makes the count fall
    // short.
    EXPECT_EQ(count, 264u);
    EXPECT_TRUE(text.starts_with(R"({"afeChannels":[{"afeConfigCalibrations":[{"adcToVoltageTransform")"))
        << text.substr(0, 80);
}

struct BadProfile
{
    const char* name;
    JsonEdit edit;
    const char* error;
};

class KezCalibrationProfileBadDocument : public testing::TestWithParam<BadProfile>
{
};

TEST_P(KezCalibrationProfileBadDocument, FailsWithItsText)
{
    const std::string text = EditJson(ProfileJson(NumberedProfile()), GetParam().edit);
    EXPECT_EQ(ReadError<KezCalibrationProfile>(text), GetParam().error);
}

// The edits use JSON pointer paths, and std::nullopt removes the value. Removing channel 3 leaves
// 3 elements, and writing to index 66 of a 66-element array appends a 67th. That added entry has
// no adcToVoltageTransform, yet the length is what gets reported, so the length is checked before
// the elements are read.
INSTANTIATE_TEST_SUITE_P(
    Table, KezCalibrationProfileBadDocument,
    testing::Values(
        BadProfile{"ThreeChannels",
                   {"/afeChannels/3", std::nullopt},
                   "error deserializing std::array, expected length 4, got 3"},
        BadProfile{"ChannelsMissing", {"/afeChannels", std::nullopt}, "json value is not an array"},
        BadProfile{"EntriesAnObject", {"/afeChannels/1/afeConfigCalibrations", "{}"}, "json value is not an array"},
        BadProfile{"SixtySevenEntries",
                   {"/afeChannels/2/afeConfigCalibrations/66", R"({"adcToDacVoltageScale":0})"},
                   "error deserializing std::array, expected length 66, got 67"},
        BadProfile{"ScaleMissing",
                   {"/afeChannels/0/afeConfigCalibrations/5/adcToVoltageTransform/scale", std::nullopt},
                   "json value is not present for IsRapidJsonType<double>"},
        BadProfile{"DacScaleText",
                   {"/afeChannels/0/afeConfigCalibrations/0/adcToDacVoltageScale", R"("0.5")"},
                   "json value is not a Number. It's a String"}),
    [](const testing::TestParamInfo<BadProfile>& info) { return info.param.name; });

TEST(KezCalibrationProfileJson, FailedReadKeepsEntriesReadBeforeIt)
{
    // Entry 5 of channel 1 breaks: channel 0 and entries 0..4 of channel 1 are read, the rest untouched.
    const std::string text = EditJson(ProfileJson(NumberedProfile()),
                                      {"/afeChannels/1/afeConfigCalibrations/5/adcToDacVoltageScale", "null"});
    // Starts from defaults, so an entry equal to the default after the throw was not reached by
    // the read.
    KezCalibrationProfile profile;
    EXPECT_THROW(ReadJsonText(profile, text), std::runtime_error);
    const KezCalibrationProfile numbered = NumberedProfile();
    EXPECT_EQ(profile.mAfeChannels[0], numbered.mAfeChannels[0]);
    EXPECT_EQ(profile.mAfeChannels[1].mAfeConfigCalibrations[4], numbered.mAfeChannels[1].mAfeConfigCalibrations[4]);
    EXPECT_EQ(profile.mAfeChannels[1].mAfeConfigCalibrations[6], AfeConfigCalibration{});
    EXPECT_EQ(profile.mAfeChannels[3], KezChannelCalibration{});
}

}  // namespace
}  // namespace Zelkor::Testing
