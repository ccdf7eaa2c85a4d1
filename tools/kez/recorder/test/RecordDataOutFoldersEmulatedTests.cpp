// Where the files and the result go, end to end on the emulated instrument: an --out inside
// the folder the export makes is written there, and an --out that names such a folder, an
// outputPath that cannot be a folder, that the system will not make or whose files cannot be
// written, and settings that could never record all end before anything is recorded.
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/recorder/testing/EmulatedRecording.h"

#include "zelkor_base/testing/NamedPipeReader.h"
#include "zelkor_base/testing/ScopedWorkingDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// An outputPath the system will not make (a loop of links, a folder of /proc or /sys) is refused
// with the system's reason before anything is recorded, and leaves nothing behind: before, the
// capture recorded and its export failed, and the recording was lost.
TEST_F(RecordDataOutFolderTest, AnOutputPathTheSystemCannotMakeEndsBeforeAnythingIsRecorded)
{
    fs::create_symlink("loop", "loop");  // `ln -s loop loop`
    struct Case
    {
        std::string outputPath;
        std::string said;  // what the error in the result starts with
        fs::path made;     // the first folder the export would make
    };
    std::vector<Case> cases{
        {"loop/out",
         "outputPath 'loop/out' cannot be made: 'loop' cannot be looked at: Too many levels of symbolic links",
         "loop/out"}};
    if (fs::is_directory("/proc/self/fd"))
        cases.push_back(
            {"/proc/self/kez-out", "outputPath '/proc/self/kez-out' cannot be made: ", "/proc/self/kez-out"});
    if (fs::is_directory("/sys/kernel"))
        cases.push_back({"/sys/x/y", "outputPath '/sys/x/y' cannot be made: making '/sys/x' fails: ", "/sys/x"});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.outputPath);
        CliLogCapture log;
        ASSERT_EQ(RunCommand(CaptureArgs(c.outputPath), "result.json"), 0);
        log.Sync();
        EXPECT_FALSE(log.Contains("Required instruments found"));
        const std::string result = ReadOutFile("result.json");
        const std::string error = R"("successful":false,"errors":[{"type":"UnknownError","message":")" + c.said;
        EXPECT_NE(result.find(error), std::string::npos) << result;
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(c.made, ignored));
        fs::remove("result.json");
    }
    // Nothing but the link is left.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

// An outputPath that is there but takes no file of the capture's (a folder of that name in the
// way, a folder that takes no new file) is refused with the system's reason before anything is
// recorded: before, the capture recorded, its export failed and the recording was lost.
TEST_F(RecordDataOutFolderTest, AnOutputPathWhoseFilesCannotBeWrittenEndsBeforeAnythingIsRecorded)
{
    fs::create_directories("blocked/digital_1.bin");
    fs::create_directory("read-only");
    fs::permissions("read-only", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    struct Case
    {
        std::string outputPath;
        std::string said;  // what the error in the result starts with
    };
    std::vector<Case> cases{
        {"blocked",
         "outputPath 'blocked' cannot be written: 'blocked/digital_1.bin' cannot be replaced: Is a directory\""}};
    // Root writes a folder whatever its permission bits; the system's own folders refuse root too.
    if (::geteuid() != 0)
        cases.push_back({"read-only",
                         "outputPath 'read-only' cannot be written: creating a file in it fails: Permission denied\""});
    if (fs::is_directory("/proc/self/fd"))
        cases.push_back({"/proc/self", "outputPath '/proc/self' cannot be written: creating a file in it fails: "});
    if (fs::is_directory("/sys/kernel"))
        cases.push_back({"/sys/kernel", "outputPath '/sys/kernel' cannot be written: creating a file in it fails: "});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.outputPath);
        CliLogCapture log;
        ASSERT_EQ(RunCommand(CaptureArgs(c.outputPath), "result.json"), 0);
        log.Sync();
        EXPECT_FALSE(log.Contains("Required instruments found"));
        const std::string result = ReadOutFile("result.json");
        const std::string error = R"("successful":false,"errors":[{"type":"UnknownError","message":")" + c.said;
        EXPECT_NE(result.find(error), std::string::npos) << result;
        EXPECT_NE(result.find(R"("exportedFiles":[])"), std::string::npos) << result;
        fs::remove("result.json");
    }
    // The folders are as they were.
    EXPECT_EQ(std::distance(fs::directory_iterator("blocked"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty("blocked/digital_1.bin"));
    EXPECT_TRUE(fs::is_empty("read-only"));
}

// A0 at ratio 1000 and LA 0.0 for 50 ms into `outputPath`.
std::string AnalogAndCableArgs(const std::string& outputPath, const std::string& exportType)
{
    return R"({"enabledChannels":[{"type":"AnalogChannel","channel":0,"centerVoltage":0,"voltageRange":4,)"
           R"("probeAttenuation":"Probe1x"},{"type":"LogicAnalyzerChannel","port":0,"channel":0}],)"
           R"("analogSettings":{"downsampleRatio":1000},)"
           R"("captureSettings":{"type":"TimedCaptureSettings","durationSec":0.05},)"
           R"("outputPath":")" +
           outputPath + R"(","exportType":")" + exportType + R"(","exportAnalogFormat":"Volts"})";
}

