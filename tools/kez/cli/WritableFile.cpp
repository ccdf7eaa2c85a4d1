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

// Creates `place` as a file of its own and removes it again: 0, or the system's error (EEXIST when
// something of the name is there by now). O_EXCL and O_NOFOLLOW: a file another process made
// since the look is never the one removed, nor is a link followed. The file is made, looked at
// and removed by name in its folder held open, so that a folder renamed meanwhile does not move
// the removal elsewhere; it is removed only while the name still names the file made.
int CreateAndRemove(const fs::path& place)
{
    const std::string name = place.filename().native();
    // "out/", "out/.": no name of a file to make; the open says why.
    const bool named = !name.empty() && name != "." && name != "..";
    int folder = AT_FDCWD;
    if (named)
    {
        const fs::path parent = place.parent_path();
        folder = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return errno;
    }
    const char* const at = named ? name.c_str() : place.c_str();
    const int fd = ::openat(folder, at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0)
    {
        struct stat made = {};
        struct stat found = {};
        if (::fstat(fd, &made) == 0 && ::fstatat(folder, at, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            found.st_dev == made.st_dev && found.st_ino == made.st_ino)
            ::unlinkat(folder, at, 0);
        ::close(fd);
    }
    if (folder != AT_FDCWD)
        ::close(folder);
    return error;
}

}  // namespace

// Nothing of the name is there, or a link of the name names nothing: the file is created as the
// writer would create it (through a link, the file the link names), and removed again.
std::optional<FileRefusal> WhyNotCreatable(const fs::path& file, FileWriting writing)
{
    struct stat link = {};
    const bool throughLink = ::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    const int error = CreateAndRemove(throughLink ? ResolvedPath(file) : file);
    if (error == 0)
        return std::nullopt;
    // Made since the look: judged as what is there.
    struct stat status = {};
    if (error == EEXIST && ::stat(file.c_str(), &status) == 0)
        return ByKind(file, status, writing);
    if (!throughLink)
        return FileRefusal{true, Reason(error)};
    std::error_code ignored;
    return FileRefusal{false, fmt::format("it is a link to '{}', which cannot be created: {}",
                                          ShortenForMessage(fs::read_symlink(file, ignored).string()), Reason(error))};
}

std::optional<FileRefusal> WhyNotWritable(const fs::path& file, FileWriting writing)
{
    struct stat status = {};
    if (::stat(file.c_str(), &status) == 0)
        return ByKind(file, status, writing);
    if (errno != ENOENT)
        return Refused(errno);
    return WhyNotCreatable(file, writing);
}

}  // namespace Zelkor::Cli
