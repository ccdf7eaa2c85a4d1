#include "kez/cli/CommandRegistration.h"

#include "kez/cli/testing/CliLogCapture.h"
#include "zelkor_base/Serialization.h"
#include "zelkor_base/testing/ScopedWorkingDirectory.h"
#include "zelkor_base/testing/TemporaryFolder.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

struct EchoArgs
{
    int32_t value = 0;
    std::string name;
    static void Serialize(EchoArgs& self, SerializeData& data)
    {
        SerializeByPointer(self.value, "/value", data);
        SerializeByPointer(self.name, "/name", data);
    }
};

struct EchoResult
{
    int32_t doubled = 0;
    static void Serialize(EchoResult& self, SerializeData& data) { SerializeByPointer(self.doubled, "/doubled", data); }
};

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The process's standard error goes to `file` while this lives: what a command says there,
// where no log setting can silence it.
class StandardErrorInFile
{
public:
    explicit StandardErrorInFile(std::filesystem::path file) : mFile(std::move(file))
    {
        std::fflush(stderr);
        mSaved = dup(STDERR_FILENO);
        const int fd = open(mFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_GE(dup2(fd, STDERR_FILENO), 0);
        close(fd);
    }
    ~StandardErrorInFile()
    {
        std::fflush(stderr);
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
    }
    StandardErrorInFile(const StandardErrorInFile&) = delete;
    StandardErrorInFile& operator=(const StandardErrorInFile&) = delete;

    std::string Text() const { return ReadFile(mFile); }

private:
    std::filesystem::path mFile;
    int mSaved = -1;
};

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A tree with one typed command ("echo", JSON only), one without arguments ("ping", void)
// and one with CLI options ("set").
class CommandRegistrationTest : public testing::Test
{
protected:
    CommandRegistrationTest()
    {
        AddSubcommand<EchoArgs, EchoResult>(&mRoot, {"echo", "Echo", nullptr, [this](const EchoArgs& args) {
                                                         ++mRuns;
                                                         mLast = args;
                                                         return EchoResult{args.value * 2};
                                                     }});
        AddSubcommand<NoArgs, void>(&mRoot, {"ping", "Ping", nullptr, [this](const NoArgs&) { ++mRuns; }});
        AddSubcommand<EchoArgs, void>(
            &mRoot,
            {"set", "Set", [](CLI::App* group, EchoArgs* args) { group->add_option("--value", args->value, "value"); },
             [this](const EchoArgs& args) {
                 ++mRuns;
                 mLast = args;
             }});
    }

    void Parse(std::vector<std::string> args)
    {
        std::reverse(args.begin(), args.end());
        mRoot.parse(args);
    }
    // The exit code the parse gives (0 when it ran through).
    int Run(std::vector<std::string> args)
    {
        try
        {
            Parse(std::move(args));
            return 0;
        }
        catch (const CLI::Error& error)
        {
            return error.get_exit_code();
        }
    }

