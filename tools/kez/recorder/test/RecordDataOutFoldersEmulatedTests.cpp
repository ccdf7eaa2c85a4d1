// Where the files and the result go, end to end on the emulated instrument: an --out inside
// the folder the export makes is written there, and an --out that names such a folder, an
// outputPath that cannot be a folder and settings that could never record all end before
// anything is recorded.
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/recorder/testing/EmulatedRecording.h"

#include "zelkor_base/testing/ScopedWorkingDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;

std::string ReadOutFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A capture of smart-cable channel 0.1 for 10 ms (`channels` replaces it) into `outputPath`.
std::string CaptureArgs(const std::string& outputPath, const std::string& channels = "")
{
    return R"({"enabledChannels":)" +
           (channels.empty() ? std::string(R"([{"type":"LogicAnalyzerChannel","port":0,"channel":1}])") : channels) +
           R"(,"logicAnalyzerSettings":{"threshold":1.2},)"
           R"("captureSettings":{"type":"TimedCaptureSettings","durationSec":0.01},)"
           R"("outputPath":")" +
           outputPath + R"(","exportType":"Binary","exportAnalogFormat":"Volts"})";
}

// The command line as a user gives it, in a folder of its own.
class RecordDataOutFolderTest : public testing::Test, public EmulatedRecording
{
protected:
    // The exit code of the command line (0 when it ran through).
    int RunCommand(const std::string& args, const std::string& out) const
    {
        return RunCommandLine({"--json", "--args", args, "--out", out});
    }

    ScopedWorkingDirectory mWorking{mFolder.Path()};
};

TEST_F(RecordDataOutFolderTest, AnOutInsideTheFolderTheExportMakesIsWrittenThere)
{
    for (const char* out : {"res2/run1/result.json", "res2/result.json"})
    {
        SCOPED_TRACE(out);
        ASSERT_EQ(RunCommand(CaptureArgs("res2/run1"), out), 0);
        const std::string result = ReadOutFile(out);
        EXPECT_EQ(result.rfind(R"({"recordedDurationSec":)", 0), 0u) << result;
        EXPECT_NE(result.find(R"("successful":true,"errors":[],"exportedFiles":["res2/run1/digital_1.bin"])"),
                  std::string::npos)
            << result;
        EXPECT_EQ(ReadOutFile("res2/run1/digital_1.bin").substr(0, 8), "<ZELKOR>");
        fs::remove_all("res2");
    }
}

TEST_F(RecordDataOutFolderTest, WhatCanNeverBeWrittenOrRecordedEndsBeforeAnythingIsRecorded)
{
    std::ofstream("plain") << "a file";
    const std::string analog =
        R"([{"type":"AnalogChannel","channel":0,"centerVoltage":0,"voltageRange":10,"probeAttenuation":"Probe1x"}])";
    struct Case
    {
        std::string args;
        std::string out;
        int exitCode;
        std::string said;  // in the log, or in the result
    };
    const Case cases[] = {
        {CaptureArgs("res/run1"), "res", 1, "Cannot write --out 'res': it names 'res', which the command writes"},
        {CaptureArgs("res/run1"), "./res/run1", 1,
         "Cannot write --out './res/run1': it names 'res/run1', which the command writes"},
        {CaptureArgs("plain"), "result.json", 0, "outputPath 'plain' exists and is not a folder"},
        {CaptureArgs("plain/run1"), "result.json", 0,
         "outputPath 'plain/run1' cannot be made: 'plain' exists and is not a folder"},
        {CaptureArgs("res", analog), "result.json", 0,
         "analogSettings is missing, which enabledChannels[0] needs: without its downsampleRatio the oscilloscope "
         "keeps its trigger off and records no waveform"},
        {CaptureArgs("res", "[]"), "result.json", 0,
         "enabledChannels is empty: a recording needs at least one channel"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.said);
        CliLogCapture log;
        EXPECT_EQ(RunCommand(c.args, c.out), c.exitCode);
        log.Sync();
        EXPECT_FALSE(log.Contains("Required instruments found"));
        if (c.exitCode == 0)
        {
            const std::string result = ReadOutFile(c.out);
            EXPECT_NE(
                result.find(R"("successful":false,"errors":[{"type":"UnknownError","message":")" + c.said + R"("}])"),
                std::string::npos)
                << result;
            fs::remove(c.out);
        }
        else
            EXPECT_TRUE(log.Contains(c.said));
        EXPECT_FALSE(fs::exists("res"));
        EXPECT_EQ(ReadOutFile("plain"), "a file");
    }
}

}  // namespace
}  // namespace Zelkor::Testing
