// The folders a command would make, made ahead and taken away again: only those made, only
// while empty, and the first that cannot be made named with the system's reason.
#include "kez/cli/MadeFolders.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;
using Cli::MadeFolders;
using Cli::MissingFolders;

TEST(MadeFolders, MissingFoldersAreThoseCreateDirectoriesMakesOutermostFirst)
{
    TemporaryFolder folder{"kez-made-folders"};
    const fs::path dir = folder.Path();
    EXPECT_EQ(MissingFolders(dir / "a" / "b"), (std::vector<fs::path>{dir / "a", dir / "a" / "b"}));
    EXPECT_EQ(MissingFolders(dir), std::vector<fs::path>{});
    // "." and ".." are no folders of their own; a trailing separator changes nothing.
    EXPECT_EQ(MissingFolders(dir / "a" / "." / "b" / ""), (std::vector<fs::path>{dir / "a", dir / "a" / "." / "b"}));
    EXPECT_EQ(MissingFolders(dir / "a" / ".." / "b"), (std::vector<fs::path>{dir / "a", dir / "a" / ".." / "b"}));
}

std::string Deep(const fs::path& top, size_t depth)
{
    std::string path = top.string();
    for (size_t i = 0; i < depth; ++i)
        path += "/a";
    return path;
}

// create_directories makes at most kMostMadeAtOnce missing folders for one path; beyond, it makes
// none and says "File name too long". The look says the same at the same depth. Made on a memory
// file system where there is one: removing a thousand folders from some disks takes seconds.
TEST(MadeFolders, TooManyWhereCreateDirectoriesRefuses)
{
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm/kez-made-folders-XXXXXX"
                                                    : (fs::temp_directory_path() / "kez-made-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    const fs::path dir = base;
    for (const size_t depth : {Cli::kMostMadeAtOnce, Cli::kMostMadeAtOnce + 1})
    {
        SCOPED_TRACE(depth);
        const bool refused = depth > Cli::kMostMadeAtOnce;
        {
            const MadeFolders made{fs::path(Deep(dir, depth))};
            EXPECT_EQ(made.TooMany(), refused);
            EXPECT_EQ(made.Missing(), depth);
            EXPECT_EQ(made.Error() == std::errc::filename_too_long, refused);
        }
        EXPECT_TRUE(fs::is_empty(dir));
        std::error_code error;
        EXPECT_EQ(fs::create_directories(Deep(dir, depth), error), !refused);
        EXPECT_EQ(error == std::errc::filename_too_long, refused) << error.message();
        EXPECT_EQ(fs::exists(dir / "a"), !refused);
        fs::remove_all(dir / "a");
    }
    fs::remove_all(dir);
}

// However deep, the look makes the outermost missing folder and in it one of each name below:
// a thousand folders deep are two folders made and removed.
TEST(MadeFolders, TheLookMakesTheOutermostAndOneOfEachNameBelow)
{
    TemporaryFolder folder{"kez-made-folders"};
    const fs::path dir = folder.Path();
    {
        const MadeFolders made{fs::path(Deep(dir, 1000))};
        EXPECT_FALSE(made.Error());
        EXPECT_EQ(made.FilesGoIn(), dir / "a" / "a");
        EXPECT_TRUE(fs::is_empty(dir / "a" / "a"));
    }
    EXPECT_TRUE(fs::is_empty(dir));
    // The files are judged in an empty folder: not where a folder made has a file's name.
    {
        const MadeFolders made{dir / "out" / "analog.csv" / "run"};
        EXPECT_EQ(made.FilesGoIn(), dir / "out" / "run");
        EXPECT_TRUE(fs::is_directory(dir / "out" / "analog.csv"));
        EXPECT_TRUE(fs::is_empty(made.FilesGoIn()));
    }
    {
        const MadeFolders made{dir / "out"};
        EXPECT_EQ(made.FilesGoIn(), dir / "out");
    }
    EXPECT_TRUE(fs::is_empty(dir));
    // Below a "..", where a folder goes depends on those above it: made as the export makes them.
    {
        const MadeFolders made{dir / "x" / "y" / ".." / "z"};
        EXPECT_FALSE(made.Error());
        EXPECT_TRUE(fs::is_directory(dir / "x" / "z"));
        EXPECT_EQ(made.FilesGoIn(), dir / "x" / "y" / ".." / "z");
    }
    EXPECT_TRUE(fs::is_empty(dir));
    // Nothing missing: the files go in the folder itself.
    const MadeFolders none{dir};
    EXPECT_EQ(none.FilesGoIn(), dir);
    EXPECT_EQ(none.Missing(), 0u);
}

TEST(MadeFolders, WhatWasMadeIsTakenAwayUnlessKept)
{
    TemporaryFolder folder{"kez-made-folders"};
    const fs::path dir = folder.Path();
    fs::create_directory(dir / "there");
    {
        const MadeFolders made(MissingFolders(dir / "there" / "a" / "b"));
        EXPECT_EQ(made.FilesGoIn(), dir / "there" / "a" / "b");
        EXPECT_FALSE(made.Error());
        EXPECT_TRUE(made.Failed().empty());
        EXPECT_TRUE(fs::is_directory(dir / "there" / "a" / "b"));
    }
    EXPECT_FALSE(fs::exists(dir / "there" / "a"));
    EXPECT_TRUE(fs::is_directory(dir / "there"));

    // One given a file meanwhile stays, with the folders above it.
    {
        const MadeFolders made(MissingFolders(dir / "a" / "b"));
        std::ofstream(dir / "a" / "b" / "file") << "kept";
    }
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / "file"));

    {
        MadeFolders made(MissingFolders(dir / "c"));
        made.Keep();
    }
    EXPECT_TRUE(fs::is_directory(dir / "c"));
}

TEST(MadeFolders, TheFirstThatCannotBeMadeIsNamedAndNothingIsLeft)
{
    TemporaryFolder folder{"kez-made-folders"};
    const fs::path dir = folder.Path();
    std::ofstream(dir / "plain") << "a file";
    {
        const MadeFolders made({dir / "a", dir / "a" / "plain-below", dir / "plain" / "b", dir / "a" / "c"});
        EXPECT_EQ(made.Error(), std::errc::not_a_directory);
        EXPECT_EQ(made.Failed(), dir / "plain" / "b");
        EXPECT_FALSE(fs::exists(dir / "a" / "c"));
    }
    EXPECT_FALSE(fs::exists(dir / "a"));
}

}  // namespace
}  // namespace Zelkor::Testing