    CLI::App mRoot{"test"};
    TemporaryFolder mFolder{"kez-registration"};
    const std::filesystem::path mDir = mFolder.Path();
    int mRuns = 0;
    EchoArgs mLast;
};

TEST_F(CommandRegistrationTest, JsonArgumentsFromTextOrFileAndResultToFileWithoutLineEnd)
{
    Parse({"echo", "--json", "--args", R"({"value":21,"name":"a"})", "--out", (mDir / "r.json").string()});
    EXPECT_EQ(ReadFile(mDir / "r.json"), R"({"doubled":42})");

    std::ofstream(mDir / "args.json", std::ios::binary) << "\xEF\xBB\xBF"
                                                        << R"({"value":5,"name":"bom"})";
    Parse({"echo", "--json", "--args-path", (mDir / "args.json").string(), "--out", (mDir / "r.json").string()});
    EXPECT_EQ(ReadFile(mDir / "r.json"), R"({"doubled":10})");
    EXPECT_EQ(mLast.name, "bom");
}

TEST_F(CommandRegistrationTest, ResultWithoutOutIsOneLineOnCliResult)
{
    CliLogCapture log;
    Parse({"ping", "--json"});
    Parse({"echo", "--json", "--args", R"({"value":1,"name":""})", "--out", ""});
    log.Sync();
    EXPECT_TRUE(log.Contains("{}"));
    EXPECT_TRUE(log.Contains(R"({"doubled":2})"));
}

TEST_F(CommandRegistrationTest, ModeAndSourceFailuresAreRuntimeErrorsAndTheBodyDoesNotRun)
{
    CliLogCapture log;
    EXPECT_EQ(Run({"echo"}), 1);
    EXPECT_EQ(Run({"echo", "--args", "{}"}), 1);
    EXPECT_EQ(Run({"echo", "--json", "--args", ""}), 1);
    EXPECT_EQ(Run({"echo", "--json", "--args", "{}", "--args-path", "x"}),
              static_cast<int>(CLI::ExitCodes::ExcludesError));
    EXPECT_EQ(Run({"set", "--value", "3", "--json"}), static_cast<int>(CLI::ExitCodes::ExcludesError));
    EXPECT_EQ(mRuns, 0);
    log.Sync();
    EXPECT_EQ(log.Count("Error: No args specified"), 2u);
    EXPECT_TRUE(log.Contains("Either --args or --args-path must be specified"));
}

TEST_F(CommandRegistrationTest, CliModeRunsWithoutOutput)
{
    CliLogCapture log;
    EXPECT_EQ(Run({"ping"}), 0);
    EXPECT_EQ(Run({"set", "--value", "7"}), 0);
    EXPECT_EQ(mRuns, 2);
    EXPECT_EQ(mLast.value, 7);
    log.Sync();
    EXPECT_FALSE(log.Contains("{}"));
}

TEST_F(CommandRegistrationTest, UnreadableArgsPathNamesThePathAndTheReason)
{
    CliLogCapture log;
    const std::string missing = (mDir / "missing.json").string();
    EXPECT_EQ(Run({"echo", "--json", "--args-path", missing}), 1);
    EXPECT_EQ(Run({"echo", "--json", "--args-path", mDir.string()}), 1);
    EXPECT_EQ(mRuns, 0);
    log.Sync();
    EXPECT_TRUE(log.Contains("Cannot read --args-path '" + missing + "': No such file or directory"));
    EXPECT_TRUE(log.Contains("Cannot read --args-path '" + mDir.string() + "'"));
}

// Arguments that are no JSON document are outside input like any other bad arguments: one error
// line on `cli` in the parser's words, with where, and exit code 1; the body does not run.
TEST_F(CommandRegistrationTest, MalformedJsonSaysWhereAndMissingMembersSayWhich)
{
    CliLogCapture log;
    EXPECT_EQ(Run({"echo", "--json", "--args", R"({"value": 1,, })"}), 1);
    EXPECT_EQ(Run({"echo", "--json", "--args", R"({"value": 1})"}), 1);
    // Text behind a NUL byte, which only a file can hold, is text after the document.
    std::ofstream(mDir / "nul.json", std::ios::binary)
        << R"({"value":1,"name":"a"})" << std::string(1, '\0') << R"({"x":)";
    EXPECT_EQ(Run({"echo", "--json", "--args-path", (mDir / "nul.json").string()}), 1);
    // A stray byte of a signature before the document.
    EXPECT_EQ(Run({"echo", "--json", "--args", "\xEF{\"value\":1,\"name\":\"a\"}"}), 1);
    EXPECT_EQ(mRuns, 0);
    log.Sync();
    const std::vector<std::string> lines = log.LinesContaining("Invalid arguments");
    ASSERT_EQ(lines.size(), 4u);
    const char* const expected[] = {
        "Invalid arguments: json parse error: Missing a name for object member. (at offset 12)",
        "Invalid arguments at /name: json value is not present for IsRapidJsonType<std::string>",
        "Invalid arguments: json parse error: The document root must not be followed by other values (a NUL "
        "byte). (at offset 22)",
        "Invalid arguments: json parse error: Byte 0xEF before the document: only a whole UTF-8 signature (EF BB BF) "
        "may stand there. (at offset 0)",
    };
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("[cli] [error]"), std::string::npos) << lines[i];
    }
}

