// What the user writes meets the recorder end to end on the emulated instrument: an output
// path no folder can have is refused before anything is created, a path is never echoed
// whole, and the demonstration capture's result reads the span it asked for.
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/recorder/testing/EmulatedRecording.h"

#include "zelkor_base/JsonText.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/ScopedWorkingDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class RecordDataInputsTest : public testing::Test, public EmulatedRecording
{
protected:
    // A short timed capture of analog channel 0 into `path`.
    RecordDataOptions Options(const fs::path& path) const
    {
        return EmulatedRecording::Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}},
                                          TimedCaptureSettings{0.01})
            .Ratio(1000)
            .Output(path);
    }

    // The longest line the log holds.
    static size_t LongestLine(LogCapture& log)
    {
        size_t longest = 0;
        for (const std::string& line : log.Lines())
            longest = std::max(longest, line.size());
        return longest;
    }

    const fs::path mDir = mFolder.Path();
};

TEST_F(RecordDataInputsTest, AnOutputPathNoFolderCanHaveIsRefusedBeforeAnythingIsCreated)
{
    const std::string nul = (mDir / "o").string() + std::string(1, '\0') + "x";
    const std::string huge = (mDir / std::string(10'000'000, 'p')).string();
    // A folder's name beyond what a name may hold, in a path of an allowed length.
    const std::string longName = (mDir / std::string(300, 'd') / "x").string();
    struct Case
    {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {nul,
         "outputPath holds a NUL character (at byte " + std::to_string(nul.find('\0')) + "), which no path may hold"},
        {huge, "outputPath is " + std::to_string(huge.size()) +
                   " bytes long, beyond the 4080 bytes that leave room for the file names within the system's 4095 "
                   "bytes of a path"},
        {longName, "outputPath holds a name of 300 bytes (at byte " + std::to_string(mDir.string().size() + 1) +
                       "), beyond the 255 bytes the system allows a name"},
    };
    for (const Case& c : cases)
    {
        LogCapture log;
        const RecordDataResult result = Record(Options(c.path));
        const std::vector<RecordDataError> errors{{RecordDataErrorType::UnknownError, c.error}};
        EXPECT_EQ(result.mErrors, errors) << c.path.substr(0, 100);
        EXPECT_FALSE(result.mSuccessful);
        // Nothing was created: no stray folder where the path is cut at its NUL byte.
        EXPECT_TRUE(fs::is_empty(mDir)) << fs::directory_iterator(mDir)->path();
        EXPECT_LT(ToJsonText(result).size(), 1000u);
        EXPECT_LT(LongestLine(log), 1000u);
    }
}

// A path whose folder lies in a plain file is refused before anything is recorded; the
// message gives the cause and the path's beginning.
TEST_F(RecordDataInputsTest, APathBelowAPlainFileIsRefusedAndEchoedCut)
{
    std::ofstream(mDir / "plain") << "a file";
    fs::path path = mDir / "plain";
    for (int i = 0; i < 17; ++i)
        path /= std::string(200, 'e');
    LogCapture log;
    const RecordDataResult result = Record(Options(path));
    ASSERT_EQ(result.mErrors.size(), 1u) << ToJsonText(result).substr(0, 1000);
    const std::string& message = result.mErrors.front().mMessage;
    EXPECT_EQ(message.rfind("outputPath '" + mDir.string(), 0), 0u) << message;
    EXPECT_NE(message.find("... (" + std::to_string(path.string().size()) + " bytes)' cannot be made: '" +
                           (mDir / "plain").string() + "' exists and is not a folder"),
              std::string::npos)
        << message;
    EXPECT_LT(message.size(), 300u) << message;
    EXPECT_LT(LongestLine(log), 1000u);
}

// The capture of one smart-cable channel that the command's users write, with --out beside
// or over one of its files; relative paths from the test's folder.
class RecordDataOutTest : public RecordDataInputsTest
{
protected:
    // The exit code of the command line (0 when it ran through).
    int RunCommand(const std::string& exportType, const std::string& out)
    {
        const std::string args = R"({"enabledChannels":[{"type":"LogicAnalyzerChannel","port":0,"channel":1}],)"
                                 R"("logicAnalyzerSettings":{"threshold":1.2},)"
                                 R"("captureSettings":{"type":"TimedCaptureSettings","durationSec":0.01},)"
                                 R"("outputPath":"out","exportType":")" +
                                 exportType + R"(","exportAnalogFormat":"Volts"})";
        return RunCommandLine({"--json", "--args", args, "--out", out});
    }

    ScopedWorkingDirectory mWorking{mDir};
};

