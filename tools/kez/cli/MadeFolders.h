#pragma once
// The folders a command would make, made ahead to see that they can be, and taken away again
// unless kept. The one home for "make the folders the export would make": the look at --out
// (CommandRegistration) and at a recording's outputPath (RecordDataValidation) both use it, so
// that a folder that can never be made is refused before anything runs, with the system's
// reason, and a refused command leaves nothing behind.
//
//     MadeFolders made(fs::path("out/run1"));   // what create_directories would make, for a look
//     if (made.Error())
//         ... made.Failed() could not be made; made.Error().message() says why ...
//     ... files of out/run1 are judged in made.FilesGoIn() ...
//     // leaving the scope removes the folders it made, innermost first
//
// The look at a folder makes few folders however deep it is: each made is removed again, and
// on some disks a removal is a synchronous write (a thousand folders took 3 s to remove, and a
// settings check looks twice). Paths are cut as text: a path object built for each folder
// above a deep one would cost the square of the depth in time and memory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace Zelkor::Cli {

// `folder` and those above it that are missing, outermost first: the folders
// create_directories(folder) makes ("." and ".." are no folders of their own: "a/./b" makes
// "a" and "a/./b"). One that cannot be looked at counts as missing (making it then gives the
// reason).
std::vector<std::filesystem::path> MissingFolders(const std::filesystem::path& folder);

// The most folders create_directories makes for one path: with more missing it makes none and
// fails with "File name too long", however short the path (a guard of the standard library's;
// a test holds the two together). An export makes its folder that way.
inline constexpr size_t kMostMadeAtOnce = 1000;
// What is said of `count` missing folders, more than kMostMadeAtOnce: "its 1001 missing folders
// are more than the 1000 made for one path (File name too long)".
std::string TooManyFolders(size_t count);

class MadeFolders
{
public:
    // For a look at what create_directories(folder) would make (MissingFolders): the outermost
    // missing folder, and in it one folder of each name that the folders below it have, side by
    // side; each is what the system would be asked to make there (a fresh folder of the same
    // file system, a name it may refuse). Below a ".." they are made one in the other, as the
    // export would make them. Stops at the first that cannot be made; none for an empty path.
    explicit MadeFolders(const std::filesystem::path& folder);
    // These, in order, up to the first that cannot be made. One that is there already (made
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
    // Set when there were more than kMostMadeAtOnce to make: none is made, Error() is "File
    // name too long" as create_directories says, and Failed() the innermost.
    bool TooMany() const { return mTooMany; }
    // How many there were to make.
    size_t Missing() const { return mMissing; }
    // Where the files of the folder are judged: the folder itself when nothing was missing, else
    // an empty folder of those made (the folder's own name in the outermost): a file made in the
    // folder would be made in a fresh folder of that file system.
    const std::filesystem::path& FilesGoIn() const { return mFilesGoIn; }
    // The folders made stay.
    void Keep() { mMade.clear(); }

private:
    void MakeAll(const std::vector<std::string>& folders);
    bool Make(const std::string& folder);

    std::vector<std::string> mMade;
    std::error_code mError;
    std::filesystem::path mFailed;
    bool mTooMany = false;
    size_t mMissing = 0;
    std::filesystem::path mFilesGoIn;
};

}  // namespace Zelkor::Cli