TEST_F(CommandRegistrationTest, ArgumentsThatDoNotReadAreOneLineNamingTheMember)
{
    CliLogCapture log;
    EXPECT_EQ(Run({"echo", "--json", "--args", R"({"value": 1})"}), 1);
    EXPECT_EQ(Run({"echo", "--json", "--args", R"({"value": "2", "name": "x"})"}), 1);
    EXPECT_EQ(mRuns, 0);
    log.Sync();
    EXPECT_EQ(log.Count("Invalid arguments at /name: json value is not present for IsRapidJsonType<std::string>: "
                        "expected a string (missing; accepted: a string)"),
              1u);
    EXPECT_EQ(log.Count(R"(Invalid arguments at /value: json value is not an IsRapidJsonType<int>. It's a String: )"
                        R"(expected an integer (found "2"; accepted: a whole number from -2147483648 to 2147483647))"),
              1u);
}

TEST_F(CommandRegistrationTest, UnwritableOutIsFoundBeforeTheBodyRuns)
{
    CliLogCapture log;
    const std::string out = (mDir / "no" / "such" / "dir.json").string();
    EXPECT_EQ(Run({"ping", "--json", "--out", out}), 1);
    EXPECT_EQ(Run({"echo", "--json", "--args", R"({"value":1,"name":"x"})", "--out", mDir.string()}), 1);
    EXPECT_EQ(mRuns, 0);
    log.Sync();
    EXPECT_TRUE(log.Contains("Cannot write --out '" + out + "': No such file or directory"));
    EXPECT_TRUE(log.Contains("Cannot write --out '" + mDir.string() + "'"));

    // A file of the kernel's own takes the result as an order: /proc/self/comm would rename
    // the process.
    if (std::filesystem::exists("/proc/self/comm"))
    {
        const std::string name = ReadFile("/proc/self/comm");
        EXPECT_EQ(Run({"echo", "--json", "--args", R"({"value":1,"name":"x"})", "--out", "/proc/self/comm"}), 1);
        EXPECT_EQ(ReadFile("/proc/self/comm"), name);
        log.Sync();
        EXPECT_TRUE(log.Contains("Cannot write --out '/proc/self/comm': it is a file of the kernel's proc file "
                                 "system, which acts on what is written instead of keeping it"));
        EXPECT_EQ(mRuns, 0);
    }

    // The look leaves no file behind when the command then fails.
    const auto fresh = mDir / "fresh.json";
    EXPECT_THROW(Parse({"echo", "--json", "--args", "{}", "--out", fresh.string()}), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

// "own" writes the file its argument names (and reports it as its own file): an --out that
// names that file, however spelled, would replace it.
struct OwnArgs
{
    std::string file;
    static void Serialize(OwnArgs& self, SerializeData& data) { SerializeByPointer(self.file, "/file", data); }
};

TEST_F(CommandRegistrationTest, AnOutThatNamesACommandsOwnFileIsRefusedBeforeItRuns)
{
    AddSubcommand<OwnArgs, EchoResult>(
        &mRoot, {"own", "Own", nullptr,
                 [this](const OwnArgs& args) {
                     ++mRuns;
                     std::ofstream(args.file) << "recording";
                     return EchoResult{1};
                 },
                 [](const OwnArgs& args) { return std::vector<std::filesystem::path>{args.file}; }});
    namespace fs = std::filesystem;
    const fs::path folder = mDir / "out";
    fs::create_directory(folder);
    const fs::path file = folder / "data.bin";
    fs::create_symlink(file, mDir / "link");                // a link to a file not there yet
    fs::create_directory_symlink(folder, mDir / "folder");  // a link to its folder
    ScopedWorkingDirectory working(mDir);
    struct Case
    {
        std::string own;  // as the arguments name it
        std::string out;
    };
    const Case cases[] = {
        {"out/data.bin", "out/data.bin"},
        {"out/data.bin", "out/../out/./data.bin"},
        {"out/data.bin", file.string()},
        {file.string(), "out//data.bin"},
        {"out/data.bin", "link"},
        {"out/data.bin", (mDir / "link").string()},
        {"folder/data.bin", "out/data.bin"},
        {"out/data.bin", "folder/../folder/data.bin"},
    };
    for (const bool existing : {false, true})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.out + (existing ? " (existing)" : ""));
            if (existing)
                std::ofstream(file) << "recorded before";
            CliLogCapture log;
            EXPECT_EQ(Run({"own", "--json", "--args", R"({"file":")" + c.own + R"("})", "--out", c.out}), 1);
            log.Sync();
            EXPECT_TRUE(log.Contains("Cannot write --out '" + c.out + "': it names '" + c.own +
                                     "', which the command writes; the result would replace it"));
            // Nothing made or changed, the link included.
            EXPECT_EQ(fs::exists(file), existing);
            EXPECT_EQ(ReadFile(file), existing ? "recorded before" : "");
            EXPECT_TRUE(fs::is_symlink(mDir / "link"));
        }
    EXPECT_EQ(mRuns, 0);

    // Another file of the folder is free; a hard link to the file is the file.
    Parse({"own", "--json", "--args", R"({"file":"out/data.bin"})", "--out", "out/result.json"});
    EXPECT_EQ(ReadFile(file), "recording");
    EXPECT_EQ(ReadFile(folder / "result.json"), R"({"doubled":1})");
    fs::create_hard_link(file, mDir / "hard");
    EXPECT_EQ(Run({"own", "--json", "--args", R"({"file":"out/data.bin"})", "--out", "hard"}), 1);
    EXPECT_EQ(mRuns, 1);
}

