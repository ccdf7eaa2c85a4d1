#include "kez/cli/PathIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor::Cli {

namespace fs = std::filesystem;

namespace {

// As many links as Linux follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// A folder held open for looking only (O_PATH): each component is looked up in the one above
// it, so a walk costs one call per component, not one per component times the depth.
class HeldFolder
{
public:
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() { Close(); }

    bool Held() const { return mFd >= 0; }
    int Fd() const { return mFd; }
    // `name` in the folder held now (or the path itself when `at` is AT_FDCWD); nothing held
    // when it cannot be opened as a folder.
    void Open(int at, const char* name)
    {
        const int fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Close();
        mFd = fd;
    }
    void Close()
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

private:
    int mFd = -1;
};

// The components of a path still to walk, taken one at a time; a link's target goes in front of
// what remains. Nothing is split ahead: a deep path is walked for each of a thousand folders.
class Components
{
public:
    explicit Components(std::string path) { mPending.push_back({std::move(path), 0}); }
    void PutInFront(std::string path) { mPending.push_back({std::move(path), 0}); }
    // The next component into `part`; false when none is left.
    bool Next(std::string& part)
    {
        while (!mPending.empty())
        {
            Pending& top = mPending.back();
            const size_t begin = top.mText.find_first_not_of('/', top.mAt);
            if (begin == std::string::npos)
            {
                mPending.pop_back();
                continue;
            }
            const size_t end = std::min(top.mText.find('/', begin), top.mText.size());
            part.assign(top.mText, begin, end - begin);
            top.mAt = end;
            return true;
        }
        return false;
    }

private:
    struct Pending
    {
        std::string mText;
        size_t mAt;
    };
    std::vector<Pending> mPending;
};

std::string ReadLinkAt(int at, const char* name, bool& ok)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlinkat(at, name, target.data(), target.size());
    ok = size >= 0 && static_cast<size_t>(size) < target.size();
    target.resize(ok ? static_cast<size_t>(size) : 0);
    return target;
}

// ResolvedPath as text: a path object of a deep path is a parse of all its components, and a
// thousand of them are compared at once.
std::string ResolvedText(const std::string& path)
{
    if (path.empty())
        return path;
    std::string absolute;
    if (path.front() != '/')
    {
        std::string cwd(PATH_MAX, '\0');
        if (::getcwd(cwd.data(), cwd.size()) == nullptr)
            return fs::path(path).lexically_normal().native();
        cwd.resize(cwd.find('\0'));
        absolute = cwd + "/" + path;
    }
    else
        absolute = path;
    // The system opens no path this long, links or not.
    if (absolute.size() > PATH_MAX)
        return absolute;
    std::string resolved = "/";
    Components rest(std::move(absolute));
    // The folder `resolved` names while it is there; once a component is missing (or cannot be
    // looked at) what follows is taken as it is.
    HeldFolder folder;
    folder.Open(AT_FDCWD, "/");
    int links = 0;
    std::string part;
    while (rest.Next(part))
    {
        if (part == ".")
            continue;
        if (part == "..")
        {
            // What is resolved so far holds no link, so its parent is the one the system uses.
            resolved.erase(std::max<size_t>(resolved.rfind('/'), 1));
            folder.Open(AT_FDCWD, resolved.c_str());
            continue;
        }
        struct stat status = {};
        const bool there = folder.Held() && ::fstatat(folder.Fd(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && S_ISLNK(status.st_mode) && links < kMaxLinks)
        {
            bool read = false;
            const std::string target = ReadLinkAt(folder.Fd(), part.c_str(), read);
            if (read)
            {
                ++links;
                const bool fromTheTop = !target.empty() && target.front() == '/';
                rest.PutInFront(target);
                if (fromTheTop)
                {
                    resolved = "/";
                    folder.Open(AT_FDCWD, "/");
                }
                continue;
            }
        }
        if (there && S_ISDIR(status.st_mode))
            folder.Open(folder.Fd(), part.c_str());
        else
            folder.Close();
        if (resolved.size() > 1)
            resolved += '/';
        resolved += part;
    }
    return resolved;
}

}  // namespace

fs::path ResolvedPath(const fs::path& path) { return ResolvedText(path.native()); }

PathPlace::PathPlace(const fs::path& path) : mResolved(ResolvedText(path.native()))
{
    struct stat status = {};
    mExists = ::stat(path.c_str(), &status) == 0;
    mDevice = status.st_dev;
    mInode = status.st_ino;
}

bool PathPlace::operator==(const PathPlace& other) const
{
    return mResolved == other.mResolved ||
           (mExists && other.mExists && mDevice == other.mDevice && mInode == other.mInode);
}

bool SamePlace(const fs::path& a, const fs::path& b) { return PathPlace(a) == PathPlace(b); }

}  // namespace Zelkor::Cli
