#include "kez/cli/WritableFile.h"

#include "kez/cli/PathIdentity.h"
#include "zelkor_base/MessageText.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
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

// The file systems through which a program talks to the kernel: a write there is an order (to
// /proc/self/comm it renames the process), and nothing keeps it as a file. Their files open for
// writing and appending like any other, so only the file system tells them apart.
struct KernelFileSystem
{
    decltype(statfs::f_type) mType;
    std::string_view mName;
};
constexpr KernelFileSystem kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},      {SYSFS_MAGIC, "sysfs"},           {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},      {SECURITYFS_MAGIC, "securityfs"}, {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},        {CGROUP_SUPER_MAGIC, "cgroup"},   {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {BPF_FS_MAGIC, "bpf"},           {EFIVARFS_MAGIC, "efivarfs"},     {PSTOREFS_MAGIC, "pstore"},
    {BINFMTFS_MAGIC, "binfmt_misc"}, {0x62656570, "configfs"},  // not in every linux/magic.h
};

// The kernel's file system the file is on, if it is on one. A link is followed as an open
// follows it: /proc/self/fd/1 is the file the standard output writes to, wherever it is.
std::optional<std::string_view> KernelFileSystemOf(const fs::path& file)
{
    struct statfs system = {};
    if (::statfs(file.c_str(), &system) != 0)
        return std::nullopt;
    for (const KernelFileSystem& kernel : kKernelFileSystems)
        if (system.f_type == kernel.mType)
            return kernel.mName;
    return std::nullopt;
}

std::optional<FileRefusal> RegularFile(const fs::path& file)
{
    if (const std::optional<std::string_view> kernel = KernelFileSystemOf(file))
        return FileRefusal{false,
                           fmt::format("it is a file of the kernel's {} file system, which acts on what is written "
                                       "instead of keeping it",
                                       *kernel)};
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
    return FileRefusal{false,
                       fmt::format("it is a link to '{}', which cannot be created: {}",
                                   OneLineForMessage(ShortenForMessage(fs::read_symlink(file, ignored).string())),
                                   Reason(error))};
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