// The --args-path file is the user's settings: an --out that names it, however spelled, would
// replace them with the result.
TEST_F(CommandRegistrationTest, AnOutThatNamesTheArgumentsFileIsRefusedBeforeItRuns)
{
    namespace fs = std::filesystem;
    const std::string settings = R"({"value":3,"name":"s"})";
    std::ofstream(mDir / "args.json") << settings;
    fs::create_symlink("args.json", mDir / "link.json");
    fs::create_hard_link(mDir / "args.json", mDir / "hard.json");
    ScopedWorkingDirectory working(mDir);
    const struct
    {
        std::string argsPath;
        std::string out;
    } cases[] = {
        {"args.json", "args.json"}, {"args.json", "./args.json"}, {"args.json", (mDir / "args.json").string()},
        {"args.json", "link.json"}, {"link.json", "args.json"},   {"args.json", "hard.json"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.argsPath + " / " + c.out);
        CliLogCapture log;
        EXPECT_EQ(Run({"echo", "--json", "--args-path", c.argsPath, "--out", c.out}), 1);
        log.Sync();
        EXPECT_TRUE(log.Contains("Cannot write --out '" + c.out + "': it names the --args-path file '" + c.argsPath +
                                 "'; the result would replace the arguments"));
        EXPECT_EQ(ReadFile(mDir / "args.json"), settings);
    }
    EXPECT_EQ(mRuns, 0);
    // Another file beside it is free.
    Parse({"echo", "--json", "--args-path", "args.json", "--out", "r.json"});
    EXPECT_EQ(ReadFile(mDir / "r.json"), R"({"doubled":6})");
}

// A link that names no file yet leads the look at --out to make that file: the look takes it
// away again and leaves the link, through which the result is then written.
TEST_F(CommandRegistrationTest, TheLookAtAnOutLinkLeavesTheLinkAndMakesNothing)
{
    namespace fs = std::filesystem;
    const fs::path target = mDir / "target.json";
    const fs::path link = mDir / "link.json";
    fs::create_symlink(target, link);
    AddSubcommand<NoArgs, void>(&mRoot,
                                {"fail", "Fail", nullptr, [](const NoArgs&) { throw std::runtime_error("failed"); }});
    EXPECT_THROW(Parse({"fail", "--json", "--out", link.string()}), std::runtime_error);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(target));

    Parse({"echo", "--json", "--args", R"({"value":2,"name":"l"})", "--out", link.string()});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(target), R"({"doubled":4})");
}

// "mkdir" makes the folder its argument names and those above it, as an export does (unless
// told not to, as when it fails before), and reports them as the folders it makes.
struct FolderArgs
{
    std::string folder;
    bool make = true;
    static void Serialize(FolderArgs& self, SerializeData& data)
    {
        SerializeByPointer(self.folder, "/folder", data);
        SerializeByPointer(self.make, "/make", data);
    }
};

