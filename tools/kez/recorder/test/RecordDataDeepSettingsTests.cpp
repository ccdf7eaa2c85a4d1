// Deeply nested record-data settings as the user may give them: whatever the
// depth, the command fails with exit code 1 on one line that says why, and nothing records. A
// text that nests deeper than the reader takes is refused at the bracket that does, naming the
// limit; a deep value the reader takes but the settings do not is named by its start.
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/recorder/RecordDataCommand.h"
#include "zelkor_base/JsonText.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

// A namespace of its own: the test files of this folder are compiled together.
namespace Zelkor::Testing::DeepSettings {
namespace {

// A capture that would record, but for the member replaced.
std::string Capture(const std::string& channels, const std::string& outputPath)
{
    return R"({"enabledChannels": )" + channels +
           R"(, "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 0.01}, "outputPath": )" +
           outputPath + R"(, "exportType": "Csv", "exportAnalogFormat": "Volts"})";
}

const std::string kChannels = R"([{"type": "LogicAnalyzerChannel", "port": 0, "channel": 1}])";

// `levels` arrays, each inside the one before, the innermost empty.
std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Failure
{
    int code = 0;
    std::vector<std::string> lines;  // those that hold the expected text: what was logged, or thrown
};

// Runs "record-data --json --args <settings>" through the command's registration; what an
// exception that leaves the command layer says is what the program prints for it.
Failure RecordData(const std::string& settings, const std::string& expected)
{
    CLI::App capture{"capture"};
    Cli::SetupCaptureRecordDataSubcommand(capture);
    CliLogCapture log;
    Failure failure;
    try
    {
        std::vector<std::string> args = {"record-data", "--json", "--args", settings};
        std::reverse(args.begin(), args.end());
        capture.parse(args);
    }
    catch (const CLI::Error& error)
    {
        failure.code = error.get_exit_code();
        if (std::string(error.what()).find(expected) != std::string::npos)
            failure.lines.emplace_back(error.what());
    }
    catch (const std::exception& error)
    {
        failure.code = 1;
        if (std::string(error.what()).find(expected) != std::string::npos)
            failure.lines.emplace_back(error.what());
    }
    log.Sync();
    for (std::string line : log.LinesContaining(expected))
    {
        if (line.ends_with('\n'))
            line.pop_back();
        failure.lines.push_back(line);
    }
    return failure;
}

TEST(RecordDataDeepSettings, FailOnOneLineAtAnyDepth)
{
    const std::string tooDeep = "json parse error: Arrays and objects nested deeper than " +
                                std::to_string(kMaxJsonDepth) + " levels. (at offset ";
    const std::string deepFound = "found " + std::string(57, '[') + "...; ";
    const std::string kMillion = Nested(1'000'000);
    const struct
    {
        const char* what;
        std::string settings;
        std::string expected;
    } cases[] = {
        // Channels nested a million levels deep (2 MB), then a capture that would record but for its outputPath.
        {"a million levels in the channels", R"({"enabledChannels":[)" + kMillion + "]}", tooDeep + "530)"},
        {"a million levels as outputPath", Capture(kChannels, kMillion), tooDeep + "680)"},
        {"channels that never close", R"({"enabledChannels":[)" + std::string(3'000'000, '['), tooDeep + "530)"},
        // As deep as the reader takes: the settings refuse the value, and show its start.
        {"a channel as deep as the reader takes", Capture("[" + Nested(kMaxJsonDepth - 2) + "]", R"("o")"),
         "/enabledChannels/0: all variant options failed to parse: expected an object, not an array (" + deepFound +
             "accepted: an object whose"},
        {"outputPath as deep as the reader takes", Capture(kChannels, Nested(kMaxJsonDepth - 1)),
         "/outputPath: json value is not an IsRapidJsonType<std::string>. It's a Array: expected a string (" +
             deepFound + "accepted: a string)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const Failure failure = RecordData(c.settings, c.expected);
        EXPECT_EQ(failure.code, 1);
        ASSERT_EQ(failure.lines.size(), 1u) << "the failure is reported once";
        EXPECT_EQ(failure.lines.front().find('\n'), std::string::npos) << failure.lines.front();
        EXPECT_LT(failure.lines.front().size(), 400u) << failure.lines.front();
    }
}

}  // namespace
}  // namespace Zelkor::Testing::DeepSettings
