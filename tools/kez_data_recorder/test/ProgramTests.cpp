// kez_data_recorder run as a process: exit codes, help, parse errors, prompt sessions and
// the commands against the emulated instrument (never the real USB bus).
#include "zelkor_base/testing/NamedPipeReader.h"
#include "zelkor_base/testing/TemporaryFolder.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether a text has shown in a file that another process writes, looked at often: each look
// reads only what was added since the last (a program's log grows long).
class FileWatch
{
public:
    FileWatch(fs::path path, std::string text) : mPath(std::move(path)), mText(std::move(text)) {}

    bool Shows()
    {
        if (mFound)
            return true;
        std::ifstream file(mPath, std::ios::binary);
        if (!file.seekg(static_cast<std::streamoff>(mRead)))
            return false;
        const std::string added{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        mRead += added.size();
        mTail += added;
        mFound = mTail.find(mText) != std::string::npos;
        // What could still begin the text.
        if (mTail.size() > mText.size())
            mTail.erase(0, mTail.size() - mText.size());
        return mFound;
    }

private:
    fs::path mPath;
    std::string mText;
    std::size_t mRead = 0;
    std::string mTail;
    bool mFound = false;
};

struct Outcome
{
    int code = -1;
    std::string out;
    std::string err;
};

class ProgramTest : public testing::Test
{
protected:
    // Runs the program with `args`, `input` on standard input and the emulated bus holding
    // `devices` (ZELKOR_EMULATED_DEVICES). On an empty bus the program waits out its whole USB
    // wait before "Kez not found", so that wait is short there; with an instrument the wait ends
    // as soon as it shows, which can take seconds on a busy machine, so it is long. `out` is the
    // shell's redirection of standard output (into the file `stdout`, read into Outcome::out).
    Outcome Run(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& devices = "none", const std::string& out = ">stdout")
    {
        std::ofstream(mDir / "stdin") << input;
        const char* deviceWaitMs = devices == "none" ? "300" : "60000";
        std::string command = "cd " + Quote(mDir.string()) +
                              " && env ZELKOR_USB_BACKEND=emulated ZELKOR_CLI_DEVICE_TIMEOUT_MS=" + deviceWaitMs + " " +
                              mEnvironment + " ZELKOR_EMULATED_DEVICES=" + Quote(devices) + " " +
                              Quote(KEZ_DATA_RECORDER_PATH);
        for (const auto& arg : args)
            command += " " + Quote(arg);
        command += " <stdin " + out + " 2>stderr";
        const int status = Shell(command);
        Outcome outcome;
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.out = out == ">stdout" ? ReadFile(mDir / "stdout") : std::string();
        outcome.err = ReadFile(mDir / "stderr");
        return outcome;
    }

    // Run with standard output a pipe whose reader has left (`... | head -1` once head is done):
    // `out` stays empty. The write end is handed to the program's shell by its number.
    Outcome RunIntoALeftPipe(const std::vector<std::string>& args, const std::string& input)
    {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0)
            return {};
        ::close(ends[0]);
        Outcome outcome = Run(args, input, "none", ">&" + std::to_string(ends[1]));
        ::close(ends[1]);
        return outcome;
    }

    TemporaryFolder mFolder{"kez-program"};
    const fs::path mDir = mFolder.Path();
    // More variables for the program, "NAME=value ..." (already quoted where needed).
    std::string mEnvironment;
    // The largest file the program may write, in bytes (`ulimit -f`); none when unset.
    std::optional<rlim_t> mFileSizeLimit;

private:
    // `sh -c command` as std::system runs it, under mFileSizeLimit: its wait status, or -1
    // when it could not start.
    int Shell(const std::string& command) const
    {
        const pid_t child = ::fork();
        if (child < 0)
            return -1;
        if (child == 0)
        {
            // Only calls that are safe between fork and exec in a process with threads.
            if (mFileSizeLimit)
            {
                const rlimit limit{*mFileSizeLimit, *mFileSizeLimit};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    ::_exit(127);
            }
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = -1;
        while (::waitpid(child, &status, 0) < 0)
            if (errno != EINTR)
                return -1;
        return status;
    }
};

const char* const kTimedCapture = R"({"enabledChannels": [{"type": "LogicAnalyzerChannel", "port": 0, "channel": 1}],)"
                                  R"( "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 1},)"
                                  R"( "outputPath": "o", "exportType": "Csv", "exportAnalogFormat": "Volts"})";

struct ExitCase
{
    std::vector<std::string> args;
    int code;
    const char* text;  // expected in stdout + stderr
};