TEST_F(CommandRegistrationTest, AnOutInsideAFolderTheCommandMakesIsWrittenAndOneNamingItIsRefused)
{
    namespace fs = std::filesystem;
    AddSubcommand<FolderArgs, EchoResult>(
        &mRoot, {"mkdir", "Mkdir", nullptr,
                 [this](const FolderArgs& args) {
                     ++mRuns;
                     if (args.make)
                         fs::create_directories(args.folder);
                     return EchoResult{3};
                 },
                 nullptr,
                 [](const FolderArgs& args) {
                     return std::vector<fs::path>{args.folder, fs::path(args.folder).parent_path()};
                 }});
    AddSubcommand<FolderArgs, void>(
        &mRoot, {"fail", "Fail", nullptr, [](const FolderArgs&) { throw std::runtime_error("failed"); }, nullptr,
                 [](const FolderArgs& args) { return std::vector<fs::path>{args.folder}; }});
    ScopedWorkingDirectory working(mDir);
    const auto args = [](bool make) {
        return std::string(R"({"folder":"res/run1","make":)") + (make ? "true}" : "false}");
    };
    struct Accepted
    {
        std::string out;
        bool make;  // whether the command makes its folders
    };
    const Accepted accepted[] = {
        {"res/run1/result.json", true},
        {"res/result.json", true},
        {"res/../res/run1/result.json", true},
        {"res/run1/result.json", false},
    };
    int runs = 0;
    for (const Accepted& c : accepted)
    {
        SCOPED_TRACE(c.out + (c.make ? "" : ", folder not made by the command"));
        EXPECT_EQ(Run({"mkdir", "--json", "--args", args(c.make), "--out", c.out}), 0);
        EXPECT_EQ(mRuns, ++runs);
        EXPECT_EQ(ReadFile(c.out), R"({"doubled":3})");
        fs::remove_all("res");
    }

    // Naming one of the folders, or inside a missing folder the command does not make.
    struct Refused
    {
        std::string out;
        std::string error;
    };
    const Refused refused[] = {
        {"res", "Cannot write --out 'res': it names 'res', which the command writes"},
        {"res/run1", "Cannot write --out 'res/run1': it names 'res/run1', which the command writes"},
        {"./res/../res", "Cannot write --out './res/../res': it names 'res', which the command writes"},
        {"res/other/result.json", "Cannot write --out 'res/other/result.json': No such file or directory"},
        {"other/result.json", "Cannot write --out 'other/result.json': No such file or directory"},
    };
    for (const Refused& c : refused)
    {
        SCOPED_TRACE(c.out);
        CliLogCapture log;
        EXPECT_EQ(Run({"mkdir", "--json", "--args", args(true), "--out", c.out}), 1);
        log.Sync();
        EXPECT_TRUE(log.Contains(c.error));
        EXPECT_FALSE(fs::exists("res"));
    }
    EXPECT_EQ(mRuns, runs);

    // A command that fails leaves no folder made for the look.
    EXPECT_THROW(Parse({"fail", "--json", "--args", args(true), "--out", "res/run1/result.json"}), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(mDir));
}

// The file of the program's own output (`--out /dev/stdout > log.txt`, `>>`, /proc/self/fd/1)
// gets the result behind what was logged there, on a line of its own, and what is logged after
// it follows it on the next line; a regular file of its own is replaced.
TEST_F(CommandRegistrationTest, TheResultGoesBehindWhatTheProgramsOutputHoldsOnALineOfItsOwn)
{
    namespace fs = std::filesystem;
    const fs::path log = mDir / "log.txt";
    struct Case
    {
        int stream;
        std::string out;
        int mode;  // how the stream's file is opened: `>` or `>>`
    };
    const Case cases[] = {
        {STDOUT_FILENO, "/dev/stdout", O_TRUNC},     {STDOUT_FILENO, "/dev/stdout", O_APPEND},
        {STDOUT_FILENO, "/proc/self/fd/1", O_TRUNC}, {STDOUT_FILENO, log.string(), O_TRUNC},
        {STDERR_FILENO, "/dev/stderr", O_TRUNC},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.out + (c.mode == O_APPEND ? " (>>)" : ""));
        std::fflush(stdout);
        std::fflush(stderr);
        std::ofstream(log, std::ios::binary) << "";
        const int saved = dup(c.stream);
        const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | c.mode, 0644);
        ASSERT_GE(saved, 0);
        ASSERT_GE(file, 0);
        dup2(file, c.stream);
        close(file);
        const std::string before = "logged before\n";
        const std::string after = "logged after\n";
        EXPECT_EQ(write(c.stream, before.data(), before.size()), static_cast<ssize_t>(before.size()));
        const int code = Run({"echo", "--json", "--args", R"({"value":7,"name":"s"})", "--out", c.out});
        EXPECT_EQ(write(c.stream, after.data(), after.size()), static_cast<ssize_t>(after.size()));
        dup2(saved, c.stream);
        close(saved);
        EXPECT_EQ(code, 0);
        const std::string text = ReadFile(log);
        // Log lines still queued may come before the result, never over what was there.
        EXPECT_EQ(text.rfind(before, 0), 0u) << text;
        EXPECT_NE(text.find("\n"
                            R"({"doubled":14})"
                            "\n",
                            before.size() - 1),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find('\0'), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), after.size())), after) << text;
    }

    // A longer file than the result is replaced whole.
    std::ofstream(mDir / "r.json") << std::string(100, 'x');
    Parse({"echo", "--json", "--args", R"({"value":7,"name":"s"})", "--out", (mDir / "r.json").string()});
    EXPECT_EQ(ReadFile(mDir / "r.json"), R"({"doubled":14})");
}

