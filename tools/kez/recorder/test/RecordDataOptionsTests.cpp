/*
 * Reads the JSON text of recording options into RecordDataOptions, writes them back, and pins the
 * exact error text for documents that must be refused. One long JSON text and a hand-built object
 * describe the same options, so reading, writing and reading back are checked against a value that
 * never went through the parser. Documents that should fail go through a helper that turns the
 * exception into its message, and tables of cases compare that message whole, so rewording an
 * error breaks these tests. The tests share only constants and functions that build fresh values,
 * so they can run in any order.
 */
#include "kez/recorder/RecordDataOptions.h"

#include "zelkor_base/JsonText.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

const char* const kExample = R"({
  "enabledChannels": [
    {"type": "LogicAnalyzerChannel", "port": 2, "channel": 3},
    {"type": "LogicAnalyzerChannel", "port": 0, "channel": 1, "minimumPulseWidthSamples": 5000000000},
    {"type": "DerivedDigitalChannel", "channel": 1, "thresholdLow": 0.8, "thresholdHigh": 2,
     "minimumPulseWidthSamples": 4},
    {"type": "AnalogChannel", "channel": 0, "centerVoltage": 2, "voltageRange": 10, "probeAttenuation": "Probe1x"},
    {"type": "RawAnalogChannel", "channel": 3, "afeConfigNumber": 17, "dacVoltage": -0.25, "coupling": "AcCoupling",
     "bandwidthLimit": "MHz_20", "probeAttenuation": "Probe10x", "comment": "ignored"}
  ],
  "logicAnalyzerSettings": {"threshold": 1.65},
  "derivedDigitalSettings": {},
  "analogSettings": {"downsampleRatio": 4},
  "captureSettings": {"type": "TriggeredCaptureSettings", "timeoutSec": 5, "minWaveforms": 3,
    "preTriggerSamples": 1000, "postTriggerSamples": 9000, "triggerAnalogChannel": 0, "thresholdVoltage": 1.5,
    "triggerType": {"type": "TriggerType_Edge", "edgeType": "Falling"}, "triggerHysteresis": 0.05},
  "outputPath": "/data/r\u00e9sultat",
  "exportType": "Binary",
  "exportAnalogFormat": "AdcCodes"
})";

