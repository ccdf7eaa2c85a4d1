#include "kez/cli/CommandRegistration.h"
#include "kez/cli/CommandTree.h"

#include "kez/cli/testing/CliLogCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

// A "cli" node like the program's, with one command that counts its runs and one prompt.
class RunCmdTest : public testing::Test
{
protected:
    RunCmdTest()
    {
        mCli.ignore_case();
        mCli.require_subcommand(1);
        AddSubcommand<NoArgs, void>(&mCli, {"ping", "Ping", nullptr, [this](const NoArgs&) { ++mRuns; }});
        AddSubcommand<NoArgs, void>(
            &mCli, {"boom", "Boom", nullptr, [](const NoArgs&) { throw std::logic_error("boom failed"); }});
        mCli.add_subcommand("prompt", "")->callback([this] { RunPromptCommand(&mCli, mInput); });
    }

    // Runs a prompt session over `lines` and returns the retcode lines in order; the parser's
    // errors go to `errors` when it is given.
    std::vector<std::string> Session(const std::string& lines, std::vector<std::string>* errors = nullptr)
    {
        mInput.str(lines);
        mInput.clear();
        CliLogCapture log;
        RunPromptCommand(&mCli, mInput);
        log.Sync();
        if (errors != nullptr)
            *errors = log.LinesContaining("CLI Error: ");
        return log.LinesContaining("retcode=");
    }

    CLI::App mCli{"cli"};
    std::istringstream mInput;
    int mRuns = 0;
};

TEST_F(RunCmdTest, BlankAndCommentLinesAreSkipped)
{
    EXPECT_EQ(RunCmd(&mCli, "", {}), 0);
    EXPECT_EQ(RunCmd(&mCli, "   \t", {}), 0);
    EXPECT_EQ(RunCmd(&mCli, "  # ping", {}), 0);
    EXPECT_EQ(mRuns, 0);
}

TEST_F(RunCmdTest, CodesOfParseErrorsFailuresAndHelp)
{
    EXPECT_EQ(RunCmd(&mCli, "PING", {}), 0);
    EXPECT_EQ(mRuns, 1);
    EXPECT_EQ(RunCmd(&mCli, "--help", {}), 0);
    EXPECT_EQ(RunCmd(&mCli, "nosuch", {}), static_cast<int>(CLI::ExitCodes::RequiredError));
    EXPECT_EQ(RunCmd(&mCli, "ping --bogus", {}), static_cast<int>(CLI::ExitCodes::ExtrasError));
    EXPECT_EQ(RunCmd(&mCli, "boom", {}), 1);
    EXPECT_EQ(RunCmd(&mCli, R"(ping "\q")", {}), 111);
    EXPECT_EQ(RunCmd(&mCli, "${0}", {"ping"}), 0);
    EXPECT_EQ(mRuns, 2);
}

// A word where a command belongs is named, with the commands there; the parser's text comes
// first, and the code is the parser's.
TEST_F(RunCmdTest, AWordThatIsNoCommandIsNamed)
{
    CLI::App* group = mCli.add_subcommand("group", "");
    group->require_subcommand(1);
    group->add_subcommand("inner", "");
    const struct
    {
        const char* line;
        const char* error;  // null: the parser's text alone
    } cases[] = {
        {"nosuch", "CLI Error: A subcommand is required: 'nosuch' is not one of ping, boom, prompt, group"},
        {"nosuch --json", "CLI Error: A subcommand is required: 'nosuch' is not one of ping, boom, prompt, group"},
        {"group other", "CLI Error: A subcommand is required: 'other' is not one of inner"},
        // A command's own name behind "--" is an argument: the "--" is what is wrong.
        {"-- ping", "CLI Error: A subcommand is required: 'ping' comes after '--', which makes the words behind it "
                    "arguments, not commands"},
        {"-- PING --json", "CLI Error: A subcommand is required: 'PING' comes after '--'"},
        {"group -- inner", "CLI Error: A subcommand is required: 'inner' comes after '--'"},
        {"-- nosuch", "CLI Error: A subcommand is required: 'nosuch' is not one of ping, boom, prompt, group"},
        // Nothing given: nothing to name.
        {"group", nullptr},
    };
    for (const auto& c : cases)
    {
        CliLogCapture log;
        EXPECT_EQ(RunCmd(&mCli, c.line, {}), static_cast<int>(CLI::ExitCodes::RequiredError)) << c.line;
        log.Sync();
        const std::vector<std::string> lines = log.LinesContaining("CLI Error: ");
        ASSERT_EQ(lines.size(), 1u) << c.line;
        const std::string& line = lines.front();
        if (c.error != nullptr)
            EXPECT_NE(line.find(c.error), std::string::npos) << line;
        else
            EXPECT_TRUE(line.ends_with("CLI Error: A subcommand is required") ||
                        line.ends_with("CLI Error: A subcommand is required\n"))
                << line;
    }
    EXPECT_EQ(mRuns, 0);
}

