// The folders a command would make, made ahead and taken away again: only those made, only
// while empty, and the first that cannot be made named with the system's reason.
#include "kez/cli/MadeFolders.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>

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
}

TEST(MadeFolders, WhatWasMadeIsTakenAwayUnlessKept)
{
    TemporaryFolder folder{"kez-made-folders"};
    const fs::path dir = folder.Path();
    fs::create_directory(dir / "there");
    {
        const MadeFolders made(MissingFolders(dir / "there" / "a" / "b"));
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