TEST_F(ProgramTest, ExitCodesOfHelpParseErrorsAndFailures)
{
    const std::vector<ExitCase> cases = {
        {{}, 106, "A subcommand is required"},
        {{"cli"}, 106, "A subcommand is required"},
        {{"cli", "capture"}, 106, "A subcommand is required"},
        {{"nosuch"}, 106, "A subcommand is required: 'nosuch' is not one of cli"},
        {{"cli", "nosuch"}, 106, "A subcommand is required: 'nosuch' is not one of capture, fx3, prompt"},
        {{"cli", "--", "capture"},
         106,
         "A subcommand is required: 'capture' comes after '--', which makes the words behind it arguments"},
        {{"cli", "capture", "record"}, 106, "A subcommand is required: 'record' is not one of record-data"},
        {{"--help"}, 0, "KEZ Data Recorder"},
        {{"cli", "fx3", "--help"}, 0, "read-main-board-meta"},
        {{"cli", "--help"}, 0, "Run command lines from standard input"},
        {{"CLI", "Capture", "Record-Data", "--help"}, 0, "--args-path"},
        {{"cli", "fx3", "clear-flash"}, 106, "A subcommand is required"},
        {{"cli", "capture", "record-data", "--JSON"}, 109, "--JSON"},
        {{"cli", "capture", "record-data", "--json", "--args", "{}", "--args-path", "a"}, 108, "excludes"},
        {{"cli", "capture", "record-data"}, 1, "Error: No args specified"},
        {{"cli", "capture", "record-data", "--json", "--args", ""}, 1, "Either --args or --args-path"},
        {{"cli", "capture", "record-data", "--json", "--args-path", "missing.json"},
         1,
         "Cannot read --args-path 'missing.json': No such file or directory"},
        {{"cli", "capture", "record-data", "--json", "--args", "{\"enabledChannels\": [}"},
         1,
         "Invalid arguments: json parse error: Invalid value. (at offset 21)"},
        {{"cli", "capture", "record-data", "--json", "--args",
          R"({"captureSettings": {"type": "TimedCaptureSettings", "durationSec": 0.01, "durationSec": -5}})"},
         1,
         R"(json parse error: member "durationSec" is given twice (in /captureSettings))"},
        {{"cli", "fx3", "reset"}, 1, "Kez not found"},
    };
    for (const auto& c : cases)
    {
        const Outcome outcome = Run(c.args);
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(outcome.code, c.code) << line << "\n" << outcome.out << outcome.err;
        EXPECT_NE((outcome.out + outcome.err).find(c.text), std::string::npos) << line << "\n"
                                                                               << outcome.out << outcome.err;
        // Every one of these is the user's doing, reported as such.
        EXPECT_EQ((outcome.out + outcome.err).find("Uncaught"), std::string::npos) << line << "\n"
                                                                                   << outcome.out << outcome.err;
    }
}

// A NUL byte cannot come through the command line, only through a file: what follows a whole
// document behind one is refused as any other text after it, before anything looks for an
// instrument.
TEST_F(ProgramTest, ArgumentsFileWithTextAfterANulByteIsRefused)
{
    const std::string document = kTimedCapture;
    std::ofstream(mDir / "args.json", std::ios::binary) << document << std::string(1, '\0') << R"({"x":)";
    const Outcome outcome =
        Run({"cli", "capture", "record-data", "--json", "--args-path", "args.json", "--out", "r.json"});
    EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
    const std::string all = outcome.out + outcome.err;
    const std::string line = "json parse error: The document root must not be followed by other values (a NUL "
                             "byte). (at offset " +
                             std::to_string(document.size()) + ")";
    EXPECT_NE(all.find(line), std::string::npos) << all;
    EXPECT_EQ(all.find("Kez not found"), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(mDir / "r.json"));
}

// `mkfifo args.fifo; kez_data_recorder ... --args-path args.fifo`, its writer not there yet: the
// program says what it waits for, once, on standard error, whatever the log settings (with every
// log but the result's off too), and runs once the writer's text came.
TEST_F(ProgramTest, AnArgsPathNamedPipeWithoutAWriterIsSaidToWaitForOne)
{
    const fs::path pipe = mDir / "args.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string logging : {"", "ZELKOR_LOGGING='*=off,cli.result=info'"})
    {
        SCOPED_TRACE(logging);
        mEnvironment = logging;
        // What the run before said is not this run's word.
        fs::remove(mDir / "stderr");
        Outcome outcome;
        std::atomic<bool> ended = false;
        std::thread program([&] {
            outcome = Run({"cli", "capture", "record-data", "--json", "--args-path", "args.fifo", "--out", "r.json"});
            ended = true;
        });
        const std::string waiting = "Waiting for a writer of the named pipe 'args.fifo'...\n";
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(mDir / "stderr").find(waiting) != std::string::npos || ended; }));
        EXPECT_FALSE(ended) << "the program ended without waiting for the pipe";
        // The writer comes once the program is at the pipe; should it wait without a word, the
        // writer lets it go all the same, so that the test fails rather than hangs.
        int writer = -1;
        EXPECT_TRUE(WaitUntil([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
        const std::string text = kTimedCapture;
        EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(writer);
        program.join();
        EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.err, waiting);
        EXPECT_EQ(outcome.out.find("Waiting for a writer"), std::string::npos) << outcome.out;
        EXPECT_NE(ReadFile(mDir / "r.json").find("Kez not found"), std::string::npos) << ReadFile(mDir / "r.json");
    }
}