TEST_F(RunCmdTest, PromptRunsLinesUntilExit)
{
    const auto codes = Session("ping\n\n# note\nquit\nping \"\\q\"\nboom\nexit\nping\n");
    ASSERT_EQ(codes.size(), 6u);
    EXPECT_NE(codes[0].find("retcode=0"), std::string::npos);
    EXPECT_NE(codes[3].find("retcode=106"), std::string::npos) << codes[3];  // "quit" is no command
    EXPECT_NE(codes[4].find("retcode=111"), std::string::npos) << codes[4];  // the prompt goes on
    EXPECT_NE(codes[5].find("retcode=1"), std::string::npos);
    EXPECT_EQ(mRuns, 1);  // nothing after "exit"
}

// "exit" is the line without the blanks and line ends around it, in any case, as command names
// are; a line that holds more than that is a command line like any other.
TEST_F(RunCmdTest, ExitIsTheLineWithoutItsBlanksInAnyCase)
{
    const struct
    {
        const char* name;
        std::string line;
        bool exits;
    } cases[] = {
        {"plain", "exit", true},
        {"blanks around", " exit ", true},
        {"tab before", "\texit", true},
        {"carriage returns", "exit\r\r", true},
        {"CR LF, tabs", "\t exit\t\r", true},
        {"vertical tab, form feed", "\vexit\f", true},
        {"capitals", "EXIT", true},
        {"mixed case, blanks", "  Exit \r", true},
        {"signature, blank", "\xEF\xBB\xBF exit", true},
        {"a word after it", "exit now", false},
        {"longer word", "exits", false},
        {"split", "ex it", false},
        {"quoted", "\"exit\"", false},
        {"comment", "# exit", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mRuns = 0;
        const std::vector<std::string> codes = Session(c.line + "\nping\n");
        EXPECT_EQ(codes.size(), c.exits ? 0u : 2u);
        EXPECT_EQ(mRuns, c.exits ? 0 : 1);
    }
}

// At the prompt a first word that is no command says how to leave; deeper down the word names
// a command of a group, and the commands there are what is said.
TEST_F(RunCmdTest, AtThePromptAWordThatIsNoCommandSaysHowToLeave)
{
    CLI::App* group = mCli.add_subcommand("group", "");
    group->require_subcommand(1);
    group->add_subcommand("inner", "");
    std::vector<std::string> errors;
    const auto codes = Session("quit\ngroup other\n", &errors);
    ASSERT_EQ(codes.size(), 2u);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("'quit' is not one of ping, boom, prompt, group; exit ends the prompt"), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[1].find("'other' is not one of inner"), std::string::npos) << errors[1];
    EXPECT_EQ(errors[1].find("exit ends the prompt"), std::string::npos) << errors[1];
    // A line run on its own is no prompt: nothing to leave.
    CliLogCapture log;
    EXPECT_EQ(RunCmd(&mCli, "quit", {}), static_cast<int>(CLI::ExitCodes::RequiredError));
    log.Sync();
    EXPECT_FALSE(log.Contains("exit ends the prompt"));
}

