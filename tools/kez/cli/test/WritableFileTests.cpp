// The one judgement of whether a file can be written where a command will write it (its result
// and the files a recording exports): each kind at its edge, what is refused and what passes,
// and that the look disturbs nothing (a reader waiting at a named pipe, a file's content, the
// folder).
#include "kez/cli/WritableFile.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;
using Cli::FileRefusal;
using Cli::FileWriting;
using Cli::WhyNotCreatable;
using Cli::WhyNotWritable;

std::string WritableFileText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class WritableFileTest : public testing::Test
{
protected:
    // What the look says: "" when the file can be written, else the reason, with "creating: "
    // in front when the file could not be created.
    static std::string Judge(const fs::path& file, FileWriting writing)
    {
        const std::optional<FileRefusal> refusal = WhyNotWritable(file, writing);
        if (!refusal)
            return "";
        return (refusal->mCreating ? "creating: " : "") + refusal->mReason;
    }

    TemporaryFolder mFolder{"kez-writable"};
    const fs::path mDir = mFolder.Path();
};

TEST_F(WritableFileTest, EachKindIsJudgedAsTheWriterWouldFindIt)
{
    std::ofstream(mDir / "kept.csv") << "earlier";
    fs::create_directory(mDir / "folder.csv");
    ASSERT_EQ(::mkfifo((mDir / "pipe.csv").c_str(), 0600), 0);
    fs::create_symlink("/no/such/folder/x.csv", mDir / "dangling.csv");
    fs::create_symlink(mDir / "target.csv", mDir / "to-be-made.csv");
    fs::create_symlink("loop.csv", mDir / "loop.csv");
    fs::create_symlink("/dev/null", mDir / "null.csv");
    // A socket cannot be opened as a file.
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (mDir / "socket.csv").string();
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    struct Case
    {
        fs::path file;
        std::string onward;    // what a writer that only appends is told
        std::string goesBack;  // what a writer that goes back to what it wrote is told
    };
    const std::string pipe = "it is a named pipe, which cannot go back to what was written (Illegal seek)";
    const Case cases[] = {
        {mDir / "kept.csv", "", ""},
        {mDir / "new.csv", "", ""},
        {mDir / "folder.csv", "Is a directory", "Is a directory"},
        {mDir / "socket.csv", "No such device or address", "No such device or address"},
        // No reader: the look does not wait for one, and the writer's open will.
        {mDir / "pipe.csv", "", pipe},
        {mDir / "null.csv", "", ""},
        {mDir / "to-be-made.csv", "", ""},
        {mDir / "dangling.csv",
         "it is a link to '/no/such/folder/x.csv', which cannot be created: No such file or directory",
         "it is a link to '/no/such/folder/x.csv', which cannot be created: No such file or directory"},
        {mDir / "loop.csv", "Too many levels of symbolic links", "Too many levels of symbolic links"},
        {mDir / "missing" / "new.csv", "creating: No such file or directory", "creating: No such file or directory"},
        {mDir / "kept.csv" / "below.csv", "Not a directory", "Not a directory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Judge(c.file, FileWriting::Onward), c.onward);
        EXPECT_EQ(Judge(c.file, FileWriting::GoesBack), c.goesBack);
    }
    ::close(server);

    // Nothing made is left, nothing there changed: the links stay, the file keeps its content.
    EXPECT_EQ(WritableFileText(mDir / "kept.csv"), "earlier");
    EXPECT_FALSE(fs::exists(mDir / "new.csv"));
    EXPECT_FALSE(fs::exists(mDir / "target.csv"));
    EXPECT_TRUE(fs::is_symlink(mDir / "to-be-made.csv"));
    EXPECT_TRUE(fs::is_symlink(mDir / "dangling.csv"));
    EXPECT_TRUE(fs::is_fifo(mDir / "pipe.csv"));
}

// Another process makes the file between the look, which found nothing, and the creation: what
// it made is judged as found, and stays with what it holds; the link stays too.
TEST_F(WritableFileTest, AFileMadeByAnotherAfterTheLookIsNeverRemoved)
{
    fs::create_symlink("theirs.csv", mDir / "link.csv");
    fs::create_directory(mDir / "folder");
    fs::create_symlink(mDir / "folder" / "deep.csv", mDir / "absolute-link.csv");
    const struct
    {
        const char* name;  // what the look was asked about
        fs::path made;     // what the other process made after the look
    } cases[] = {
        {"plain.csv", mDir / "plain.csv"},
        {"link.csv", mDir / "theirs.csv"},
        {"absolute-link.csv", mDir / "folder" / "deep.csv"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ofstream(c.made) << "theirs";
        for (const FileWriting writing : {FileWriting::Onward, FileWriting::GoesBack})
            EXPECT_EQ(WhyNotCreatable(mDir / c.name, writing), std::nullopt);
        EXPECT_EQ(WritableFileText(c.made), "theirs");
    }
    EXPECT_TRUE(fs::is_symlink(mDir / "link.csv"));
    EXPECT_TRUE(fs::is_symlink(mDir / "absolute-link.csv"));
}

// A file of the kernel's own file systems takes a write as an order (/proc/self/comm renames the
// process) and keeps no result; it is refused before anything runs. A link there to a file of
// its own (`--out /dev/stdout > r.json`, through /proc/self/fd/1) is that file, and passes.
TEST_F(WritableFileTest, AFileOfTheKernelsOwnFileSystemsIsRefused)
{
    if (!fs::exists("/proc/self/comm"))
        GTEST_SKIP() << "no proc file system";
    std::ofstream(mDir / "r.json") << "kept";
    const int own = ::open((mDir / "r.json").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    struct Case
    {
        fs::path file;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"/proc/self/comm", "it is a file of the kernel's proc file system, which acts on what is written "
                            "instead of keeping it"},
        {"/proc/self/fd/" + std::to_string(own), ""},
    };
    // Any regular file of sysfs will do: the look writes nothing.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/kernel", error))
        if (entry.is_regular_file(error))
        {
            cases.push_back({entry.path(), "it is a file of the kernel's sysfs file system, which acts on what is "
                                           "written instead of keeping it"});
            break;
        }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        for (const FileWriting writing : {FileWriting::Onward, FileWriting::GoesBack})
            EXPECT_EQ(Judge(c.file, writing), c.reason);
    }
    ::close(own);
    EXPECT_EQ(WritableFileText(mDir / "r.json"), "kept");
}

// Rights the root user has whatever the bits; the system's own folders refuse root too.
TEST_F(WritableFileTest, WhatTheUserMayNotWriteIsRefusedWithTheSystemsReason)
{
    if (fs::is_directory("/proc/self/fd"))
    {
        const std::optional<FileRefusal> refusal = WhyNotWritable("/proc/self/kez.csv", FileWriting::Onward);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_TRUE(refusal->mCreating);
        EXPECT_FALSE(refusal->mReason.empty());
    }
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes whatever the permission bits say";
    std::ofstream(mDir / "read-only.csv") << "kept";
    fs::permissions(mDir / "read-only.csv", fs::perms::owner_read);
    ASSERT_EQ(::mkfifo((mDir / "read-only-pipe.csv").c_str(), 0400), 0);
    fs::create_directory(mDir / "read-only");
    fs::permissions(mDir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    for (const FileWriting writing : {FileWriting::Onward, FileWriting::GoesBack})
    {
        EXPECT_EQ(Judge(mDir / "read-only.csv", writing), "Permission denied");
        EXPECT_EQ(Judge(mDir / "read-only" / "new.csv", writing), "creating: Permission denied");
    }
    EXPECT_EQ(Judge(mDir / "read-only-pipe.csv", FileWriting::Onward), "Permission denied");
    EXPECT_EQ(WritableFileText(mDir / "read-only.csv"), "kept");
}

// `cat fifo > copy &` before the command: a reader is at the pipe. Were the look to open and
// close the write end, the reader would see the end and leave, and the writer would later wait
// for a reader for ever. The system shows a writer that came and went as a hang-up at the read
// end (POLLHUP).
TEST_F(WritableFileTest, AReaderAtANamedPipeSeesNoWriterComeAndGo)
{
    const fs::path pipe = mDir / "analog.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(WhyNotWritable(pipe, FileWriting::Onward), std::nullopt);
    pollfd looked = {reader, POLLIN, 0};
    ASSERT_EQ(::poll(&looked, 1, 0), 0) << "the reader saw a writer leave: " << looked.revents;
    // The writer that comes later gives it the whole text.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(::write(writer, "whole", 5), 5);
    ::close(writer);
    char buffer[16] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "whole");
    ::close(reader);
}

}  // namespace
}  // namespace Zelkor::Testing
