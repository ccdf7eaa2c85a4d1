#include "kez/cli/MadeFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

namespace Zelkor::Cli {

namespace fs = std::filesystem;

namespace {

void DropTrailingSlashes(std::string& text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
}

// Walked from the end as create_directories walks it: "." and ".." are passed over (the
// folders above them are made), and it stops at the first folder that is there. Outermost
// first.
std::vector<std::string> MissingTexts(const fs::path& folder)
{
    std::string rest = folder.native();
    DropTrailingSlashes(rest);
    std::vector<std::string> missing;
    while (!rest.empty() && rest != "/")
    {
        const size_t slash = rest.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(rest) : std::string_view(rest).substr(slash + 1);
        if (name != "." && name != ".." && !name.empty())
        {
            struct stat status = {};
            if (::stat(rest.c_str(), &status) == 0)
                break;
            missing.push_back(rest);
        }
        if (slash == std::string::npos)
            break;
        rest.erase(slash == 0 ? 1 : slash);
        DropTrailingSlashes(rest);
    }
    return {missing.rbegin(), missing.rend()};
}

}  // namespace

std::vector<fs::path> MissingFolders(const fs::path& folder)
{
    const std::vector<std::string> texts = MissingTexts(folder);
    return {texts.begin(), texts.end()};
}

std::string TooManyFolders(size_t count)
{
    return "its " + std::to_string(count) + " missing folders are more than the " + std::to_string(kMostMadeAtOnce) +
           " made for one path (" + std::make_error_code(std::errc::filename_too_long).message() + ")";
}

MadeFolders::MadeFolders(const fs::path& folder) : mFilesGoIn(folder)
{
    const std::vector<std::string> missing = MissingTexts(folder);
    mMissing = missing.size();
    if (missing.size() > kMostMadeAtOnce)
    {
        // create_directories refuses so many as a name too long: so does the look.
        mError = std::make_error_code(std::errc::filename_too_long);
        mFailed = missing.back();
        mTooMany = true;
        return;
    }
    if (missing.empty())
        return;
    const std::string& outermost = missing.front();
    const std::string below = folder.native().substr(std::min(outermost.size(), folder.native().size()));
    if (below.find("/../") != std::string::npos || below.ends_with("/.."))
    {
        // Where a folder goes depends on those above it.
        MakeAll(missing);
        mFilesGoIn = folder;
        return;
    }
    if (!Make(outermost))
        return;
    // An empty folder of those made, where no folder made has a file's name: the innermost's
    // name, in the outermost.
    const std::string& innermost = missing.back();
    mFilesGoIn = missing.size() == 1 ? outermost : outermost + innermost.substr(innermost.rfind('/'));
    std::set<std::string_view> names;
    for (size_t i = 1; i < missing.size(); ++i)
    {
        const std::string_view name = std::string_view(missing[i]).substr(missing[i].rfind('/') + 1);
        if (!names.insert(name).second)
            continue;
        if (!Make(outermost + "/" + std::string(name)))
        {
            mFailed = missing[i];
            return;
        }
    }
}

MadeFolders::MadeFolders(const std::vector<fs::path>& folders)
{
    std::vector<std::string> texts;
    texts.reserve(folders.size());
    for (const fs::path& folder : folders)
        texts.push_back(folder.native());
    mMissing = texts.size();
    if (texts.size() > kMostMadeAtOnce)
    {
        mError = std::make_error_code(std::errc::filename_too_long);
        mFailed = texts.back();
        mTooMany = true;
        return;
    }
    MakeAll(texts);
    if (!folders.empty())
        mFilesGoIn = folders.back();
}

void MadeFolders::MakeAll(const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders)
        if (!Make(folder))
            return;
}

bool MadeFolders::Make(const std::string& folder)
{
    if (::mkdir(folder.c_str(), 0777) == 0)
    {
        mMade.push_back(folder);
        return true;
    }
    const int error = errno;
    // There already, as a folder: made meanwhile, and not this object's.
    struct stat status = {};
    if (error == EEXIST && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    mError = std::error_code(error, std::generic_category());
    mFailed = folder;
    return false;
}

MadeFolders::~MadeFolders()
{
    for (auto folder = mMade.rbegin(); folder != mMade.rend(); ++folder)
        ::rmdir(folder->c_str());
}

}  // namespace Zelkor::Cli