// `exit` with more on its line, in any of the spellings that end the prompt alone, is refused as
// a command's extra words are, saying what follows it and how to leave; the prompt goes on.
TEST_F(RunCmdTest, AtThePromptExitWithWordsAfterItSaysItTakesNone)
{
    const struct
    {
        std::string line;
        const char* follows;
    } cases[] = {
        {"exit now", "now"},
        {"  EXIT now please\r", "now"},
        {"\"exit\" now", "now"},
        {"Exit --json", "--json"},
        {"exit \"two\\nlines\"", "two\\u000alines"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        mRuns = 0;
        std::vector<std::string> errors;
        const std::vector<std::string> codes = Session(c.line + "\nping\n", &errors);
        ASSERT_EQ(codes.size(), 2u);
        EXPECT_NE(codes[0].find("retcode=" + std::to_string(static_cast<int>(CLI::ExitCodes::ExtrasError)) + " "),
                  std::string::npos)
            << codes[0];
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(std::string("CLI Error: exit takes no arguments ('") + c.follows +
                                 "' follows it); exit ends the prompt when it stands alone on its line"),
                  std::string::npos)
            << errors[0];
        EXPECT_EQ(mRuns, 1);  // the prompt went on
    }
    // A line run on its own is no prompt: `exit` is a word like any other there.
    CliLogCapture log;
    EXPECT_EQ(RunCmd(&mCli, "exit now", {}), static_cast<int>(CLI::ExitCodes::RequiredError));
    log.Sync();
    EXPECT_TRUE(log.Contains("'exit' is not one of ping, boom, prompt"));
}

// A script saved with CR LF line ends or with a UTF-8 signature in front (and scripts joined by
// `cat`, each with its signature) runs as it reads: neither is part of a line.
TEST_F(RunCmdTest, PromptLinesMayEndInCrLfAndStartWithAUtf8Signature)
{
    const struct
    {
        const char* name;
        std::string session;
        size_t lines;  // before "exit"
        int runs;
    } cases[] = {
        {"CR LF", "ping\r\n\r\n# note\r\nexit\r\nping\r\n", 3, 1},
        {"signature", "\xEF\xBB\xBFping\nexit\nping\n", 1, 1},
        {"signature, CR LF",
         "\xEF\xBB\xBFping\r\nping\r\n\xEF\xBB\xBFping\r\n\xEF\xBB\xBF"
         "exit\r\nping\r\n",
         3, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mRuns = 0;
        const std::vector<std::string> codes = Session(c.session);
        ASSERT_EQ(codes.size(), c.lines);
        for (const std::string& code : codes)
            EXPECT_NE(code.find("retcode=0 "), std::string::npos) << code;
        EXPECT_EQ(mRuns, c.runs);
    }
}

TEST_F(RunCmdTest, EndOfInputEndsThePrompt)
{
    EXPECT_EQ(Session("ping\nping").size(), 2u);
    EXPECT_EQ(mRuns, 2);
    EXPECT_TRUE(Session("").empty());
}

TEST_F(RunCmdTest, NestedPromptReturnsToTheOuterOne)
{
    const auto codes = Session("prompt\nping\nexit\nping\nexit\n");
    EXPECT_EQ(codes.size(), 3u);
    EXPECT_EQ(mRuns, 2);
}

void AddFirstGroup(CLI::App& cli) { cli.add_subcommand("first", ""); }
void AddSecondGroup(CLI::App& cli) { cli.add_subcommand("second", ""); }

TEST(BuildCommandTree, GroupsComeUnderCliInTheirOrderBeforeThePrompt)
{
    CLI::App root{"root"};
    std::istringstream input;
    BuildCommandTree(root, input, {AddFirstGroup, AddSecondGroup});
    CLI::App* cli = root.get_subcommand("CLI");  // "cli" matches in any case
    std::vector<std::string> names;
    for (const CLI::App* command : cli->get_subcommands({}))
        names.push_back(command->get_name());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "prompt"}));
    // The help says what the prompt does.
    EXPECT_NE(cli->get_subcommand("prompt")->get_description().find("command lines from standard input"),
              std::string::npos);
}

}  // namespace
}  // namespace Zelkor::Testing