TEST_F(ProgramTest, NoInstrumentGivesAnUnsuccessfulResultAndExitCodeZero)
{
    const Outcome outcome =
        Run({"cli", "capture", "record-data", "--json", "--args", kTimedCapture, "--out", "r.json"});
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(ReadFile(mDir / "r.json"),
              R"({"recordedDurationSec":0.0,"successful":false,"errors":[{"type":"UnknownError",)"
              R"("message":"Exception during recording: Kez not found"}],"exportedFiles":[]})");
    EXPECT_NE(outcome.out.find("Kez not found"), std::string::npos);
}

TEST_F(ProgramTest, UnwritableOutEndsWithExitCodeOne)
{
    const Outcome outcome =
        Run({"cli", "capture", "record-data", "--json", "--args", kTimedCapture, "--out", "no/such/dir/r.json"});
    EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Cannot write --out 'no/such/dir/r.json'"), std::string::npos) << outcome.out;
}

TEST_F(ProgramTest, BadSettingsAreOneLineNamingTheMemberAndExitCodeOne)
{
    const struct
    {
        std::string args;
        const char* line;  // the framework's text, where it is and what was found and is accepted
    } cases[] = {
        {R"({"enabledChannels": [{"type": "LogicAnalyzerChannel", "port": 0, "channel": 1},
             {"type": "LogicAnalyzerChannel", "port": 0, "channel": 1.5}],)"
         R"( "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 1},)"
         R"( "outputPath": "o", "exportType": "Csv", "exportAnalogFormat": "Volts"})",
         "/enabledChannels/1/channel: json value is not an IsRapidJsonType<int>. It's a Number: expected an integer, "
         "not a number with a fraction or an exponent (found 1.5; accepted: a whole number from -2147483648 to "
         "2147483647)"},
        {R"({"enabledChannels": [], "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 1},)"
         R"( "outputPath": "o", "exportType": "Binary", "exportAnalogFormat": "volts"})",
         R"(/exportAnalogFormat: No such value (found "volts"; accepted: "Volts", "AdcCodes"))"},
    };
    for (const auto& c : cases)
    {
        const Outcome outcome = Run({"cli", "capture", "record-data", "--json", "--args", c.args, "--out", "r.json"});
        EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
        const std::string all = outcome.out + outcome.err;
        const size_t at = all.find(c.line);
        ASSERT_NE(at, std::string::npos) << c.line << "\n" << all;
        // The message is one line, and nothing else repeats the framework's text.
        const size_t lineStart = all.rfind('\n', at) + 1;
        const std::string line = all.substr(lineStart, all.find('\n', at) - lineStart);
        EXPECT_NE(line.find("Invalid arguments at "), std::string::npos) << line;
        const std::string text = std::string(c.line).substr(std::string(c.line).find(": ") + 2, 20);
        EXPECT_EQ(all.find(text), all.rfind(text)) << all;
        EXPECT_FALSE(fs::exists(mDir / "r.json"));
    }
}

TEST_F(ProgramTest, BoardRecordsOfTheEmulatedInstrument)
{
    const std::string devices = "kez:program-in-flash";
    Outcome outcome = Run({"cli", "fx3", "read-main-board-meta", "--json", "--out", "main.json"}, "", devices);
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    const std::string main = ReadFile(mDir / "main.json");
    EXPECT_NE(main.find(R"("serial":{"value":"ZK001"})"), std::string::npos) << main;
    EXPECT_NE(outcome.out.find("KEZ Device Metadata"), std::string::npos);

    outcome = Run({"cli", "fx3", "read-afe-board-meta", "--json"}, "", devices);
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find(R"({"metadataVersion":)"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("KEZ AFE Metadata"), std::string::npos);

    // Without --json the command runs and prints no JSON.
    outcome = Run({"cli", "fx3", "read-main-board-meta"}, "", devices);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out.find(R"({"metadataVersion":)"), std::string::npos);
}

TEST_F(ProgramTest, Fx3CommandsOnTheBootLoaderSayTheyNeedTheProgram)
{
    const Outcome outcome = Run({"cli", "fx3", "read-main-board-meta", "--json"}, "", "kez");
    EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("The fx3 commands need the instrument's program running"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("kez:program-in-flash"), std::string::npos) << outcome.out;
}

// A running program that answers with an error reply is running: its error is said alone,
// without the word about the boot loader.
TEST_F(ProgramTest, Fx3CommandsOnAFirmwareErrorReplyGiveTheErrorAlone)
{
    // The version request, the interface's first.
    const Outcome outcome =
        Run({"cli", "fx3", "read-main-board-meta", "--json"}, "", "kez:program-in-flash,error-reply=222");
    EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Failed to initialize KezDeviceInterface: Firmware error"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find("need the instrument's program running"), std::string::npos) << outcome.out;
}