// What the threads of a test share: changes are announced, and waited for by condition with a
// deadline that a working run never comes near.
struct Shared
{
    static constexpr std::chrono::seconds kDeadline{60};

    std::mutex mutex;
    std::condition_variable changed;
    bool bodyRan = false;
    bool commandDone = false;
    int exitCode = -1;
    bool readerDone = false;
    std::string read;

    void Change(const std::function<void(Shared&)>& change)
    {
        {
            std::lock_guard lock(mutex);
            change(*this);
        }
        changed.notify_all();
    }
    bool WaitFor(const std::function<bool(const Shared&)>& condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return condition(*this); });
    }
};

// Reads `descriptor` to its end, then closes it.
std::string ReadToEnd(int descriptor)
{
    std::string text;
    char buffer[256];
    for (;;)
    {
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count > 0)
            text.append(buffer, static_cast<size_t>(count));
        else if (count == 0 || errno != EINTR)
            break;
    }
    close(descriptor);
    return text;
}

// `--out /dev/stdout | cat`: the result reaches the pipe on a line of its own.
TEST_F(CommandRegistrationTest, TheResultThroughAPipeStandsOnALineOfItsOwn)
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::string text;
    // Reads until every write end is closed: the pipe's own and the standard output's.
    std::thread reader([&text, readEnd = ends[0]] { text = ReadToEnd(readEnd); });
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    const std::string after = "logged after\n";
    const int code = Run({"echo", "--json", "--args", R"({"value":8,"name":"p"})", "--out", "/dev/stdout"});
    const ssize_t written = write(STDOUT_FILENO, after.data(), after.size());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    reader.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(written, static_cast<ssize_t>(after.size()));
    const size_t result = text.find(R"({"doubled":16})"
                                    "\n");
    ASSERT_NE(result, std::string::npos) << text;
    EXPECT_TRUE(result == 0 || text[result - 1] == '\n') << text;
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), after.size())), after) << text;
}

