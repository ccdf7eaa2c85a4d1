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
#include <chrono>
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

// The command the parse went deepest into, from `node`.
const CLI::App& DeepestSelected(const CLI::App& node)
{
    const CLI::App* deepest = &node;
    while (!deepest->get_subcommands().empty())
        deepest = deepest->get_subcommands().front();
    return *deepest;
}

}  // namespace

void ParseNamingUnknownCommands(const CLI::App& node, const std::function<void()>& parse)
{
    try
    {
        parse();
    }
    catch (const CLI::RequiredError& error)
    {
        const std::vector<std::string> words = node.remaining(true);
        if (words.empty() || std::string_view(error.what()) != CLI::RequiredError::Subcommand(1).what())
            throw;
        std::vector<std::string> names;
        for (const CLI::App* command : DeepestSelected(node).get_subcommands({}))
            names.push_back(command->get_name());
        // One line, as the word may hold a line break.
        throw CLI::RequiredError(
            OneLineForMessage(fmt::format("{}: '{}' is not one of {}", error.what(), ShortenForMessage(words.front()),
                                          fmt::join(names, ", "))),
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

int32_t RunCmd(CLI::App* node, const std::string& line, std::vector<std::string> extraArgs)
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
        std::reverse(args.begin(), args.end());
        ParseNamingUnknownCommands(*node, [&] { node->parse(args); });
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
    for (;;)
    {
        ZLOG_INFO(Loggers::cli__result, "kez> ");
        FlushLogsBeforeRead();
        std::string line;
        // The end of the input (or a failed read) is "exit": nothing more can come.
        if (!std::getline(input, line))
            return;
        if (line == "exit")
            return;
        const int32_t code = RunCmd(cli, line, {});
        ZLOG_INFO(Loggers::cli__result, "retcode={} ", code);
        FlushZelkorLog(false);
    }
}

}  // namespace Zelkor::Cli