TEST_F(RecordDataOutTest, AnOutThatNamesOneOfTheCapturesFilesIsRefusedBeforeAnythingIsRecorded)
{
    struct Case
    {
        const char* exportType;
        std::string out;
        const char* file;  // the capture's own file it names
    };
    const Case cases[] = {
        {"Binary", "out/digital_1.bin", "out/digital_1.bin"},
        {"Binary", "out/../out/digital_1.bin", "out/digital_1.bin"},
        {"Binary", (mDir / "out" / "digital_1.bin").string(), "out/digital_1.bin"},
        {"Binary", "link.json", "out/digital_1.bin"},
        {"Csv", "./out/digital.csv", "out/digital.csv"},
        {"Binary", "out", "out"},
    };
    fs::create_symlink("out/digital_1.bin", mDir / "link.json");
    for (const bool recordedBefore : {false, true})
    {
        if (recordedBefore)
        {
            fs::create_directory(mDir / "out");
            std::ofstream(mDir / "out" / "digital_1.bin") << "recorded before";
            std::ofstream(mDir / "out" / "digital.csv") << "recorded before";
        }
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.out + (recordedBefore ? " over an earlier recording" : ""));
            CliLogCapture log;
            EXPECT_EQ(RunCommand(c.exportType, c.out), 1);
            log.Sync();
            EXPECT_TRUE(log.Contains(fmt::format(
                "Cannot write --out '{}': it names '{}', which the command writes; the result would replace it", c.out,
                c.file)));
            EXPECT_FALSE(log.Contains("Required instruments found"));
            // Nothing made, nothing replaced.
            EXPECT_TRUE(fs::is_symlink(mDir / "link.json"));
            EXPECT_EQ(fs::exists(mDir / "out"), recordedBefore);
            if (recordedBefore)
            {
                EXPECT_EQ(std::distance(fs::directory_iterator(mDir / "out"), fs::directory_iterator()), 2);
                EXPECT_EQ(ReadFile(mDir / "out" / "digital_1.bin"), "recorded before");
            }
        }
    }

    // Beside the capture's files the result goes where --out says, and the files are the capture's.
    ASSERT_EQ(RunCommand("Binary", "out/digital_2.bin"), 0);
    const std::string result = ReadFile(mDir / "out" / "digital_2.bin");
    EXPECT_EQ(result.rfind(R"({"recordedDurationSec":0.01)", 0), 0u) << result;
    EXPECT_NE(result.find(R"("successful":true)"), std::string::npos) << result;
    EXPECT_EQ(ReadFile(mDir / "out" / "digital_1.bin").substr(0, 8), "<ZELKOR>");
}

// examples/record-data-demo.json, the capture the README shows with its result.
const char* const kDemonstration = R"({
  "enabledChannels": [
    {"type": "AnalogChannel", "channel": 2, "centerVoltage": 0.0, "voltageRange": 10.0, "probeAttenuation": "Probe1x"},
    {"type": "AnalogChannel", "channel": 3, "centerVoltage": 0.0, "voltageRange": 10.0, "probeAttenuation": "Probe1x"},
    {"type": "DerivedDigitalChannel", "channel": 3, "thresholdLow": -0.5, "thresholdHigh": 0.5},
    {"type": "LogicAnalyzerChannel", "port": 0, "channel": 1},
    {"type": "LogicAnalyzerChannel", "port": 0, "channel": 3}
  ],
  "logicAnalyzerSettings": {"threshold": 1.2},
  "analogSettings": {"downsampleRatio": 1000},
  "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 0.05},
  "outputPath": "capture-output",
  "exportType": "Csv",
  "exportAnalogFormat": "Volts"
})";

TEST_F(RecordDataInputsTest, TheDemonstrationCaptureReadsTheSpanItAskedFor)
{
    RecordDataOptions options;
    ReadJsonText(options, kDemonstration);
    options.mOutputPath = mDir;
    const RecordDataResult result = Record(options);
    const std::string text = ToJsonText(result);
    EXPECT_EQ(text.rfind(R"({"recordedDurationSec":0.05,"successful":true,"errors":[],)", 0), 0u) << text;
}

}  // namespace
}  // namespace Zelkor::Testing
