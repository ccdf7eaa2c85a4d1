#include "kez/cli/CommandRegistration.h"

#include "kez/cli/MadeFolders.h"
#include "kez/cli/PathIdentity.h"
#include "kez/cli/PipeReaderWait.h"
#include "kez/cli/WritableFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace Zelkor::Cli::Detail {

namespace fs = std::filesystem;

namespace {

// A path the user gave, as an error echoes it: shortened, and on one line whatever it holds.
std::string PathText(const std::string& path) { return OneLineForMessage(ShortenForMessage(path)); }

[[noreturn]] void FailWrite(const std::string& out, const std::string& why)
{
    ZLOG_ERROR(Loggers::cli, "Cannot write --out '{}': {}", PathText(out), why);
    throw CLI::RuntimeError(1);
}

[[noreturn]] void FailWrite(const std::string& out, int error, const char* otherwise)
{
    FailWrite(out, error != 0 ? std::string(std::strerror(error)) : std::string(otherwise));
}

// The folder of --out when it is missing and one the command makes (its missing folders are
// then made for the result as the command makes them); otherwise empty (a missing folder of
// another is the open's error).
fs::path FolderToMake(const std::string& out, const std::vector<fs::path>& ownFolders)
{
    const fs::path folder = fs::path(out).parent_path();
    std::error_code error;
    if (folder.empty() || fs::exists(folder, error))
        return {};
    // Resolved once: a deep outputPath has a thousand folders to compare it with.
    const PathPlace place(folder);
    if (std::none_of(ownFolders.begin(), ownFolders.end(),
                     [&](const fs::path& own) { return place == PathPlace(own); }))
        return {};
    return folder;
}

// The standard output or error when the open file is the one it writes to (`--out
// /dev/stdout > log.txt`), else -1.
int StandardStreamOf(const struct stat& file)
{
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO})
    {
        struct stat status = {};
        if (fstat(stream, &status) == 0 && status.st_dev == file.st_dev && status.st_ino == file.st_ino)
            return stream;
    }
    return -1;
}

