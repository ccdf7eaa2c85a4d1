// Bad record-data settings as the user meets them: the one line the command layer reports
// names the member by its JSON pointer, the value found and what is accepted, beside the
// serialization framework's own text; the command fails with exit code 1 and does not run.
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/recorder/RecordDataCommand.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

// A namespace of its own: the test files of this folder are compiled together.
namespace Zelkor::Testing::ArgumentErrors {
namespace {

// A channel that parses, put first in rows whose bad channel comes second: "[" + kChannel + ",
// {...}]" places the bad one at index 1, so the expected pointer starts with /enabledChannels/1
// and shows that the index is really counted.
const std::string kChannel = R"({"type": "LogicAnalyzerChannel", "port": 0, "channel": 1})";
// The capture for rows whose bad part lies elsewhere, so that the settings hold one thing to
// report.
const std::string kTimed = R"({"type": "TimedCaptureSettings", "durationSec": 0.01})";
// Bare members with no braces and no comma at either end. Settings puts ", " before it and the
// closing brace after it; a row that adds a member in front must end that member with its own ",
// ".
const std::string kTail = R"("outputPath": "o", "exportType": "Csv", "exportAnalogFormat": "Volts")";

// Settings with one part replaced: the channels, the capture and the rest of the members.
std::string Settings(const std::string& channels, const std::string& capture, const std::string& tail = kTail)
{
    // An empty capture leaves the captureSettings member out altogether, comma included, so the
    // text stays valid JSON and the failure is the missing member rather than a syntax error.
    // Settings("[]", "") gives {"enabledChannels": [], "outputPath": "o", ...}.
    return R"({"enabledChannels": )" + channels + (capture.empty() ? "" : R"(, "captureSettings": )" + capture) + ", " +
           tail + "}";
}

// Takes the whole triggerType member as text, name and trailing ", " included, or an empty string
// to leave the member out. It is spliced in just before triggerHysteresis, which is why the comma
// belongs to the argument.
std::string Triggered(const std::string& triggerType)
{
    // The raw string's line break becomes part of the settings. JSON allows it between members,
    // and the reported line must still come out without one.
    return R"({"type": "TriggeredCaptureSettings", "timeoutSec": 1, "minWaveforms": 1, "preTriggerSamples": 10,
               "postTriggerSamples": 10, "triggerAnalogChannel": 0, "thresholdVoltage": 0, )" +
           triggerType + R"("triggerHysteresis": 0.05})";
}

// One row of the table, filled by position, so the order of the fields must match the order in
// which the rows list them.
struct BadSettings
{
    // Appears only in the trace of a failing row; no check depends on it.
    const char* what;
    std::string settings;
    // Also the key by which the test finds the report among the logged lines and in a thrown
    // message, so it must occur in exactly one of them.
    const char* frameworkText;       // the serialization framework's own text, unchanged
    // Matched as one unbroken piece straight after "Invalid arguments at ", so punctuation counts.
    // It may stop inside the parentheses where the rest is left to shown. A value found is
    // expected in compact form: kChannel is written with a space after each colon, yet the row
    // that passes it as enabledChannels expects {"type":"LogicAnalyzerChannel" without one.
    std::string beginning;           // of the line: the pointer, the framework's text and its plain words
    // Each part is looked for by itself, anywhere on the line and in no set order. It is empty
    // where the beginning already reaches the value found or the word missing.
    std::vector<std::string> shown;  // further on: the value found and what is accepted
};

// The line begins with the member's pointer and the framework's own text, which callers match;
// the plain words, the value found and what is accepted follow.
TEST(RecordDataArgumentErrors, NameTheMemberTheValueFoundAndWhatIsAccepted)
{
    // Shared by the rows where captureSettings is absent and where it is a number: what is found
    // differs, what is accepted does not.
    const char* const kAnyCapture = R"(accepted: an object whose "type" is one of "TimedCaptureSettings", )"
                                    R"("TriggeredCaptureSettings")";
    // The same text serves captureSettings, triggerType and the channels, so the pointer has to
    // tell them apart. It names the member itself when the object is absent or of another kind,
    // and its /type when the type name is unknown. A channel with no type at all is reported as a
    // missing string instead, so that row does not use this constant.
    const char* const kNoOption = "all variant options failed to parse";
    // Each row plants one bad or missing part, so one pointer is right. Some rows share a
    // framework text and differ only in the plain words: 1.5 and 4294967296 both give "It's a
    // Number" for an int, but the first is refused for its fraction and the second because it is
    // above 2147483647, the largest value accepted.
    const std::vector<BadSettings> cases = {
        {"missing member",
         Settings("[]", R"({"type": "TimedCaptureSettings"})"),
         "json value is not present for IsRapidJsonType<double>",
         "/captureSettings/durationSec: json value is not present for IsRapidJsonType<double>: expected a number",
         {"(missing; accepted: a number)"}},
        {"missing member of a channel",
         Settings("[" + kChannel + R"(, {"type": "LogicAnalyzerChannel", "channel": 2}])", kTimed),
         "json value is not present for IsRapidJsonType<int>",
         "/enabledChannels/1/port: json value is not present for IsRapidJsonType<int>: expected an integer",
         {"missing", "accepted: a whole number from -2147483648 to 2147483647"}},
        {"missing member of the optional analog settings",
         Settings("[]", kTimed, std::string(R"("analogSettings": {}, )") + kTail),
         "json value is not present for IsRapidJsonType<int>",
         "/analogSettings/downsampleRatio: json value is not present for IsRapidJsonType<int>: expected an integer",
         {"missing"}},
        {"integer member given a fraction",
         Settings(R"([{"type": "LogicAnalyzerChannel", "port": 0, "channel": 1.5}])", kTimed),
         "json value is not an IsRapidJsonType<int>. It's a Number",
         "/enabledChannels/0/channel: json value is not an IsRapidJsonType<int>. It's a Number: expected an integer, "
         "not a number with a fraction or an exponent",
         {"found 1.5", "accepted: a whole number"}},
        {"integer member given a string",
         Settings(R"([{"type": "LogicAnalyzerChannel", "port": "0", "channel": 1}])", kTimed),
         "json value is not an IsRapidJsonType<int>. It's a String",
         R"(/enabledChannels/0/port: json value is not an IsRapidJsonType<int>. It's a String: expected an integer )"
         R"((found "0"; accepted: a whole number)",
         {}},
        {"integer member given a boolean",
         Settings(R"([{"type": "LogicAnalyzerChannel", "port": 0, "channel": false}])", kTimed),
         "json value is not an IsRapidJsonType<int>. It's a False",
         "/enabledChannels/0/channel: json value is not an IsRapidJsonType<int>. It's a False: expected an integer",
         {"found false"}},
        {"integer member beyond its range",
         Settings(R"([{"type": "LogicAnalyzerChannel", "port": 0, "channel": 4294967296}])", kTimed),
         "json value is not an IsRapidJsonType<int>. It's a Number",
         "/enabledChannels/0/channel: json value is not an IsRapidJsonType<int>. It's a Number: expected an integer, "
         "not a number out of its range",
         {"found 4294967296"}},
        {"64-bit integer member given a string",
         Settings(R"([{"type": "LogicAnalyzerChannel", "port": 0, "channel": 1, "minimumPulseWidthSamples": "4"}])",
                  kTimed),
         "json value is not an IsRapidJsonType<int64_t>. It's a String",
         "/enabledChannels/0/minimumPulseWidthSamples: json value is not an IsRapidJsonType<int64_t>. It's a String: "
         "expected an integer",
         {R"(found "4")", "accepted: a whole number from -9223372036854775808 to 9223372036854775807"}},
        {"number member given a string",
         Settings(R"([{"type": "AnalogChannel", "channel": 0, "centerVoltage": "0", "voltageRange": 10}])", kTimed),
         "json value is not a Number. It's a String",
         R"(/enabledChannels/0/centerVoltage: json value is not a Number. It's a String: expected a number (found )"
         R"("0"; accepted: a number))",
         {}},
        {"number member given an object",
         Settings("[]", kTimed, std::string(R"("logicAnalyzerSettings": {"threshold": {}}, )") + kTail),
         "json value is not a Number. It's a Object",
         "/logicAnalyzerSettings/threshold: json value is not a Number. It's a Object: expected a number (found {}",
         {}},
        {"unknown enumeration name, nested in a channel",
         Settings("[" + kChannel +
                      R"(, {"type": "AnalogChannel", "channel": 0, "centerVoltage": 0, "voltageRange": 10,
                            "probeAttenuation": "Probe2x"}])",
                  kTimed),
         "No such value",
         "/enabledChannels/1/probeAttenuation: No such value (",
         {R"(found "Probe2x")", R"(accepted: "Probe10x", "Probe1x")"}},
        {"unknown enumeration name",
         Settings("[]", kTimed, R"("outputPath": "o", "exportType": "csv", "exportAnalogFormat": "Volts")"),
         "No such value",
         "/exportType: No such value (",
         {R"(found "csv")", R"(accepted: "Csv", "Binary")"}},
        {"unknown enumeration name in the trigger",
         Settings("[]", Triggered(R"("triggerType": {"type": "TriggerType_Edge", "edgeType": "Up"}, )")),
         "No such value",
         "/captureSettings/triggerType/edgeType: No such value (",
         {R"(found "Up")", R"(accepted: "Rising", "Falling", "Either")"}},
        {"missing capture settings",
         Settings("[]", ""),
         kNoOption,
         "/captureSettings: all variant options failed to parse: expected an object (missing; ",
         {kAnyCapture}},
        {"capture settings of no object",
         Settings("[]", "5"),
         kNoOption,
         "/captureSettings: all variant options failed to parse: expected an object, not a number (found 5",
         {kAnyCapture}},
        {"unknown capture type",
         Settings("[]", R"({"type": "Timed", "durationSec": 1})"),
         kNoOption,
         R"(/captureSettings/type: all variant options failed to parse: no such type (found "Timed")",
         {R"(accepted: "TimedCaptureSettings", "TriggeredCaptureSettings")"}},
        {"missing trigger type",
         Settings("[]", Triggered("")),
         kNoOption,
         "/captureSettings/triggerType: all variant options failed to parse: expected an object (missing",
         {R"("TriggerType_Edge", "TriggerType_Pulse")"}},
        {"unknown channel type, nested",
         Settings("[" + kChannel + R"(, {"type": "logicAnalyzerChannel", "port": 0, "channel": 0}])", kTimed),
         kNoOption,
         R"(/enabledChannels/1/type: all variant options failed to parse: no such type (found "logicAnalyzerChannel")",
         {R"("LogicAnalyzerChannel", "DerivedDigitalChannel", "AnalogChannel", "RawAnalogChannel")"}},
        {"channel without a type",
         Settings(R"([{"port": 0, "channel": 0}])", kTimed),
         "json value is not present for IsRapidJsonType<std::string>",
         "/enabledChannels/0/type: json value is not present for IsRapidJsonType<std::string>: expected a string "
         "(missing",
         {R"("LogicAnalyzerChannel", "DerivedDigitalChannel")"}},
        {"output path given an array",
         Settings("[]", kTimed, R"("outputPath": ["o"], "exportType": "Csv", "exportAnalogFormat": "Volts")"),
         "json value is not an IsRapidJsonType<std::string>. It's a Array",
         R"(/outputPath: json value is not an IsRapidJsonType<std::string>. It's a Array: expected a string )"
         R"((found ["o"]; accepted: a string))",
         {}},
        {"channels not an array",
         Settings(kChannel, kTimed),
         "json value is not an array",
         R"(/enabledChannels: json value is not an array: expected an array, not an object (found )"
         R"({"type":"LogicAnalyzerChannel")",
         {"accepted: an array"}},
        {"no channels at all",
         R"({"captureSettings": )" + kTimed + ", " + kTail + "}",
         "json value is not an array",
         "/enabledChannels: json value is not an array: expected an array (missing; accepted: an array)",
         {}},
    };
    // The rows run in one test body, so an ASSERT that fails in one row ends the test and the rows
    // after it do not run; a failed EXPECT lets them go on.
    for (const BadSettings& c : cases)
    {
        // The checks below are the same for every row, so the trace is what tells which settings a
        // failure belongs to.
        SCOPED_TRACE(std::string(c.what) + ": " + c.settings);
        // A new app for each row, so the subcommand is registered once on each and nothing parsed
        // for one row reaches the next.
        CLI::App capture{"capture"};
        Cli::SetupCaptureRecordDataSubcommand(capture);
        // Made before the parse, since the command runs, and logs, inside it.
        CliLogCapture log;
        // Stays 0 if the parse returns normally, so a command that accepts the bad settings fails
        // the exit code check.
        int code = 0;
        std::string escaped;  // what an exception that left the command layer says
        try
        {
            // The settings travel as one element, so their quotes and spaces need no shell
            // escaping.
            std::vector<std::string> args = {"record-data", "--json", "--args", c.settings};
            // CLI11 takes a vector of arguments from the back, so they go in reversed: settings,
            // --args, --json, record-data. Unreversed, the settings text would be read first.
            std::reverse(args.begin(), args.end());
            capture.parse(args);
        }
        catch (const CLI::Error& error)
        {
            // CLI::Error derives from std::exception, so this handler must stay first or its own
            // exit code would be lost. CLI11's parse errors carry codes such as 106 for a missing
            // required option, so a command line refused before the settings are read does not
            // pass as the expected 1.
            code = error.get_exit_code();
            escaped = error.what();
        }
        catch (const std::exception& error)
        {
            // Other exceptions carry no exit code, so leaving the command layer this way counts as
            // 1.
            code = 1;
            escaped = error.what();
        }
        // An EXPECT, so that the message is still examined when the code is wrong.
        EXPECT_EQ(code, 1);
        log.Sync();
        // Searched by the framework's text rather than the pointer, so a second line that repeats
        // the bare text without the pointer is counted too.
        std::vector<std::string> lines = log.LinesContaining(c.frameworkText);
        // The report may be logged or thrown, and either will do. If it is both, lines holds two
        // entries and the count below fails. With nothing thrown, escaped is empty and adds
        // nothing.
        if (escaped.find(c.frameworkText) != std::string::npos)
            lines.push_back(escaped);
        // Must be an ASSERT: front() below needs at least one line.
        ASSERT_EQ(lines.size(), 1u) << "the framework's text is reported once";
        std::string line = lines.front();
        // Removes one closing line break at most, so a line break still found afterwards lies
        // within the message.
        if (line.ends_with('\n'))
            line.pop_back();
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << line;
        const std::string beginning = "Invalid arguments at " + c.beginning;
        // Looked for anywhere in the line, so text in front of "Invalid arguments at " is
        // accepted. For the first row the piece sought starts "Invalid arguments at
        // /captureSettings/durationSec: json value is not present".
        EXPECT_NE(line.find(beginning), std::string::npos) << "'" << beginning << "' in: " << line;
        for (const std::string& part : c.shown)
            EXPECT_NE(line.find(part), std::string::npos) << "'" << part << "' in: " << line;
    }
}

}  // namespace
}  // namespace Zelkor::Testing::ArgumentErrors
