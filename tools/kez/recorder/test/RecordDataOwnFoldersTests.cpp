// The folders an export makes for its outputPath, which an --out may not name: the output
// folder and those above it that are missing, and the output folder alone where more are
// missing than the export makes for one path (it then makes none).
#include "kez/recorder/RecordDataCommand.h"

#include "kez/cli/MadeFolders.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> OwnFolders(const fs::path& outputPath)
{
    RecordDataOptions options;
    options.mOutputPath = outputPath;
    return Cli::RecordDataOwnFolders(options);
}

// `count` levels of "d" below `top`.
fs::path Deep(const fs::path& top, size_t count)
{
    std::string text = top.native();
    for (size_t i = 0; i < count; ++i)
        text += "/d";
    return text;
}

TEST(RecordDataOwnFolders, TheOutputFolderAndThoseAboveItThatAreMissing)
{
    TemporaryFolder folder;
    fs::create_directories(folder / "there" / "a");
    EXPECT_EQ(OwnFolders(folder / "there"), (std::vector<fs::path>{folder / "there"})) << "there already";
    EXPECT_EQ(OwnFolders(folder / "there" / "x" / "y"),
              (std::vector<fs::path>{folder / "there" / "x" / "y", folder / "there" / "x"}));
    // ".." is walked as the system walks it: "there/a/.." is there.
    EXPECT_EQ(OwnFolders(folder / "there" / "a" / ".." / "z"), (std::vector<fs::path>{folder / "there/a/../z"}));
    // Behind a trailing '/' the folder is named twice, as the export's walk finds it.
    EXPECT_EQ(OwnFolders(folder.Path().native() + "/there/x/"),
              (std::vector<fs::path>{folder.Path().native() + "/there/x/", folder / "there" / "x"}));
    EXPECT_EQ(OwnFolders("relative"), (std::vector<fs::path>{"relative"}));
    EXPECT_TRUE(OwnFolders("").empty());
}

// As many missing folders as the export makes for one path are its own; one more, and it makes
// none of them.
TEST(RecordDataOwnFolders, MoreMissingThanTheExportMakesAreNoneOfItsOwn)
{
    TemporaryFolder folder;
    const size_t most = Cli::kMostMadeAtOnce;
    const std::vector<fs::path> own = OwnFolders(Deep(folder.Path(), most));
    ASSERT_EQ(own.size(), most);
    EXPECT_EQ(own.front(), Deep(folder.Path(), most));
    EXPECT_EQ(own.back(), folder / "d");
    const fs::path tooMany = Deep(folder.Path(), most + 1);
    EXPECT_EQ(OwnFolders(tooMany), std::vector<fs::path>{tooMany});
    // With the outermost there, those below it are its own again.
    fs::create_directory(folder / "d");
    const std::vector<fs::path> below = OwnFolders(tooMany);
    ASSERT_EQ(below.size(), most);
    EXPECT_EQ(below.back(), folder / "d" / "d");
}

}  // namespace
}  // namespace Zelkor::Testing