bool WriteAll(int descriptor, const std::string& text)
{
    for (size_t written = 0; written < text.size();)
    {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

// Said on standard error, which the log settings do not silence (`*=off` would leave the user
// before a program that waits without a word), and in the log at debug only, so that a console
// showing both says it once.
void SayWaitingForAWriter(const std::string& path)
{
    const std::string line = fmt::format("Waiting for a writer of the named pipe '{}'...", PathText(path));
    ZLOG_DEBUG(Loggers::cli, "{}", line);
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The --args-path file opened for reading (-1 and errno when it cannot be). The open of a
// named pipe waits for a writer, and the reading then for the writer's text: instead the pipe
// is opened without waiting, and when nothing is there to read yet the command says what it
// waits for before it waits. A pipe of the program's own (`--args-path /dev/stdin` behind
// `|`, `<(...)`) has its writer: only its text is waited for, without a word.
int OpenForReading(const std::string& path)
{
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return descriptor;
    struct statfs system = {};
    const bool named = ::fstatfs(descriptor, &system) != 0 || system.f_type != PIPEFS_MAGIC;
    // Text to read, or a writer that came and went, ends the wait. A pipe opened while it had no
    // writer does not count that as gone until one came.
    pollfd ready = {descriptor, POLLIN, 0};
    const auto poll = [&ready](int timeoutMs) {
        int count = 0;
        while ((count = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR)
        {
        }
        return count;
    };
    if (poll(0) == 0)
    {
        if (named)
            SayWaitingForAWriter(path);
        poll(-1);
    }
    // From here reads wait for the writer's text and end when the last writer leaves.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

}  // namespace

void FailNoArgs()
{
    ZLOG_ERROR(Loggers::cli, "Error: No args specified");
    throw CLI::RuntimeError(1);
}

void FailArguments(const SerializeError& error)
{
    ZLOG_ERROR(Loggers::cli, "Invalid arguments at {}", error.Describe());
    throw CLI::RuntimeError(1);
}

void FailArguments(const JsonParseError& error)
{
    ZLOG_ERROR(Loggers::cli, "Invalid arguments: {}", error.what());
    throw CLI::RuntimeError(1);
}

std::string ReadArgumentsText(const JsonCommandArgs& json)
{
    if (json.args.empty() && json.argsPath.empty())
    {
        ZLOG_ERROR(Loggers::cli, "Either --args or --args-path must be specified");
        throw CLI::RuntimeError(1);
    }
    if (!json.args.empty())
        return json.args;

    const auto fail = [&json](int error) {
        ZLOG_ERROR(Loggers::cli, "Cannot read --args-path '{}': {}", PathText(json.argsPath),
                   error != 0 ? std::strerror(error) : "read failed");
        throw CLI::RuntimeError(1);
    };
    const int descriptor = OpenForReading(json.argsPath);
    if (descriptor < 0)
        fail(errno);
    std::string text;
    // One byte more than allowed tells an over-long file (or an endless one) apart.
    std::vector<char> buffer(64 * 1024);
    int error = 0;
    while (text.size() <= kMaxArgumentsBytes)
    {
        const ssize_t count =
            ::read(descriptor, buffer.data(), std::min(buffer.size(), kMaxArgumentsBytes + 1 - text.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            error = errno;
        if (count <= 0)
            break;
        text.append(buffer.data(), static_cast<size_t>(count));
    }
    ::close(descriptor);
    if (error != 0)
        fail(error);
    if (text.size() > kMaxArgumentsBytes)
    {
        ZLOG_ERROR(Loggers::cli,
                   "Cannot read --args-path '{}': it holds more than the {} bytes an arguments file may hold",
                   PathText(json.argsPath), kMaxArgumentsBytes);
        throw CLI::RuntimeError(1);
    }
    return text;
}

void CheckResultWritable(const std::string& out, const std::vector<std::filesystem::path>& ownFolders)
{
    if (out.empty())
        return;
    // The folders the command will make, made for the look and removed again.
    const fs::path folder = FolderToMake(out, ownFolders);
    const MadeFolders made(folder);
    if (made.TooMany())
        FailWrite(out, TooManyFolders(made.Missing()));
    if (made.Error())
        FailWrite(out, made.Error().value(), "cannot make its folder");
    // Judged as every file a command writes is judged: a named pipe is not opened for the look
    // (its reader would see the end and leave), an existing file keeps what it holds, a file
    // made only for the look is removed again. The result is written straight through.
    const fs::path name = fs::path(out).filename();
    const fs::path judged = folder.empty() || name.empty() ? fs::path(out) : made.FilesGoIn() / name;
    if (const std::optional<FileRefusal> refusal = WhyNotWritable(judged, FileWriting::Onward))
        FailWrite(out, refusal->mReason);
}

void CheckResultApart(const std::string& out, const std::vector<std::filesystem::path>& ownFiles)
{
    if (out.empty())
        return;
    const PathPlace place(out);
    for (const std::filesystem::path& own : ownFiles)
        if (place == PathPlace(own))
        {
            ZLOG_ERROR(Loggers::cli,
                       "Cannot write --out '{}': it names '{}', which the command writes; the result would replace it",
                       PathText(out), PathText(own.string()));
            throw CLI::RuntimeError(1);
        }
}

void CheckResultApartFromArguments(const std::string& out, const std::string& argsPath)
{
    if (out.empty() || argsPath.empty())
        return;
    // Only a regular file is replaced by the result: `--args-path /dev/stdin --out /dev/stdout`
    // on one terminal reads and writes the same device, and loses nothing.
    struct stat status = {};
    if (::stat(argsPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !SamePlace(out, argsPath))
        return;
    ZLOG_ERROR(Loggers::cli,
               "Cannot write --out '{}': it names the --args-path file '{}'; the result would replace the arguments",
               PathText(out), PathText(argsPath));
    throw CLI::RuntimeError(1);
}

void WriteResultText(const std::string& text, const std::string& out,
                     const std::vector<std::filesystem::path>& ownFolders)
{
    if (out.empty())
    {
        ZLOG_INFO(Loggers::cli__result, "{}", text);
        return;
    }
    // Where the command did not make them (it failed before its files), made as the command
    // makes them; an error shows at the open.
    if (const fs::path folder = FolderToMake(out, ownFolders); !folder.empty())
    {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
    }
    // Not truncated at the open: only a regular file is replaced. A terminal or a device has
    // nothing to replace, and truncating the file the program's output goes to would leave its
    // log as a run of NUL bytes in front of the result.
    int descriptor = -1;
    {
        PipeReaderWait wait(out, Loggers::cli);
        descriptor = wait.TakeWriter();
        if (descriptor < 0)
            descriptor = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
    if (descriptor < 0)
        FailWrite(out, errno, "open failed");
    struct stat status = {};
    int target = descriptor;
    bool ready = fstat(descriptor, &status) == 0;
    if (const int stream = ready ? StandardStreamOf(status) : -1; stream >= 0)
    {
        // Behind the log lines written so far, at the stream's own position.
        FlushZelkorLog(true);
        std::fflush(stream == STDOUT_FILENO ? stdout : stderr);
        target = stream;
    }
    else if (ready && S_ISREG(status.st_mode))
        ready = ::ftruncate(descriptor, 0) == 0;
    // A regular file of its own holds the result alone, as it was written (no line end). Shared
    // with other output (the program's own log, a terminal, a pipe, a named pipe, a device) it
    // stands on a line of its own, so that what follows starts a line of its own too.
    const bool ownLine = target != descriptor || !S_ISREG(status.st_mode);
    const bool written = ready && WriteAll(target, ownLine ? text + '\n' : text);
    const int error = errno;
    const bool closed = ::close(descriptor) == 0;
    if (!written || !closed)
        FailWrite(out, written ? errno : error, "write failed");
}

}  // namespace Zelkor::Cli::Detail