// Built member by member rather than parsed, so that a reading mistake cannot hide in both sides
// of a comparison.
RecordDataOptions Example()
{
    RecordDataOptions options;
    // The std::nullopt stands for a minimumPulseWidthSamples the JSON leaves out, which differs
    // from a width of 0.
    options.mEnabledChannels = {
        LogicAnalyzerChannel{2, 3, std::nullopt},
        LogicAnalyzerChannel{0, 1, 5'000'000'000},
        DerivedDigitalChannel{1, 0.8, 2.0, 4},
        AnalogChannel{0, 2.0, 10.0, ProbeAttenuation::Probe1x},
        RawAnalogChannel{3, 17, -0.25, Coupling::AcCoupling, BandwidthLimit::MHz_20, ProbeAttenuation::Probe10x},
    };
    options.mLogicAnalyzerSettings = LogicAnalyzerSettings{1.65};
    // Present but empty, which is not the same as absent: it is written as {} and must compare
    // unequal to an unset optional.
    options.mDerivedDigitalSettings = DerivedDigitalSettings{};
    options.mAnalogSettings = AnalogSettings{4};
    // Positional, in the order of the JSON members: timeout 5 s, 3 waveforms, 1000 samples before
    // and 9000 after the trigger, channel 0, 1.5 V, falling edge, hysteresis 0.05. Swapping two
    // neighbouring numbers would still compile.
    TriggeredCaptureSettings triggered{5.0, 3, 1000, 9000, 0, 1.5, TriggerType_Edge{EdgeType::Falling}, 0.05};
    options.mCaptureSettings = triggered;
    // C3 A9 is the UTF-8 form of U+00E9. The hex escape ends at the "s" because that is no hex
    // digit; a letter from a to f there would be taken into the escape.
    options.mOutputPath = "/data/r\xC3\xA9sultat";
    options.mExportType = ExportType::Binary;
    options.mExportAnalogFormat = ExportAnalogFormat::AdcCodes;
    return options;
}

// Gives the message of the exception that reading throws. By default repeated members are let
// through; the tables of refused documents pass JsonMembers::Unique instead.
std::string ReadError(std::string_view text, JsonMembers members = JsonMembers::MayRepeat)
{
    RecordDataOptions options;
    try
    {
        ReadJsonText(options, text, members);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    // Reached when the text was read without an exception, so a document accepted by mistake shows
    // up as a mismatch with the expected message.
    return "no error";
}

// A setting given twice would be one of the two, silently: read as the command reads its
// arguments, the document is refused, naming it.
TEST(RecordDataOptions, ASettingGivenTwiceIsRefused)
{
    // Left open inside captureSettings, so each case using it can add members there and must close
    // the object itself.
    const std::string timed = R"({"enabledChannels": [], "captureSettings": {"type": "TimedCaptureSettings", )";
    // Starts with a comma and closes the root object, so it has to follow a complete member.
    const std::string rest = R"(, "outputPath": "o", "exportType": "Csv", "exportAnalogFormat": "Volts"})";
    struct Case
    {
        std::string text;
        std::string error;
    };
    // The place in the message is the object holding the repeat, written as a path with array
    // indexes: two "port" members in the first channel give /enabledChannels/0. The same name in
    // different objects is no repeat, so in the third case the second "type" is not what gets
    // reported, but captureSettings.
    const Case cases[] = {
        {timed + R"("durationSec": 0.01, "durationSec": -5})" + rest,
         R"(json parse error: member "durationSec" is given twice (in /captureSettings))"},
        {timed + R"("durationSec": 0.01}, "outputPath": "p")" + rest,
         R"(json parse error: member "outputPath" is given twice (in the root object))"},
        {timed + R"("durationSec": 0.01}, "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 9})" +
             rest,
         R"(json parse error: member "captureSettings" is given twice (in the root object))"},
        {timed + R"("type": "TriggeredCaptureSettings", "durationSec": 0.01})" + rest,
         R"(json parse error: member "type" is given twice (in /captureSettings))"},
        {R"({"enabledChannels": [{"type": "LogicAnalyzerChannel", "port": 0, "port": 4, "channel": 1}], )"
         R"("captureSettings": {"type": "TimedCaptureSettings", "durationSec": 0.01})" +
             rest,
         R"(json parse error: member "port" is given twice (in /enabledChannels/0))"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadError(c.text, JsonMembers::Unique), c.error) << c.text;
}

TEST(RecordDataOptions, ReadsTheWholeDocument)
{
    RecordDataOptions options;
    ReadJsonText(options, kExample);
    EXPECT_EQ(options, Example());
    // Pins the numbers behind the names: Probe10x is its factor 10, whereas MHz_20 is 1 and not
    // 20.
    EXPECT_EQ(static_cast<int32_t>(ProbeAttenuation::Probe10x), 10);
    EXPECT_EQ(static_cast<uint16_t>(BandwidthLimit::MHz_20), 1);
}

TEST(RecordDataOptions, WritesInMemberOrderAndReadsBack)
{
    const std::string text = ToJsonText(Example());
    // The brace straight after "channel":3 shows that an unset minimumPulseWidthSamples is left
    // out rather than written as null.
    EXPECT_TRUE(text.starts_with("{\"enabledChannels\":[{\"type\":\"LogicAnalyzerChannel\",\"port\":2,\"channel\":3},"))
        << text;
    EXPECT_NE(text.find("\"derivedDigitalSettings\":{},\"analogSettings\":{\"downsampleRatio\":4},"
                        "\"captureSettings\":{\"type\":\"TriggeredCaptureSettings\""),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\"outputPath\":\"/data/r\xC3\xA9sultat\",\"exportType\":\"Binary\","
                               "\"exportAnalogFormat\":\"AdcCodes\"}"))
        << text;
    RecordDataOptions read;
    ReadJsonText(read, text);
    EXPECT_EQ(read, Example());
}

TEST(RecordDataOptions, ReadingReplacesAnEarlierInvocation)
{
    // Starts with all settings filled in, so anything the second document fails to reset stays
    // visible in the comparison.
    RecordDataOptions options = Example();
    // Covers both ways to clear an optional: derivedDigitalSettings is null, while
    // logicAnalyzerSettings and analogSettings are not mentioned at all.
    ReadJsonText(options, R"({"enabledChannels": [], "derivedDigitalSettings": null,
        "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 2},
        "outputPath": "out", "exportType": "Csv", "exportAnalogFormat": "Volts"})");
    // Export type and format are not set here although the document names them, so the comparison
    // also needs Csv and Volts to be the defaults of a fresh RecordDataOptions.
    RecordDataOptions expected;
    expected.mCaptureSettings = TimedCaptureSettings{2.0};
    expected.mOutputPath = "out";
    EXPECT_EQ(options, expected);
}

TEST(RecordDataOptions, OptionalSettings)
{
    const std::string rest = R"("captureSettings": {"type": "TimedCaptureSettings", "durationSec": 1},
        "outputPath": "o", "exportType": "Csv", "exportAnalogFormat": "Volts"})";
    // DerivedDigitalSettings needs no member, so a value of whatever JSON type listed here, even
    // false, switches it on; only null or leaving it out keeps it unset.
    for (const char* derived : {"{}", "[]", "\"yes\"", "5", "false"})
    {
        RecordDataOptions options;
        ReadJsonText(options,
                     std::string(R"({"enabledChannels": [], "derivedDigitalSettings": )") + derived + ", " + rest);
        EXPECT_TRUE(options.mDerivedDigitalSettings.has_value()) << derived;
        EXPECT_FALSE(options.mLogicAnalyzerSettings.has_value());
    }
    RecordDataOptions options;
    ReadJsonText(options, std::string(R"({"enabledChannels": [], "logicAnalyzerSettings": null, )") + rest);
    EXPECT_FALSE(options.mLogicAnalyzerSettings.has_value());
    EXPECT_FALSE(options.mDerivedDigitalSettings.has_value());
    // An optional object that is given must still be complete: {} lacks downsampleRatio and is
    // refused, not treated as absent.
    EXPECT_EQ(ReadError(std::string(R"({"enabledChannels": [], "analogSettings": {}, )") + rest),
              "json value is not present for IsRapidJsonType<int>");
}