TEST_F(ProgramTest, ABringUpFailureGivesItsCauseInTheResult)
{
    const Outcome outcome = Run({"cli", "capture", "record-data", "--json", "--args", kTimedCapture, "--out", "r.json"},
                                "", "kez:program-in-flash,ddr-failure");
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    const std::string result = ReadFile(mDir / "r.json");
    EXPECT_NE(result.find(R"("message":"Exception during recording: Failed to initialize KezDevice: KEZ not ready: )"
                          R"(Failed during initialization: Timed out while waiting for DDR)"),
              std::string::npos)
        << result;
    // The error's own text: no stack trace, no source paths.
    EXPECT_EQ(result.find(".cpp"), std::string::npos) << result;
    EXPECT_EQ(result.find("\\n"), std::string::npos) << result;
}

// Each bring-up fault of the emulated instrument, as record-data tells it: the result names the
// step that failed and its cause. A fault that ends the bring-up gives its error at once; one
// that retries past the readiness wait (the JESD link: eleven attempts of 2 s) gives the step,
// its last failed attempt and its status, and the bring-up is stopped, not waited out: the
// program ends soon after its readiness wait, where a bring-up that went on would hold it for
// the rest of its attempts (22 s in all, 13 s past a 9 s wait).
// A suite of its own: its cases wait for instruments, which takes a while under the sanitizers.
class BringUpFaultTest : public ProgramTest
{
};

struct BringUpFaultCase
{
    const char* scenario;
    int readyTimeoutMs;  // long where the fault ends the bring-up first
    const char* cause;   // in the result's message, after "Failed to initialize KezDevice: "
    bool stopped;        // the log says the bring-up was stopped as the device was let go
};

TEST_F(BringUpFaultTest, TheResultNamesTheFailingStepAndItsCause)
{
    const std::vector<BringUpFaultCase> cases = {
        // The step is reached well within the wait (in under a second on a plain build); the
        // attempts' texts are checked at the device's level.
        {"jesd-failure", 9000, "KEZ not ready: still initializing after 9000 ms, 70% done; Resetting JESD Transceivers",
         true},
        {"adc-no-lock", 60000, "KEZ not ready: Failed during initialization: Failed to lock ADC", false},
        {"ddr-failure", 60000,
         "KEZ not ready: Failed during initialization: Timed out while waiting for DDR to be locked and calibrated",
         false},
        {"adc-failure", 60000, "KEZ not ready: Failed during initialization: Invalid ADC vendor id: 0", false},
        {"error-reply=214", 60000,
         "KEZ not ready: Failed during initialization: Firmware error 3 (cypressErrorCode=0): Emulated failure of "
         "request 214",
         false},
        {"short-i2c-reply", 60000, "TransferI2c returned unexpected number of bytes: expected=16, actual=15", false},
        // The supply is weak for its first 2 s: the wait ends before it is good.
        {"weak-wall-power", 1000, "KEZ not ready: still initializing after 1000 ms, 0% done; Waiting for wall power",
         false},
        {"bad-metadata-crc", 60000, "Metadata error: InvalidCrc", false},
        {"bad-part-number", 60000, "Device hardware revision not supported", false},
        {"unity-calibration", 60000, "Scope calibration is missing constants for one or more AFE settings", false},
    };
    for (const BringUpFaultCase& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        mEnvironment = "ZELKOR_CLI_READY_TIMEOUT_MS=" + std::to_string(c.readyTimeoutMs);
        fs::remove(mDir / "r.json");
        fs::remove(mDir / "stdout");
        Outcome outcome;
        std::atomic<bool> ended = false;
        std::thread program([&] {
            outcome = Run({"cli", "capture", "record-data", "--json", "--args", kTimedCapture, "--out", "r.json"}, "",
                          std::string("kez:program-in-flash,") + c.scenario);
            ended = true;
        });
        // The readiness wait starts as the log names the instrument. The bound is the wait and
        // as much again as a busy machine under the sanitizers may need to let the device go and
        // write the result: well short of what a bring-up that ignored the stop would hold.
        FileWatch named(mDir / "stdout", "Using the instrument");
        EXPECT_TRUE(WaitUntil([&] { return named.Shows() || ended; }));
        const auto bound = std::chrono::milliseconds(c.readyTimeoutMs + 9000);
        EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, bound))
            << "the program still runs " << bound.count() << " ms after its readiness wait began";
        program.join();
        EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
        const std::string result = ReadFile(mDir / "r.json");
        EXPECT_NE(
            result.find(std::string(R"("message":"Exception during recording: Failed to initialize KezDevice: )") +
                        c.cause),
            std::string::npos)
            << result;
        EXPECT_EQ(outcome.out.find("Initialization stopped, the device is being closed") != std::string::npos,
                  c.stopped)
            << outcome.out;
    }
}