// `mkfifo r; cat r & kez ... --out r`: the look before the command neither opens the named pipe
// (its reader would see the end and leave, and the result would wait for a reader for ever) nor
// waits for a reader; the result is written once, on a line of its own, when a reader is there.
TEST_F(CommandRegistrationTest, ANamedPipeGetsTheResultOnceAndNothingWaitsForEver)
{
    namespace fs = std::filesystem;
    const fs::path fifo = mDir / "result.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Shared* shared = nullptr;
    AddSubcommand<NoArgs, EchoResult>(&mRoot, {"signal", "Signal", nullptr, [&shared](const NoArgs&) {
                                                   shared->Change([](Shared& s) { s.bodyRan = true; });
                                                   return EchoResult{6};
                                               }});
    // As `cat` reads it: the open waits for a writer, the reading for the end.
    const auto startReader = [&fifo](Shared& state) {
        return std::thread([&fifo, &state] {
            const int descriptor = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            std::string text = descriptor >= 0 ? ReadToEnd(descriptor) : std::string();
            state.Change([&](Shared& s) {
                s.read = std::move(text);
                s.readerDone = true;
            });
        });
    };
    for (const bool readerFirst : {true, false})
    {
        SCOPED_TRACE(readerFirst ? "the reader waits before the command starts"
                                 : "the reader comes after the body ran");
        Shared state;
        shared = &state;
        CliLogCapture log;
        std::thread reader;
        if (readerFirst)
            reader = startReader(state);
        std::thread command([&] {
            const int code = Run({"signal", "--json", "--out", fifo.string()});
            state.Change([&](Shared& s) {
                s.exitCode = code;
                s.commandDone = true;
            });
        });
        if (!readerFirst)
        {
            // The body runs without a reader: the look did not wait for one. The result's open
            // does, and says so first.
            EXPECT_TRUE(state.WaitFor([](const Shared& s) { return s.bodyRan; }));
            EXPECT_TRUE(log.WaitFor("Waiting for a reader of the named pipe '" + fifo.string() + "'..."));
            reader = startReader(state);
        }
        const bool done = state.WaitFor([](const Shared& s) { return s.commandDone && s.readerDone; });
        EXPECT_TRUE(done) << "the command or the reader still waits";
        // Whatever waits is let go, so that a failure ends: a reader for a waiting open of the
        // result, a writer for a waiting reader.
        const int spareReader = done ? -1 : open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (!done)
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        command.join();
        reader.join();
        if (spareReader >= 0)
            close(spareReader);
        EXPECT_EQ(state.exitCode, 0);
        EXPECT_EQ(state.read, R"({"doubled":6})"
                              "\n");
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(CommandRegistrationTest, ArgsPathReadingIsCapped)
{
    CliLogCapture log;
    // An endless device file and a file one byte over the cap.
    EXPECT_EQ(Run({"echo", "--json", "--args-path", "/dev/zero"}), 1);
    const auto big = mDir / "big.json";
    {
        std::ofstream file(big, std::ios::binary);
        const std::string padding(Cli::Detail::kMaxArgumentsBytes - 23, ' ');
        file << R"({"value":3,"name":"b"})" << padding;
    }
    EXPECT_EQ(std::filesystem::file_size(big), Cli::Detail::kMaxArgumentsBytes - 1);
    Parse({"echo", "--json", "--args-path", big.string()});
    EXPECT_EQ(mLast.value, 3);
    std::ofstream(big, std::ios::binary | std::ios::app) << "  ";
    EXPECT_EQ(Run({"echo", "--json", "--args-path", big.string()}), 1);
    EXPECT_EQ(mRuns, 1);
    log.Sync();
    EXPECT_TRUE(log.Contains("Cannot read --args-path '/dev/zero': it holds more than the 16777216 bytes"));
    EXPECT_TRUE(log.Contains("Cannot read --args-path '" + big.string() + "': it holds more than"));
}

// `mkfifo args.fifo; kez ... --args-path args.fifo`: the open of a named pipe waits for a
// writer, which the command says first, once, on standard error, with the cli log off; the
// writer's text, to its end, is the arguments.
TEST_F(CommandRegistrationTest, AnArgsPathNamedPipeWithoutAWriterIsSaidToWaitForOne)
{
    const std::filesystem::path fifo = mDir / "args.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto level = Loggers::cli->level();
    Loggers::cli->set_level(spdlog::level::off);
    std::atomic<int> code = -1;
    const std::string out = (mDir / "r.json").string();
    const std::string waiting = "Waiting for a writer of the named pipe '" + fifo.string() + "'...\n";
    StandardErrorInFile errors(mDir / "stderr");
    std::thread command([&] { code = Run({"echo", "--json", "--args-path", fifo.string(), "--out", out}); });
    const bool said = WaitUntil([&] { return errors.Text().find(waiting) != std::string::npos; });
    EXPECT_TRUE(said) << "the command waits without a word";
    // `echo '{...}' > args.fifo`, once the command is at the pipe. Without a word from it, a
    // writer lets it go all the same, so that the test fails rather than hangs.
    int writer = -1;
    EXPECT_TRUE(WaitUntil([&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    const std::string text = R"({"value":4,"name":"w"})";
    EXPECT_EQ(write(writer, text.data(), 10), 10);
    EXPECT_EQ(write(writer, text.data() + 10, text.size() - 10), static_cast<ssize_t>(text.size() - 10));
    close(writer);
    command.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(mLast.value, 4);
    EXPECT_EQ(ReadFile(out), R"({"doubled":8})");
    Loggers::cli->set_level(level);
    EXPECT_EQ(CountOf(errors.Text(), "Waiting for a writer"), 1u) << errors.Text();
}

// Where the text is there to read, nothing waits and nothing is said: a named pipe its writer
// filled and left, a regular file.
TEST_F(CommandRegistrationTest, AnArgsPathWithItsTextThereIsReadWithoutAWord)
{
    const std::filesystem::path fifo = mDir / "args.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The test's own reader keeps the pipe, and the text in it, while no one else holds it.
    const int keeper = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keeper, 0);
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string text = R"({"value":5,"name":"f"})";
    ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(writer);
    std::ofstream(mDir / "args.json") << R"({"value":6,"name":"r"})";
    CliLogCapture log;
    StandardErrorInFile errors(mDir / "stderr");
    std::atomic<bool> done = false;
    int code = -1;
    std::thread command([&] {
        code = Run({"echo", "--json", "--args-path", fifo.string()});
        done = true;
    });
    // A command that waits for a writer all the same gets one, so that the test fails rather
    // than hangs.
    EXPECT_TRUE(WaitUntil([&] { return done.load(); })) << "the command waits for a writer";
    if (!done)
        close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    command.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(mLast.value, 5);
    Parse({"echo", "--json", "--args-path", (mDir / "args.json").string()});
    EXPECT_EQ(mLast.value, 6);
    close(keeper);
    log.Sync();
    EXPECT_FALSE(log.Contains("Waiting for a writer"));
    EXPECT_EQ(errors.Text().find("Waiting for a writer"), std::string::npos) << errors.Text();
}

// A path that holds a line break (or another control character) is echoed on one line, each
// such character written as a \u escape.
TEST_F(CommandRegistrationTest, PathsInErrorsStayOnOneLine)
{
    const ScopedWorkingDirectory here(mDir);
    std::ofstream("a\nb.json") << R"({"value":1,"name":"a"})";
    const struct
    {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"echo", "--json", "--args-path", "no\nsuch.json"},
         "Cannot read --args-path 'no\\u000asuch.json': No such file or directory"},
        {{"echo", "--json", "--args-path", "tab\t\r.json"}, "Cannot read --args-path 'tab\\u0009\\u000d.json'"},
        {{"echo", "--json", "--args", R"({"value":1,"name":"a"})", "--out", "no\ndir/r.json"},
         "Cannot write --out 'no\\u000adir/r.json'"},
        {{"echo", "--json", "--args-path", "a\nb.json", "--out", "./a\nb.json"},
         "Cannot write --out './a\\u000ab.json': it names the --args-path file 'a\\u000ab.json'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        CliLogCapture log;
        EXPECT_EQ(Run(c.args), 1);
        log.Sync();
        const std::vector<std::string> lines = log.LinesContaining("Cannot ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines.front().find(c.line), std::string::npos) << lines.front();
        const std::string_view line = lines.front();
        EXPECT_EQ(line.substr(0, line.size() - 1).find_first_of("\n\r\t"), std::string_view::npos) << line;
    }
    EXPECT_EQ(mRuns, 0);
}

TEST_F(CommandRegistrationTest, EveryParseStartsFromFreshValues)
{
    const auto out = mDir / "first.json";
    Parse({"echo", "--json", "--args", R"({"value":1,"name":"x"})", "--out", out.string()});
    EXPECT_EQ(ReadFile(out), R"({"doubled":2})");

    // The same command without --out prints instead of overwriting the old file.
    CliLogCapture log;
    Parse({"echo", "--json", "--args", R"({"value":5,"name":"x"})"});
    EXPECT_EQ(ReadFile(out), R"({"doubled":2})");
    log.Sync();
    EXPECT_TRUE(log.Contains(R"({"doubled":10})"));

    // Neither the old --args nor an old option value comes back.
    EXPECT_EQ(Run({"echo", "--json"}), 1);
    Parse({"set", "--value", "9"});
    EXPECT_EQ(mLast.value, 9);
    Parse({"set"});
    EXPECT_EQ(mLast.value, 0);
}

}  // namespace
}  // namespace Zelkor::Testing
