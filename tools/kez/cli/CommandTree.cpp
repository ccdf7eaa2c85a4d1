#include "kez/cli/CommandTree.h"

#include "kez/cli/CommandLine.h"
#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/MessageText.h"
#include "zelkor_base/TextUtilities.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/async.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

namespace Zelkor::Cli {
namespace {

// Logging is asynchronous: wait (briefly) until the logging worker has taken every queued
// record, then flush the sinks, so the prompt is on the screen before the read blocks.
void FlushLogsBeforeRead()
{
    FlushZelkorLog(false);
    if (auto pool = spdlog::thread_pool())
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (pool->queue_size() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    FlushZelkorLog(false);
}

constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";

// Said at the prompt after the commands where a line's first word is none of them.
constexpr std::string_view kHowToLeave = "exit ends the prompt";

// "exit" in any case, as every command name is read.
bool IsExit(std::string_view line)
{
    constexpr std::string_view kExit = "exit";
    return std::equal(line.begin(), line.end(), kExit.begin(), kExit.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
}

// The command the parse went deepest into, from `node`.
const CLI::App& DeepestSelected(const CLI::App& node)
{
    const CLI::App* deepest = &node;
    while (!deepest->get_subcommands().empty())
        deepest = deepest->get_subcommands().front();
    return *deepest;
}

}  // namespace

void ParseNamingUnknownCommands(const CLI::App& node, const std::vector<std::string>& given,
                                const std::function<void()>& parse, std::string_view leave)
{
    try
    {
        parse();
    }
    catch (const CLI::RequiredError& error)
    {
        if (std::string_view(error.what()) != CLI::RequiredError::Subcommand(1).what())
            throw;
        const std::vector<const CLI::App*> commands = DeepestSelected(node).get_subcommands({});
        // A command's own name behind "--" was taken as an argument (or, at the prompt, left
        // without the command the parser found for it): the "--" is what is wrong.
        const auto mark = std::find(given.begin(), given.end(), "--");
        if (mark != given.end() && mark + 1 != given.end() &&
            std::any_of(commands.begin(), commands.end(),
                        [&](const CLI::App* command) { return command->check_name(*(mark + 1)); }))
            throw CLI::RequiredError(
                OneLineForMessage(fmt::format("{}: '{}' comes after '--', which makes the words behind it arguments, "
                                              "not commands",
                                              error.what(), ShortenForMessage(*(mark + 1)))),
                CLI::ExitCodes::RequiredError);
        std::vector<std::string> words = node.remaining(true);
        // The parser keeps a "--" among the words where the command it ends takes no arguments;
        // it is no word given for a command.
        std::erase(words, "--");
        if (words.empty())
            throw;
        std::vector<std::string> names;
        for (const CLI::App* command : commands)
            names.push_back(command->get_name());
        // How to leave belongs where the word stands for the first command of a line, which is
        // where a user who wants out types one.
        const bool first = &DeepestSelected(node) == &node;
        // `exit now` at the prompt: the user wants out, and `exit` is no command but the whole
        // line; what is wrong is the rest of it, as with the extra words of any command.
        if (first && !leave.empty() && words.size() > 1 && IsExit(words.front()))
            throw CLI::ExtrasError(OneLineForMessage(fmt::format("exit takes no arguments ('{}' follows it); {} "
                                                                 "when it stands alone on its line",
                                                                 ShortenForMessage(words[1]), leave)),
                                   CLI::ExitCodes::ExtrasError);
        // One line, as the word may hold a line break.
        throw CLI::RequiredError(
            OneLineForMessage(fmt::format("{}: '{}' is not one of {}{}{}", error.what(),
                                          ShortenForMessage(words.front()), fmt::join(names, ", "),
                                          first && !leave.empty() ? "; " : "", first ? leave : std::string_view())),
            CLI::ExitCodes::RequiredError);
    }
}

void BuildCommandTree(CLI::App& root, std::istream& input, std::initializer_list<CommandGroupSetup> groups)
{
    CLI::App* cli = root.add_subcommand("cli", "Zelkor KEZ CLI commands");
    cli->ignore_case();
    cli->require_subcommand(1);
    for (const CommandGroupSetup setup : groups)
        setup(*cli);

    CLI::App* prompt = cli->add_subcommand(
        "prompt", "Run command lines from standard input, without the leading \"cli\"; exit or end of input ends it");
    prompt->callback([cli, &input]() { RunPromptCommand(cli, input); });

    root.require_subcommand(1);
}

int32_t RunCmd(CLI::App* node, const std::string& line, std::vector<std::string> extraArgs, std::string_view leave)
{
    const std::string trimmed = Utilities::Trim(line);
    if (trimmed.empty() || trimmed.front() == '#')
        return 0;
    ZLOG_INFO(Loggers::cli, "cmd={}", trimmed);

    int32_t code = 0;
    try
    {
        std::vector<std::string> args = SplitCommandLine(trimmed);
        if (!extraArgs.empty())
            ReplaceCommandArgs(args, extraArgs);
        const std::vector<std::string> given = args;
        std::reverse(args.begin(), args.end());
        ParseNamingUnknownCommands(
            *node, given, [&] { node->parse(args); }, leave);
    }
    catch (const CLI::Success&)
    {
        code = 0;
    }
    catch (const CLI::RuntimeError& error)
    {
        code = node->exit(error);
    }
    catch (const CLI::Error& error)
    {
        ZLOG_INFO(Loggers::cli, "CLI Error: {}", error.what());
        code = node->exit(error);
    }
    catch (const ZelkorException& error)
    {
        ZLOG_INFO(Loggers::cli, "Uncaught ZelkorException: {}", error.what());
        code = 1;
    }
    catch (const std::exception& error)
    {
        ZLOG_INFO(Loggers::cli, "Uncaught std::exception: {}", error.what());
        code = 1;
    }
    return code;
}

void RunPromptCommand(CLI::App* cli, std::istream& input)
{
    // A failure before this prompt is not its own; one of its own output shows again below.
    std::clearerr(stdout);
    for (;;)
    {
        ZLOG_INFO(Loggers::cli__result, "kez> ");
        FlushLogsBeforeRead();
        // The prompt and every result go to standard output. Once it takes no more writes (its
        // reader, `head -1`, has left), nobody sees what the lines do: none is run.
        if (std::ferror(stdout))
        {
            ZLOG_ERROR(Loggers::cli, "Cannot write to standard output: the prompt ends");
            std::fputs("Cannot write to standard output: the prompt ends\n", stderr);
            throw CLI::RuntimeError(1);
        }
        std::string read;
        // The end of the input (or a failed read) is "exit": nothing more can come.
        if (!std::getline(input, read))
            return;
        // An editor's UTF-8 signature at the start of a script (at the start of a line, where
        // scripts were joined by `cat`) is no part of a command, and neither are the blanks and
        // line ends around it (CR LF of a script saved on another system, a CR more, a tab).
        std::string_view text = read;
        if (text.starts_with(kUtf8Signature))
            text.remove_prefix(kUtf8Signature.size());
        const std::string line = Utilities::Trim(text);
        if (IsExit(line))
            return;
        const int32_t code = RunCmd(cli, line, {}, kHowToLeave);
        ZLOG_INFO(Loggers::cli__result, "retcode={} ", code);
        FlushZelkorLog(false);
    }
}

}  // namespace Zelkor::Cli
