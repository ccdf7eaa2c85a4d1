#include "kez/cli/MadeFolders.h"

namespace Zelkor::Cli {

namespace fs = std::filesystem;

std::vector<fs::path> MissingFolders(const fs::path& folder)
{
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path part = folder; part.has_relative_path() && !fs::exists(part, error); part = part.parent_path())
        missing.insert(missing.begin(), part);
    return missing;
}

MadeFolders::MadeFolders(const std::vector<fs::path>& folders)
{
    for (const fs::path& folder : folders)
    {
        if (fs::create_directory(folder, mError))
            mMade.push_back(folder);
        else if (mError)
        {
            mFailed = folder;
            break;
        }
    }
}

MadeFolders::~MadeFolders()
{
    std::error_code ignored;
    for (auto folder = mMade.rbegin(); folder != mMade.rend(); ++folder)
        fs::remove(*folder, ignored);
}

}  // namespace Zelkor::Cli