TEST(RecordDataOptions, BadDocuments)
{
    const std::string tail = R"("outputPath": "o", "exportType": "Csv", "exportAnalogFormat": "Volts"})";
    const std::string timed = R"("captureSettings": {"type": "TimedCaptureSettings", "durationSec": 1}, )";
    // Puts the channel in as raw JSON text, without quoting, so withChannel("3") yields the array
    // [3]. The rest of the document is valid, which leaves the channel as the only cause of an
    // error.
    auto withChannel = [&](const std::string& channel) {
        return R"({"enabledChannels": [)" + channel + "], " + timed + tail;
    };
    // An unknown "type" gives the general variant message, while a known one gives the error of
    // the member that failed. The port 4294967296 is 2^32, which would become 0 if cut to 32 bits,
    // so it must be refused. In the last case 24 + 71 + 14 bytes precede the opening quote of the
    // path at offset 109; "o" is at 110 and the invalid byte FF at 111.
    const struct
    {
        std::string text;
        const char* error;
    } cases[] = {
        {"{}", "json value is not an array"},
        {"null", "json value is not an array"},
        {"[1]", "json value is not an array"},
        {"not json", "json parse error: Invalid value. (at offset 1)"},
        {R"({"enabledChannels": {}, )" + timed + tail, "json value is not an array"},
        {withChannel(R"({"type": "logicAnalyzerChannel", "port": 0, "channel": 0})"),
         "all variant options failed to parse"},
        {withChannel("3"), "all variant options failed to parse"},
        {withChannel(R"({"port": 0, "channel": 0})"), "json value is not present for IsRapidJsonType<std::string>"},
        {withChannel(R"({"type": "LogicAnalyzerChannel", "port": 0})"),
         "json value is not present for IsRapidJsonType<int>"},
        {withChannel(R"({"type": "LogicAnalyzerChannel", "port": 0, "channel": 1.5})"),
         "json value is not an IsRapidJsonType<int>. It's a Number"},
        {withChannel(R"({"type": "LogicAnalyzerChannel", "port": 4294967296, "channel": 0})"),
         "json value is not an IsRapidJsonType<int>. It's a Number"},
        {withChannel(R"({"type": "LogicAnalyzerChannel", "port": true, "channel": 0})"),
         "json value is not an IsRapidJsonType<int>. It's a True"},
        {withChannel(R"({"type": "AnalogChannel", "channel": 0, "centerVoltage": "0", "voltageRange": 1,
                         "probeAttenuation": "Probe10x"})"),
         "json value is not a Number. It's a String"},
        {withChannel(R"({"type": "AnalogChannel", "channel": 0, "centerVoltage": 0, "voltageRange": 1,
                         "probeAttenuation": "Probe10x = 10"})"),
         "No such value"},
        {withChannel(R"({"type": "RawAnalogChannel", "channel": 0, "afeConfigNumber": 1, "dacVoltage": 0,
                         "coupling": "DcCoupling", "bandwidthLimit": "mhz_20", "probeAttenuation": "Probe1x"})"),
         "No such value"},
        {R"({"enabledChannels": [], )" + tail, "all variant options failed to parse"},
        {R"({"enabledChannels": [], "captureSettings": {"type": "TriggeredCaptureSettings", "timeoutSec": 1,
             "minWaveforms": 1, "preTriggerSamples": 1, "postTriggerSamples": 1, "triggerAnalogChannel": 0,
             "thresholdVoltage": 0, "triggerHysteresis": 0}, )" +
             tail,
         "all variant options failed to parse"},
        {R"({"enabledChannels": [], )" + timed + R"("exportType": "Csv", "exportAnalogFormat": "Volts"})",
         "json value is not present for IsRapidJsonType<std::string>"},
        {R"({"enabledChannels": [], )" + timed + R"("outputPath": "o", "exportType": "CSV",
             "exportAnalogFormat": "Volts"})",
         "No such value"},
        {R"({"enabledChannels": [], )" + timed + "\"outputPath\": \"o\xFF\xFE\", " + tail.substr(tail.find("\"export")),
         "json parse error: Invalid encoding in string. (at offset 111)"},
    };
    // None of these texts repeats a member, so refusing repeats must leave their errors unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(ReadError(c.text, JsonMembers::Unique), c.error) << c.text;
}

}  // namespace
}  // namespace Zelkor::Testing
