// Where a path leads, as the system would open it: resolved through links, ".." and relative
// forms, also where the file is not there yet; and one path compared with many.
#include "kez/cli/PathIdentity.h"

#include "zelkor_base/testing/ScopedWorkingDirectory.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;
using Cli::PathPlace;
using Cli::ResolvedPath;

TEST(PathIdentity, APathResolvesWhereTheSystemOpensIt)
{
    TemporaryFolder folder{"kez-path-identity"};
    // The temporary folder itself may lie behind a link.
    const fs::path dir = fs::canonical(folder.Path());
    fs::create_directories(dir / "real" / "inner");
    std::ofstream(dir / "real" / "inner" / "file") << "x";
    fs::create_directory_symlink("real", dir / "relative-link");
    fs::create_directory_symlink(dir / "real" / "inner", dir / "absolute-link");
    fs::create_directory_symlink("../real", dir / "real" / "up-link");
    fs::create_symlink("relative-link/inner/file", dir / "file-link");
    fs::create_symlink("loop", dir / "loop");
    ScopedWorkingDirectory working(dir / "real");
    struct Case
    {
        fs::path path;
        fs::path resolved;
    };
    const Case cases[] = {
        {dir / "relative-link" / "inner" / "file", dir / "real" / "inner" / "file"},
        {dir / "absolute-link" / ".." / "inner" / "file", dir / "real" / "inner" / "file"},
        {dir / "real" / "up-link" / "up-link" / "inner", dir / "real" / "inner"},
        {dir / "file-link", dir / "real" / "inner" / "file"},
        {"inner/./file", dir / "real" / "inner" / "file"},
        {"../relative-link//inner/", dir / "real" / "inner"},
        // Not there yet: what follows the first missing name is taken as it is.
        {dir / "relative-link" / "new" / ".." / "inner" / "made", dir / "real" / "inner" / "made"},
        {"new/deeper", dir / "real" / "new" / "deeper"},
        {"/", "/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ResolvedPath(c.path), c.resolved);
        std::error_code error;
        if (fs::exists(c.path, error))
        {
            EXPECT_EQ(ResolvedPath(c.path), fs::canonical(c.path));
        }
    }
    // A loop of links is left as it is where the system gives up.
    EXPECT_EQ(ResolvedPath(dir / "loop"), dir / "loop");
}

TEST(PathIdentity, APlaceIsTheSameHoweverItIsSpelled)
{
    TemporaryFolder folder{"kez-path-identity"};
    const fs::path dir = folder.Path();
    fs::create_directory(dir / "out");
    fs::create_directory_symlink(dir / "out", dir / "link");
    std::ofstream(dir / "out" / "file") << "x";
    fs::create_hard_link(dir / "out" / "file", dir / "hard");
    const PathPlace place(dir / "out" / "file");
    EXPECT_TRUE(place == PathPlace(dir / "link" / ".." / "out" / "file"));
    EXPECT_TRUE(place == PathPlace(dir / "link" / "file"));
    EXPECT_TRUE(place == PathPlace(dir / "hard"));
    EXPECT_FALSE(place == PathPlace(dir / "out" / "other"));
    EXPECT_TRUE(PathPlace(dir / "link" / "new") == PathPlace(dir / "out" / "new"));
}

}  // namespace
}  // namespace Zelkor::Testing
