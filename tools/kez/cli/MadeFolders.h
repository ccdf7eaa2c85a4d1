#pragma once
// The folders a command would make, made ahead to see that they can be, and taken away again
// unless kept. The one home for "make the folders the export would make": the look at --out
// (CommandRegistration) and at a recording's outputPath (RecordDataValidation) both use it, so
// that a folder that can never be made is refused before anything runs, with the system's
// reason, and a refused command leaves nothing behind.
//
//     MadeFolders made(MissingFolders("out/run1"));   // out/ and out/run1/ where missing
//     if (made.Error())
//         ... made.Failed() could not be made; made.Error().message() says why ...
//     // leaving the scope removes the folders it made, innermost first (unless made.Keep())

#include <filesystem>
#include <system_error>
#include <vector>

namespace Zelkor::Cli {

// `folder` and those above it that are missing, outermost first: the folders
// create_directories(folder) makes. One that cannot be looked at counts as missing (making it
// then gives the reason).
std::vector<std::filesystem::path> MissingFolders(const std::filesystem::path& folder);

class MadeFolders
{
public:
    // Makes them in order, up to the first that cannot be made. One that is there already (made
    // meanwhile by someone else) is not this object's to remove.
    explicit MadeFolders(const std::vector<std::filesystem::path>& folders);
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    // Removes the folders it made, innermost first, that are still empty.
    ~MadeFolders();

    // Set when one could not be made.
    const std::error_code& Error() const { return mError; }
    // The folder that could not be made; empty when all were.
    const std::filesystem::path& Failed() const { return mFailed; }
    // The folders made stay.
    void Keep() { mMade.clear(); }

private:
    std::vector<std::filesystem::path> mMade;
    std::error_code mError;
    std::filesystem::path mFailed;
};

}  // namespace Zelkor::Cli
