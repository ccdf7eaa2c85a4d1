/*
 * Tests the session temporary directory and the function that writes files into it. Most tests
 * reach the directory through Session, which also sets a flag telling the global test environment
 * to delete it after the last test. They check permissions, agreement between threads, replacement
 * of old content, and the exception type for each kind of refused name or failed open. The failure
 * to create the directory needs a process of its own, so it runs as a death test with a changed
 * TMPDIR.
 */
#include "zelkor_base/TemporaryFiles.h"

#include "zelkor_base/Utilities.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace Zelkor::Testing {
namespace {

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty vector and raises no error.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The session directory outlives the process by design; the tests remove theirs at the end.
class RemoveSessionDirectory : public ::testing::Environment
{
public:
    // Set by Session. TearDown asks for the path only when this is true, so a run that never used
    // the directory does not request it just to delete it.
    static inline bool used = false;
    void TearDown() override
    {
        if (used)
        {
            // The overload with an error code reports a failed removal through this variable
            // instead of throwing out of TearDown.
            std::error_code ignored;
            std::filesystem::remove_all(Utilities::GetSessionTemporaryDirectory(), ignored);
        }
    }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The
// initializer of this variable does the registration, before the tests run.
[[maybe_unused]] auto* const gRemoveSession = ::testing::AddGlobalTestEnvironment(new RemoveSessionDirectory);

std::filesystem::path Session()
{
    RemoveSessionDirectory::used = true;
    return Utilities::GetSessionTemporaryDirectory();
}

}  // namespace

TEST(TemporaryDirectory, IsPrivateUnpredictableAndTheSameForEveryThread)
{
    const auto path = Session();
    EXPECT_TRUE(std::filesystem::equivalent(path.parent_path(), std::filesystem::temp_directory_path()));
    EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("zelkor-[0-9]+-[0-9a-f]{16}"));
    // The struct keyword is required because stat is also the name of a function.
    struct stat info
    {
    };
    // Unlike stat, lstat describes a link itself, so a link to a directory would fail the S_ISDIR
    // check.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());

    // The vector has its final size before a thread starts, and each thread writes its own
    // element, so the slots need no lock and never move.
    std::vector<std::filesystem::path> seen(4);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = Utilities::GetSessionTemporaryDirectory(); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& other : seen)
        EXPECT_EQ(other, path);
}

TEST(TemporaryDirectory, WritesPrivateFilesAndTruncatesOldOnes)
{
    // Called for its side effect of marking the directory for removal.
    Session();
    const std::vector<std::uint8_t> first{1, 2, 3, 4, 5};
    const auto path = Utilities::WriteToTemporaryFile("fpga.bin", first);
    EXPECT_EQ(path, Session() / "fpga.bin");
    EXPECT_EQ(ReadFile(path), first);
    struct stat info
    {
    };
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // One byte replaces five: without truncation the file would read 9, 2, 3, 4, 5.
    const std::vector<std::uint8_t> second{9};
    Utilities::WriteToTemporaryFile("fpga.bin", second);
    EXPECT_EQ(ReadFile(path), second);
    Utilities::WriteToTemporaryFile("empty.bin", {});
    EXPECT_TRUE(ReadFile(Session() / "empty.bin").empty());
}

TEST(TemporaryDirectory, NeverWritesThroughALink)
{
    const auto outside =
        std::filesystem::path(::testing::TempDir()) / ("zelkor-link-target-" + std::to_string(getpid()));
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the link is tried.
        std::ofstream(outside) << "keep";
    }
    const auto link = Session() / "planted.bin";
    // The link must be in place before the write, which would otherwise simply create a new file
    // of that name.
    std::filesystem::create_symlink(outside, link);
    const std::vector<std::uint8_t> bytes{1, 2};
    EXPECT_THROW(Utilities::WriteToTemporaryFile("planted.bin", bytes), std::system_error);
    // Reading the target directly shows whether bytes went through the link before the exception.
    std::ifstream kept(outside);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
    // The target lies outside the session directory and is removed here; the link goes with the
    // directory.
    std::filesystem::remove(outside);
}

TEST(TemporaryDirectory, OnlyPlainFileNamesAreAccepted)
{
    const std::vector<std::uint8_t> bytes{1};
    // None of these names a file directly inside the directory. They are refused as invalid
    // arguments, distinct from the system_error of a failed open.
    for (const std::string_view name : {"", ".", "..", "../escape.bin", "sub/file.bin", "/etc/passwd"})
        EXPECT_THROW(Utilities::WriteToTemporaryFile(name, bytes), std::invalid_argument) << name;
}

TEST(TemporaryDirectory, AFailedWriteIsReported)
{
    // A directory of that name cannot be opened as a file.
    std::filesystem::create_directory(Session() / "occupied");
    const std::vector<std::uint8_t> bytes{1};
    EXPECT_THROW(Utilities::WriteToTemporaryFile("occupied", bytes), std::system_error);
}

// In a fresh process: a directory that cannot be made is logged, and writing into it is
// refused rather than answered with a path that does not exist.
TEST(TemporaryDirectoryDeathTest, ACreationFailureIsLoggedAndWritesAreRefused)
{
    // The statement runs in a child process, so the new TMPDIR does not reach the other tests.
    // _Exit skips destructors and exit handlers, which is why the log is flushed just before it.
    EXPECT_EXIT(
        {
            MirrorLogToStderr();
            Utilities::SetEnvironmentVar("TMPDIR", "/proc");  // no one may make directories there
            const std::vector<std::uint8_t> bytes{1};
            int code = 1;
            try
            {
                // If this returns normally, code stays 1 and the expected exit status of 0 is
                // missed.
                Utilities::WriteToTemporaryFile("fpga.bin", bytes);
            }
            catch (const std::system_error& e)
            {
                // Through the log, so that it follows the creation failure in the one queue.
                ZLOG_CRITICAL(Loggers::main, "refused: {}", e.what());
                code = 0;
            }
            FlushZelkorLog(true);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0),
        "Failed to create temp dir to write FPGA debug info: [0-9]+ (.|\n)*refused: Failed to write temporary file "
        "/proc/zelkor-");
}

}  // namespace Zelkor::Testing
