#include "kez/cli/WritableFile.h"

#include "kez/cli/PathIdentity.h"
#include "zelkor_base/MessageText.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Zelkor::Cli {

namespace fs = std::filesystem;

namespace {

std::string Reason(int error) { return std::generic_category().message(error); }

FileRefusal Refused(int error) { return {false, Reason(error)}; }

// Rights asked, not an open: faccessat answers as an open for writing would (the mode bits,
// ACLs, a read-only mount where it bars the kind), for the effective user.
std::optional<FileRefusal> RightToWrite(const fs::path& file)
{
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
        return Refused(errno);
    return std::nullopt;
}

std::optional<FileRefusal> RegularFile(const fs::path& file)
{
    // Not truncated, nothing written: what it holds and its times stay. O_NONBLOCK in case it
    // has become a named pipe since its kind was looked at.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Refused(errno);
    ::close(fd);
    return std::nullopt;
}

std::optional<FileRefusal> ByKind(const fs::path& file, const struct stat& status, FileWriting writing)
{
    switch (status.st_mode & S_IFMT)
    {
    case S_IFREG: return RegularFile(file);
    case S_IFDIR: return Refused(EISDIR);
    case S_IFSOCK:
        // What an open of it says.
        return Refused(ENXIO);
    case S_IFIFO:
        if (writing == FileWriting::GoesBack)
            return FileRefusal{false, fmt::format("it is a named pipe, which cannot go back to what was written ({})",
                                                  Reason(ESPIPE))};
        return RightToWrite(file);
    default: return RightToWrite(file);
    }
}

// Nothing of the name is there, or a link of the name names nothing: the file is created as the
// writer would create it, and removed again.
std::optional<FileRefusal> Missing(const fs::path& file, FileWriting writing)
{
    struct stat link = {};
    const bool throughLink = ::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    // O_EXCL where there is no link: a file made meanwhile by someone else is never removed.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (throughLink ? 0 : O_EXCL), 0666);
    if (fd < 0)
    {
        const int error = errno;
        struct stat status = {};
        if (error == EEXIST && ::stat(file.c_str(), &status) == 0)
            return ByKind(file, status, writing);
        if (!throughLink)
            return FileRefusal{true, Reason(error)};
        std::error_code ignored;
        return FileRefusal{false,
                           fmt::format("it is a link to '{}', which cannot be created: {}",
                                       ShortenForMessage(fs::read_symlink(file, ignored).string()), Reason(error))};
    }
    struct stat made = {};
    const bool known = ::fstat(fd, &made) == 0;
    ::close(fd);
    if (!throughLink)
    {
        ::unlink(file.c_str());
        return std::nullopt;
    }
    // Through a link: the file it names, when it is the one this look made.
    const fs::path target = ResolvedPath(file);
    struct stat found = {};
    if (known && ::lstat(target.c_str(), &found) == 0 && found.st_dev == made.st_dev && found.st_ino == made.st_ino)
        ::unlink(target.c_str());
    return std::nullopt;
}

}  // namespace

std::optional<FileRefusal> WhyNotWritable(const fs::path& file, FileWriting writing)
{
    struct stat status = {};
    if (::stat(file.c_str(), &status) == 0)
        return ByKind(file, status, writing);
    if (errno != ENOENT)
        return Refused(errno);
    return Missing(file, writing);
}

}  // namespace Zelkor::Cli