// `mkdir out; mkfifo out/analog.csv; cat out/analog.csv > copy.csv &`, then a text recording into
// out: the reader gets the whole file, as a regular file of a recording of the same settings
// holds it (the look before the recording opened the pipe and ended the reading, and the
// second look refused the export). A binary export into a pipe is refused before anything is
// recorded (its writer goes back to write the counts), and the pipe's reader is left waiting.
TEST_F(RecordDataOutFolderTest, ATextExportIntoANamedPipeReachesItsReader)
{
    fs::create_directories("out");
    ASSERT_EQ(::mkfifo("out/analog.csv", 0600), 0);
    NamedPipeReader reader("out/analog.csv");
    ASSERT_EQ(RunCommand(AnalogAndCableArgs("out", "Csv"), "result.json"), 0);
    const std::string copy = reader.Finish();
    const std::string result = ReadOutFile("result.json");
    EXPECT_NE(result.find(R"("successful":true,"errors":[],"exportedFiles":["out/digital.csv","out/analog.csv"])"),
              std::string::npos)
        << result;
    EXPECT_TRUE(fs::is_fifo("out/analog.csv"));

    ASSERT_EQ(RunCommand(AnalogAndCableArgs("regular", "Csv"), "regular.json"), 0);
    const std::string regular = ReadOutFile("regular/analog.csv");
    EXPECT_EQ(regular.rfind("Trigger [s],Time [s],analog 0\r\n", 0), 0u);
    // 50 ms at 1 MS/s, and the heading.
    EXPECT_EQ(std::count(regular.begin(), regular.end(), '\n'), 50'001);
    EXPECT_EQ(copy.size(), regular.size());
    EXPECT_TRUE(copy == regular);

    fs::create_directories("binary");
    ASSERT_EQ(::mkfifo("binary/analog_0.bin", 0600), 0);
    NamedPipeReader waiting("binary/analog_0.bin");
    CliLogCapture log;
    ASSERT_EQ(RunCommand(AnalogAndCableArgs("binary", "Binary"), "binary.json"), 0);
    log.Sync();
    EXPECT_FALSE(log.Contains("Required instruments found"));
    EXPECT_NE(ReadOutFile("binary.json")
                  .find(R"("successful":false,"errors":[{"type":"UnknownError","message":"outputPath 'binary' cannot )"
                        R"(be written: 'binary/analog_0.bin' cannot be replaced: it is a named pipe, which cannot go )"
                        R"x(back to what was written (Illegal seek)"}],"exportedFiles":[])x"),
              std::string::npos)
        << ReadOutFile("binary.json");
    EXPECT_FALSE(waiting.HasLeft());
    EXPECT_EQ(waiting.Finish(), "");
    EXPECT_EQ(std::distance(fs::directory_iterator("binary"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace Zelkor::Testing