TEST_F(ProgramTest, PromptSessionRunsLinesAndEndsOnExit)
{
    const std::string session = "fx3 read-main-board-meta --json --out a.json\n"
                                "\n"
                                "# a comment\n"
                                "fx3 reset --json\n"
                                "FX3 Read-Main-Board-Meta --json --out b.json\n"
                                "fx3 read-main-board-meta \"\\q\"\n"
                                "fx3 read-main-board-meta --json\n"
                                "quit\n"
                                "exit\n"
                                "fx3 reset\n";
    const Outcome outcome = Run({"cli", "prompt"}, session, "kez:program-in-flash");
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    const std::string& out = outcome.out;
    // The instrument comes back after its reset, and a line without --out prints instead of
    // writing the file of an earlier line.
    EXPECT_EQ(ReadFile(mDir / "a.json"), ReadFile(mDir / "b.json"));
    EXPECT_NE(out.find("FX3 reset."), std::string::npos);
    EXPECT_NE(out.find("retcode=111 "), std::string::npos) << out;
    EXPECT_NE(out.find("retcode=106 "), std::string::npos) << out;
    std::size_t prompts = 0;
    for (std::size_t at = out.find("kez> "); at != std::string::npos; at = out.find("kez> ", at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 9u) << out;
    EXPECT_EQ(out.find("FX3 reset.", out.find("FX3 reset.") + 1), std::string::npos) << "ran past exit";
}

// "exit" as it is typed or saved: blanks and line ends around it, in capitals. A word that is no
// command says how to leave, and so does `exit` with more on its line.
TEST_F(ProgramTest, ThePromptEndsOnExitWithBlanksAroundItInAnyCase)
{
    for (const std::string exit : {" exit ", "\texit", "exit\r\r", "EXIT", "\xEF\xBB\xBF Exit\t\r"})
    {
        SCOPED_TRACE(exit);
        const Outcome outcome = Run({"cli", "prompt"}, exit + "\nfx3 reset\n");
        EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
        const std::string all = outcome.out + outcome.err;
        EXPECT_EQ(all.find("retcode="), std::string::npos) << all;
        EXPECT_EQ(all.find("Kez not found"), std::string::npos) << "ran past exit: " << all;
    }
    const Outcome outcome = Run({"cli", "prompt"}, "quit\nexit now\nexit\n");
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    EXPECT_NE((outcome.out + outcome.err)
                  .find("A subcommand is required: 'quit' is not one of capture, fx3, prompt; exit ends the prompt"),
              std::string::npos)
        << outcome.out << outcome.err;
    // `exit now` ends nothing, and says why.
    EXPECT_NE(outcome.err.find("exit takes no arguments ('now' follows it); exit ends the prompt when it stands "
                               "alone on its line"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.out.find("retcode=109 "), std::string::npos) << outcome.out;
}

// `yes nosuch | kez_data_recorder cli prompt | head -1`: once nobody reads what the prompt
// writes, it ends (exit code 1, said on standard error) instead of running its input unseen.
TEST_F(ProgramTest, ThePromptEndsWhenItsOutputIsNoLongerRead)
{
    std::string session;
    for (int line = 0; line < 100; ++line)
        session += "nosuch\n";
    const Outcome outcome = RunIntoALeftPipe({"cli", "prompt"}, session);
    EXPECT_EQ(outcome.code, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("Cannot write to standard output: the prompt ends"), std::string::npos) << outcome.err;
    // Each line run says on standard error that 'nosuch' is no command: a line at most runs
    // while the failed write is on its way.
    size_t run = 0;
    for (size_t at = outcome.err.find("'nosuch'"); at != std::string::npos; at = outcome.err.find("'nosuch'", at + 1))
        ++run;
    EXPECT_LE(run, 2u) << outcome.err;
}

// A prompt script saved by an editor that writes CR LF line ends and a UTF-8 signature runs as
// it reads; a "--" that makes a command an argument is named.
TEST_F(ProgramTest, PromptScriptsWithCrLfAndASignatureRunAsTheyRead)
{
    const Outcome outcome = Run({"cli", "prompt"}, "\xEF\xBB\xBF -- fx3\r\nfx3 reset\r\nexit\r\nfx3 reset\r\n");
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("'fx3' comes after '--', which makes the words behind it arguments, not commands"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find("is not one of"), std::string::npos) << outcome.out;
    // "fx3 reset" ran once (no instrument: code 1), and nothing after "exit".
    EXPECT_NE(outcome.out.find("retcode=106 "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("retcode=1 "), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("Kez not found"), outcome.out.rfind("Kez not found")) << outcome.out;
}

TEST_F(ProgramTest, EndOfInputAtThePromptIsExit)
{
    const Outcome outcome = Run({"cli", "prompt"}, "fx3 reset");
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("retcode=1 "), std::string::npos) << outcome.out;
}

std::vector<std::vector<std::string>> ReadCsv(const fs::path& path)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream text(ReadFile(path));
    std::string line;
    while (std::getline(text, line))
    {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "CSV lines end in CR LF";
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> cells;
        std::istringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ','))
            cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// The demonstration capture kept in the repository, on the default emulated instrument
// (which starts in its boot loader: the program downloads the controller program first).
TEST_F(ProgramTest, DemonstrationCaptureWritesItsFilesAndResult)
{
    // The sanitizer builds stream more slowly than the cables' usual 2 s start allows.
    mEnvironment = "ZELKOR_CLI_CABLE_START_TIMEOUT_MS=30000 ZELKOR_CLI_COMPLETION_MARGIN_MS=120000";
    fs::copy_file(fs::path(ZELKOR_EXAMPLES_DIR) / "record-data-demo.json", mDir / "demo.json");
    const Outcome outcome =
        Run({"cli", "capture", "record-data", "--json", "--args-path", "demo.json", "--out", "r.json"}, "", "kez");
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    const std::string result = ReadFile(mDir / "r.json");
    EXPECT_NE(
        result.find(
            R"("successful":true,"errors":[],"exportedFiles":["capture-output/digital.csv","capture-output/analog.csv"])"),
        std::string::npos)
        << result;
    const std::string durationKey = R"("recordedDurationSec":)";
    ASSERT_EQ(result.find(durationKey), 1u) << result;
    EXPECT_NEAR(std::stod(result.substr(1 + durationKey.size())), 0.05, 1e-9) << result;
    // The instrument's empty assert log is said to be empty, in text.
    EXPECT_NE(outcome.out.find("ASSERT_LOG_BEGIN\n(empty)\nASSERT_LOG_END"), std::string::npos);
    EXPECT_EQ(outcome.out.find('\0'), std::string::npos);

    const auto digital = ReadCsv(mDir / "capture-output" / "digital.csv");
    ASSERT_GT(digital.size(), 1000u);
    EXPECT_EQ(digital[0], (std::vector<std::string>{"Time [s]", "LA 0.1", "LA 0.3", "digial derived 3"}));
    // The emulated cable's channel 3 changes level every 2000 samples of 1 GHz.
    std::vector<double> changes;
    for (size_t row = 2; row < digital.size(); ++row)
        if (digital[row].at(2) != digital[row - 1].at(2))
            changes.push_back(std::stod(digital[row].at(0)));
    ASSERT_GT(changes.size(), 1000u);
    for (size_t i = 1; i < changes.size(); ++i)
        ASSERT_NEAR(changes[i] - changes[i - 1], 2e-6, 1.5e-9) << i;

    const auto analog = ReadCsv(mDir / "capture-output" / "analog.csv");
    ASSERT_GT(analog.size(), 1000u);
    EXPECT_EQ(analog[0], (std::vector<std::string>{"Trigger [s]", "Time [s]", "analog 2", "analog 3"}));
    // 1 MS/s after a downsample ratio of 1000.
    EXPECT_NEAR(std::stod(analog[2].at(1)) - std::stod(analog[1].at(1)), 1e-6, 1e-12);
}

TEST_F(ProgramTest, TriggeredCaptureExportsBinaryFiles)
{
    mEnvironment = "ZELKOR_CLI_CABLE_START_TIMEOUT_MS=30000";
    // A time-out long enough for the first waveform under the sanitizers on a loaded machine; a
    // capture that completes does not wait it out.
    const std::string args =
        R"({"enabledChannels": [{"type": "AnalogChannel", "channel": 0, "centerVoltage": 0, "voltageRange": 10,)"
        R"( "probeAttenuation": "Probe1x"}, {"type": "LogicAnalyzerChannel", "port": 0, "channel": 2}],)"
        R"( "analogSettings": {"downsampleRatio": 1},)"
        R"( "captureSettings": {"type": "TriggeredCaptureSettings", "timeoutSec": 30, "minWaveforms": 2,)"
        R"( "preTriggerSamples": 1000, "postTriggerSamples": 9000, "triggerAnalogChannel": 0,)"
        R"( "thresholdVoltage": 0, "triggerType": {"type": "TriggerType_Edge", "edgeType": "Rising"},)"
        R"( "triggerHysteresis": 0.1}, "outputPath": "bin", "exportType": "Binary", "exportAnalogFormat": "AdcCodes"})";
    const Outcome outcome =
        Run({"cli", "capture", "record-data", "--json", "--args", args, "--out", "r.json"}, "", "kez:program-in-flash");
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    const std::string result = ReadFile(mDir / "r.json");
    EXPECT_NE(result.find(R"("successful":true,"errors":[],"exportedFiles":["bin/digital_2.bin","bin/analog_0.bin"])"),
              std::string::npos)
        << result;
    for (const char* file : {"bin/digital_2.bin", "bin/analog_0.bin"})
        EXPECT_EQ(ReadFile(mDir / file).substr(0, 8), "<ZELKOR>") << file;
}

// The instrument breaks its first waveform packet: the result names the device error (a
// time-out with nothing recorded when the error's stack was resolved before the recording
// heard of it). The error ends the wait at once: the time-out only bounds a failing run.
TEST_F(ProgramTest, ABrokenPacketIsNamedInTheResult)
{
    mEnvironment = "ZELKOR_CLI_CABLE_START_TIMEOUT_MS=30000";
    const std::string args =
        R"({"enabledChannels": [)"
        R"({"type": "AnalogChannel", "channel": 0, "centerVoltage": 0, "voltageRange": 10, "probeAttenuation": "Probe1x"},)"
        R"( {"type": "AnalogChannel", "channel": 1, "centerVoltage": 0, "voltageRange": 10, "probeAttenuation": "Probe1x"},)"
        R"( {"type": "LogicAnalyzerChannel", "port": 0, "channel": 0}], "analogSettings": {"downsampleRatio": 8},)"
        R"( "captureSettings": {"type": "TriggeredCaptureSettings", "timeoutSec": 60, "minWaveforms": 3,)"
        R"( "preTriggerSamples": 100, "postTriggerSamples": 900, "triggerAnalogChannel": 0,)"
        R"( "thresholdVoltage": 0, "triggerType": {"type": "TriggerType_Edge", "edgeType": "Rising"},)"
        R"( "triggerHysteresis": 0.05}, "outputPath": "bin", "exportType": "Binary", "exportAnalogFormat": "AdcCodes"})";
    for (const char* scenario : {"bad-packet-type", "bad-packet-length"})
    {
        SCOPED_TRACE(scenario);
        const Outcome outcome = Run({"cli", "capture", "record-data", "--json", "--args", args, "--out", "r.json"}, "",
                                    std::string("kez:program-in-flash,") + scenario);
        ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
        const std::string result = ReadFile(mDir / "r.json");
        EXPECT_NE(result.find(R"("successful":false,"errors":[{"type":"UnknownError",)"
                              R"("message":"Device error: Error while processing KEZ data: )"),
                  std::string::npos)
            << result;
        EXPECT_EQ(result.find("DataCollectionTimedOutError"), std::string::npos) << result;
        // No waveform came before the error, so no trigger is kept: every file holds only its
        // header, the cable's too, however long the cable streamed before the error.
        EXPECT_NE(result.find(R"({"recordedDurationSec":0.0,)"), std::string::npos) << result;
        EXPECT_NE(result.find(R"("exportedFiles":["bin/digital_0.bin","bin/analog_0.bin","bin/analog_1.bin"])"),
                  std::string::npos)
            << result;
        EXPECT_NE(result.find("LA 0.0 has no data to export; digital_0.bin holds only its header"), std::string::npos)
            << result;
        for (const char* file : {"bin/digital_0.bin", "bin/analog_0.bin", "bin/analog_1.bin"})
            EXPECT_EQ(fs::file_size(mDir / file), 24u) << file;
        fs::remove_all(mDir / "bin");
    }
}

// The demonstration capture under a file-size limit (`ulimit -f 2048`) that analog.csv outgrows
// and digital.csv, written first, does not: the program lives on (the limit's signal would end
// it), and that file's export fails as on a full disk, with its name and the system's reason,
// the partial file removed and the file before it kept.
TEST_F(ProgramTest, AnExportFileThatOutgrowsTheFileSizeLimitFailsThatFileAlone)
{
    mEnvironment = "ZELKOR_CLI_CABLE_START_TIMEOUT_MS=30000 ZELKOR_CLI_COMPLETION_MARGIN_MS=120000";
    mFileSizeLimit = 2048 * 1024;
    fs::copy_file(fs::path(ZELKOR_EXAMPLES_DIR) / "record-data-demo.json", mDir / "demo.json");
    const Outcome outcome =
        Run({"cli", "capture", "record-data", "--json", "--args-path", "demo.json", "--out", "r.json"}, "", "kez");
    ASSERT_EQ(outcome.code, 0) << outcome.err << outcome.out.substr(0, 20000);
    const std::string result = ReadFile(mDir / "r.json");
    EXPECT_NE(result.find(R"("successful":false,)"), std::string::npos) << result;
    EXPECT_NE(result.find(R"(Failed while writing to 'capture-output/analog.csv': File too large)"), std::string::npos)
        << result;
    EXPECT_NE(result.find(R"("exportedFiles":["capture-output/digital.csv"])"), std::string::npos) << result;
    EXPECT_FALSE(fs::exists(mDir / "capture-output" / "analog.csv"));
    EXPECT_GT(ReadCsv(mDir / "capture-output" / "digital.csv").size(), 1000u);
}

// A reader of an export file that is a named pipe leaves after its first bytes (`head -c 1000`):
// the program lives on, the export of that file fails with its name and the system's reason, and
// the files written before it and the pipe itself stay.
TEST_F(ProgramTest, AnExportPipeWhoseReaderLeavesEarlyFailsThatFileAlone)
{
    mEnvironment = "ZELKOR_CLI_CABLE_START_TIMEOUT_MS=30000";
    fs::create_directory(mDir / "out");
    const fs::path pipe = mDir / "out" / "analog.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // `head -c 1000 out/analog.csv &`
    NamedPipeReader reader(pipe, 1000);
    const std::string args =
        R"({"enabledChannels": [{"type": "AnalogChannel", "channel": 0, "centerVoltage": 0, "voltageRange": 10,)"
        R"( "probeAttenuation": "Probe1x"}, {"type": "LogicAnalyzerChannel", "port": 0, "channel": 0}],)"
        R"( "analogSettings": {"downsampleRatio": 1000},)"
        R"( "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 0.05},)"
        R"( "outputPath": "out", "exportType": "Csv", "exportAnalogFormat": "Volts"})";
    const Outcome outcome =
        Run({"cli", "capture", "record-data", "--json", "--args", args, "--out", "r.json"}, "", "kez:program-in-flash");
    const std::string head = reader.Finish();
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    const std::string result = ReadFile(mDir / "r.json");
    EXPECT_NE(result.find(R"("successful":false,)"), std::string::npos) << result;
    EXPECT_NE(result.find(R"(Failed while writing to 'out/analog.csv': Broken pipe)"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("exportedFiles":["out/digital.csv"])"), std::string::npos) << result;
    EXPECT_EQ(head.substr(0, 12), "Trigger [s],") << head;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
    EXPECT_GT(ReadCsv(mDir / "out" / "digital.csv").size(), 1u);
}

// The result's named pipe loses its reader while the result is on its way: the program says
// it cannot write --out, with the system's reason, and ends with exit code 1 (not by the
// signal of a broken pipe).
TEST_F(ProgramTest, AResultPipeWhoseReaderLeavesIsAnUnwritableOut)
{
    const fs::path pipe = mDir / "r.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A reader that reads nothing, and a pipe filled by a writer of the test's own: the
    // program's write waits until the reader leaves, and then fails.
    const int reading = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    {
        const int filling = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filling, 0);
        const std::string block(4096, 'x');
        while (::write(filling, block.data(), block.size()) > 0)
        {
        }
        ::close(filling);
    }
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, pipe.c_str(), IN_OPEN), 0);
    Outcome outcome;
    std::atomic<bool> ended = false;
    std::thread program([&] {
        outcome = Run({"cli", "capture", "record-data", "--json", "--args", kTimedCapture, "--out", "r.fifo"});
        ended = true;
    });
    // The reader leaves once the program has opened the pipe for its result.
    pollfd opened{watch, POLLIN, 0};
    EXPECT_TRUE(WaitUntil([&] { return ::poll(&opened, 1, 0) == 1 || ended; }, std::chrono::seconds(60)));
    EXPECT_FALSE(ended) << "the program ended without opening the pipe";
    ::close(reading);
    // Its write fails as the reader leaves. Should it wait on all the same, a reader that takes
    // what it writes lets it end: the test fails rather than hangs.
    const bool endedByItself = WaitUntil([&] { return ended.load(); });
    EXPECT_TRUE(endedByItself) << "the program did not end once the pipe's reader had left";
    {
        std::optional<NamedPipeReader> rescue;
        if (!endedByItself)
            rescue.emplace(pipe);
        program.join();
    }
    ::close(watch);
    EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("Cannot write --out 'r.fifo': Broken pipe"), std::string::npos) << outcome.out;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
}

TEST_F(ProgramTest, MissingCableIsReportedForItsPort)
{
    mEnvironment = "ZELKOR_CLI_INSTRUMENT_TIMEOUT_MS=200";
    const std::string args = R"({"enabledChannels": [{"type": "LogicAnalyzerChannel", "port": 2, "channel": 0}],)"
                             R"( "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 0.01},)"
                             R"( "outputPath": "o", "exportType": "Csv", "exportAnalogFormat": "Volts"})";
    const Outcome outcome =
        Run({"cli", "capture", "record-data", "--json", "--args", args, "--out", "r.json"}, "", "kez:program-in-flash");
    EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(ReadFile(mDir / "r.json"),
              R"({"recordedDurationSec":0.0,"successful":false,"errors":[{"type":"MissingInstrumentError",)"
              R"("message":"Logic analyzer probe missing from port 2."}],"exportedFiles":[]})");
    EXPECT_NE(outcome.out.find("missing instrument: 3"), std::string::npos);
    EXPECT_FALSE(fs::exists(mDir / "o"));
}

}  // namespace
}  // namespace Zelkor::Testing
