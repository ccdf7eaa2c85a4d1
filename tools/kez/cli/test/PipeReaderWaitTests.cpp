// The line that tells a wait for a pipe's reader: said for a named pipe without a reader only,
// and a reader that is there sees no writer come and go before the real one.
#include "kez/cli/PipeReaderWait.h"

#include "kez/cli/testing/CliLogCapture.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;
using Cli::PipeReaderWait;

TEST(PipeReaderWait, OnlyANamedPipeWithoutAReaderIsSaidToWait)
{
    const TemporaryFolder folder{"kez-reader-wait"};
    std::ofstream(folder / "file.csv") << "kept";
    ASSERT_EQ(::mkfifo((folder / "pipe.csv").c_str(), 0600), 0);
    const struct
    {
        fs::path file;
        bool said;
    } cases[] = {
        {folder / "file.csv", false},
        {folder / "missing.csv", false},
        {"/dev/null", false},
        {folder / "pipe.csv", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        CliLogCapture log;
        {
            const PipeReaderWait wait(c.file, Loggers::cli);
        }
        log.Sync();
        EXPECT_EQ(log.Count("Waiting for a reader of the named pipe '" + c.file.string() + "'..."), c.said ? 1u : 0u);
    }
}

// `cat pipe &` before the export: the look at whether a reader is there opens a write end, and
// holds it until the writer's own open is done. A reader that saw the writers go (POLLHUP) would
// leave, and the writer would then wait for ever.
TEST(PipeReaderWait, AReaderThereSeesNoWriterLeaveAndGetsTheWholeText)
{
    const TemporaryFolder folder{"kez-reader-wait"};
    const fs::path pipe = folder / "analog.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    CliLogCapture log;
    int writer = -1;
    {
        const PipeReaderWait wait(pipe, Loggers::cli);
        writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    }
    ASSERT_GE(writer, 0);
    pollfd looked = {reader, POLLIN, 0};
    EXPECT_EQ(::poll(&looked, 1, 0), 0) << "the reader saw a writer leave: " << looked.revents;
    ASSERT_EQ(::write(writer, "whole", 5), 5);
    ::close(writer);
    char buffer[16] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "whole");
    ::close(reader);
    log.Sync();
    EXPECT_FALSE(log.Contains("Waiting for a reader"));
}

}  // namespace
}  // namespace Zelkor::Testing
