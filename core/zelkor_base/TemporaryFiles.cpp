/*
 * Writes diagnostic files into one directory that the process makes once and then shares. Both
 * public functions go through Session(), whose first call creates the directory and keeps the
 * outcome, success or failure, for later calls. A write checks the name, then that the directory
 * was created, then opens, writes in a loop and closes.
 */
#include "zelkor_base/TemporaryFiles.h"

#include "zelkor_base/Logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Zelkor::Utilities {
namespace {

constexpr int kCreateAttempts = 8;

struct SessionDirectory
{
    std::filesystem::path path;
    // When false, path still names the last candidate tried, which may belong to someone else, so
    // nothing may be written there.
    bool created = false;
};

std::string RandomSuffix()
{
    std::random_device device;
    const std::uint64_t value = (std::uint64_t{device()} << 32) | device();
    return fmt::format("{:016x}", value);
}

// mkdir never reuses an existing entry, link or not, so success means the directory is ours.
SessionDirectory CreateSessionDirectory()
{
    const auto root = std::filesystem::temp_directory_path();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    SessionDirectory directory;
    int error = 0;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt)
    {
        directory.path = root / fmt::format("zelkor-{}-{}", micros, RandomSuffix());
        if (::mkdir(directory.path.c_str(), 0700) == 0)
        {
            directory.created = true;
            return directory;
        }
        error = errno;
        // Only a name clash is cured by a new random name; another error would most likely recur,
        // so the loop stops at once.
        if (error != EEXIST)
            break;
    }
    SPDLOG_LOGGER_CRITICAL(spdlog::default_logger_raw(), "Failed to create temp dir to write FPGA debug info: {} {}",
                           error, std::generic_category().message(error));
    return directory;
}

const SessionDirectory& Session()
{
    static const SessionDirectory directory = CreateSessionDirectory();
    return directory;
}

[[noreturn]] void ThrowSystemError(int error, const std::filesystem::path& path)
{
    throw std::system_error(error, std::generic_category(), "Failed to write temporary file " + path.string());
}

}  // namespace

std::filesystem::path GetSessionTemporaryDirectory() { return Session().path; }

std::filesystem::path WriteToTemporaryFile(std::string_view name, std::span<const std::uint8_t> bytes)
{
    // A slash would lead out of the session directory, and a NUL would cut the name short at
    // c_str().
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw std::invalid_argument("Temporary file name must be a plain file name: " + std::string(name));
    const SessionDirectory& session = Session();
    const auto path = session.path / std::string(name);
    if (!session.created)
        ThrowSystemError(ENOENT, path);

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        ThrowSystemError(errno, path);
    std::size_t written = 0;
    int error = 0;
    while (written < bytes.size())
    {
        // write may take fewer bytes than asked, so each round continues after those already
        // accepted.
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    // close can report a write error that surfaced late; an earlier error is kept because it came
    // first.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ThrowSystemError(error, path);
    return path;
}

}  // namespace Zelkor::Utilities
