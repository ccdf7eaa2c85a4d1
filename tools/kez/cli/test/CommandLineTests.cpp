/*
 * Tests the splitting of a line into arguments as a shell does it, and the filling in of ${n}
 * placeholders. A table of lines with their expected arguments drives one parameterized test, and
 * lines that cannot be split must throw a CLI::ParseError with exit code 111.
 */
#include "kez/cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

using Args = std::vector<std::string>;

struct SplitCase
{
    const char* line;
    Args expected;
};

class SplitCommandLineTest : public testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitCommandLineTest, SplitsLikeAShell)
{
    EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().expected) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SplitCommandLineTest,
    testing::Values(SplitCase{"", {}}, SplitCase{"   \t ", {}},
                    SplitCase{"  capture  record-data\t--json  ", {"capture", "record-data", "--json"}},
                    SplitCase{R"(--out "my file.json")", {"--out", "my file.json"}},
                    SplitCase{R"(--out="a b" x)", {"--out=a b", "x"}},
                    SplitCase{R"(--args '{"a": 1}')", {"--args", R"({"a": 1})"}},
                    SplitCase{"`back tick`", {"back tick"}}, SplitCase{R"("say \"hi\"\t\\")", {"say \"hi\"\t\\"}},
                    SplitCase{R"('no \n escapes')", {R"(no \n escapes)"}},
                    SplitCase{R"("\u00e9\U0001F600")", {"\xC3\xA9\xF0\x9F\x98\x80"}},
                    SplitCase{R"(a "" b)", {"a", "", "b"}}, SplitCase{"c:/path:with:colons", {"c:/path:with:colons"}},
                    SplitCase{R"(x\y)", {R"(x\y)"}}));

TEST(SplitCommandLine, BadLinesAreInvalidValueErrors)
{
    for (const char* line : {R"(--out "bad \q escape")", R"("trailing \)", R"("\u12")", R"("open)", "'open"})
    {
        try
        {
            SplitCommandLine(line);
            ADD_FAILURE() << "no error for " << line;
        }
        catch (const CLI::ParseError& error)
        {
            EXPECT_EQ(error.get_exit_code(), 111) << line;
            EXPECT_NE(std::string(error.what()).find("in"), std::string::npos) << error.what();
        }
    }
}

TEST(ReplaceCommandArgs, ReplacesWholePlaceholdersHighestFirst)
{
    Args args{"${0}", "x${0}", "${1}", "${2}"};
    // Index 1 is filled in before index 0, so the "${0}" it brings in becomes "zero" too. "x${0}"
    // is not a whole placeholder and "${2}" has no value, so both stay.
    ReplaceCommandArgs(args, {"zero", "${0}"});
    EXPECT_EQ(args, (Args{"zero", "x${0}", "zero", "${2}"}));
}

}  // namespace
}  // namespace Zelkor::Testing
