#pragma once
// A command body as a sub-command whose arguments come from command-line options ("cli"
// group, CLI mode) or from JSON ("json" group, JSON mode), with its result written as
// compact JSON.
//
//     AddSubcommand<NoArgs, KezAfeMetadata>(fx3, {"read-afe-board-meta", "Read AFE board metadata",
//                                                  nullptr, [](const NoArgs&) { return ...; }});
//
//     fx3 read-afe-board-meta                        CLI mode: runs, prints nothing
//     fx3 read-afe-board-meta --json                 prints the result JSON on cli.result
//     fx3 read-afe-board-meta --json --out r.json    writes it into r.json (no line end)
//     ... --out /dev/stdout > log.txt                 after the log lines, on a line of its own
//     capture record-data --json --args-path a.json  reads the arguments from a file
//
// Every line starts from fresh values: the argument object and the JSON option values are
// reset when the parser selects the sub-command, so nothing carries over between the
// lines of the interactive prompt. Failures of this layer are logged on `cli` and thrown as
// CLI::RuntimeError (exit code 1): no arguments, no JSON source, an --args-path that cannot
// be read (its path and the reason) or is over 16 MiB, an --out that cannot be written
// (found before the command runs), an --out that names one of the files or folders the
// command writes besides its result (SubcommandDesc::ownFiles, ownFolders) or the --args-path
// file (the result would replace the arguments it was made from), or arguments that
// do not read (one line: "Invalid arguments at <JSON pointer>: <the serialization text> (found
// <value>; accepted: <what>)"). An --out inside a folder the command makes is accepted, and the
// folder is made for the result where the command did not make it. A result is written over a
// regular file, without a line end; a terminal, a pipe, a named pipe or a device is written to
// as it is, and the file of the program's own standard output or error gets the result after
// what was logged there; in these the result ends with a line end. A named pipe is opened once,
// for the result: its reader gets the result and then the end (the look before the command
// only asks whether it may be written); while it has no reader, the log says that the result
// waits for one. An --args-path that is a named pipe with nothing to read yet is said to wait
// for a writer ("Waiting for a writer of the named pipe 'args.fifo'...") before the wait, once,
// on standard error, whatever the log settings (in the log only at debug). A
// path echoed in an error or in these lines is shortened and kept on one line (a control
// character in it written as a \u escape).
// The serialization text is the framework's own, followed by the same in plain words where it
// has them: "Invalid arguments at /enabledChannels/0/port: json value is not an
// IsRapidJsonType<int>. It's a String: expected an integer (found "0"; accepted: ...)".
// Arguments that are no JSON document fail the same way: "Invalid arguments: json parse error:
// <reason> (at offset <n>)", an error on `cli`, exit code 1.

#include "zelkor_base/JsonText.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/MessageText.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Zelkor::Cli {

struct NoArgs
{
};

struct JsonCommandArgs
{
    std::string args;
    std::string argsPath;
    std::string out;
};

template <class Args, class Result>
struct SubcommandDesc
{
    using CliOptions = void (*)(CLI::App* group, Args* args);
    using Callback = std::function<Result(const Args&)>;
    // The files and folders the command writes for these arguments besides its result.
    using OwnFiles = std::vector<std::filesystem::path> (*)(const Args& args);

    std::string name;
    std::string description;
    CliOptions cliOptions = nullptr;
    Callback callback;
    // Null when the command writes nothing else. An --out that names one of them, however
    // spelled, is refused before the command runs: the result would replace it.
    OwnFiles ownFiles = nullptr;
    // The folders the command makes where they are missing, for these arguments; null when it
    // makes none. An --out that names one is refused like an own file; one inside one is
    // accepted before the folder is there.
    OwnFiles ownFolders = nullptr;
};

namespace Detail {

// The most an --args-path file may hold: settings are a few kilobytes, and a device file
// such as /dev/zero never ends.
inline constexpr size_t kMaxArgumentsBytes = 16u << 20;

// The JSON text of "--args", else the whole file of "--args-path"; CLI::RuntimeError when
// neither is given, the file cannot be read or holds more than kMaxArgumentsBytes. A named
// pipe is read until its last writer leaves; the log says first when it waits for a writer.
std::string ReadArgumentsText(const JsonCommandArgs& json);
// CLI::RuntimeError when the --out file could not be written, so that a command does not run
// only to lose its result: judged by WhyNotWritable (WritableFile.h), the rule for every file a
// command writes. An existing file is left as it is, and one made only for this look is removed
// again (through a link, the file the link names); a named pipe or a device is not opened. A
// missing folder of --out that is one of `ownFolders` is made for the look and removed again
// (MadeFolders.h).
void CheckResultWritable(const std::string& out, const std::vector<std::filesystem::path>& ownFolders = {});
// CLI::RuntimeError, naming both, when the --out file is one of `ownFiles` (compared as the
// system resolves them: "..", links, relative or absolute); nothing is looked at when --out is
// empty.
void CheckResultApart(const std::string& out, const std::vector<std::filesystem::path>& ownFiles);
// CLI::RuntimeError, naming both, when the --out file is the regular file that --args-path
// names (compared as CheckResultApart compares); nothing is looked at when either is empty.
void CheckResultApartFromArguments(const std::string& out, const std::string& argsPath);
// Writes `text` to the --out file or logs it on cli.result. A regular file is replaced and
// holds the text alone (no line end); anything else (a terminal, a pipe, a named pipe, a
// device) is not truncated, and the file of the program's standard output or error is written
// through that stream, after what it holds: in these the text is followed by a line end. A
// named pipe's open waits for its reader, and says so first (PipeReaderWait.h). A missing
// folder of --out that is one of `ownFolders` is made first.
void WriteResultText(const std::string& text, const std::string& out,
                     const std::vector<std::filesystem::path>& ownFolders = {});
[[noreturn]] void FailNoArgs();
// Logs the arguments' read failure, with where it is and what was found, on one line.
[[noreturn]] void FailArguments(const SerializeError& error);
// Logs why the arguments' text is no JSON document (the parser's words and the offset).
[[noreturn]] void FailArguments(const JsonParseError& error);

template <class Result>
std::string ResultText(Result& result)
{
    rapidjson::StringBuffer buffer;
    WriteJsonText(result, buffer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace Detail

template <class Args, class Result>
void AddSubcommand(CLI::App* parent, SubcommandDesc<Args, Result> desc)
{
    constexpr bool noArgs = std::is_same_v<Args, NoArgs>;
    CLI::App* command = parent->add_subcommand(desc.name, desc.description);
    auto args = std::make_shared<Args>();

    CLI::Option_group* cliGroup = nullptr;
    if (noArgs || desc.cliOptions != nullptr)
    {
        cliGroup = command->add_option_group("cli", "CLI args");
        if (desc.cliOptions != nullptr)
            desc.cliOptions(cliGroup, args.get());
    }

    auto json = std::make_shared<JsonCommandArgs>();
    CLI::Option_group* jsonGroup = command->add_option_group("json", "JSON input/output");
    const std::string jsonHelp = "Enable JSON mode";
    jsonGroup->add_flag("--json", jsonHelp);
    CLI::Option* argsOption = jsonGroup->add_option("--args", json->args, "raw JSON args");
    CLI::Option* argsPathOption =
        jsonGroup->add_option("--args-path", json->argsPath, "path to file containing JSON args");
    argsPathOption->excludes(argsOption);
    jsonGroup->add_option("--out", json->out, "path to file to write JSON output to");
    if (desc.cliOptions != nullptr)
        jsonGroup->excludes(cliGroup);

    // Fresh values for every parse that selects this command (the prompt parses many lines
    // against one tree).
    command->preparse_callback([args, json](std::size_t) {
        *args = Args{};
        *json = JsonCommandArgs{};
    });

    command->callback([args, json, cliGroup, jsonGroup, ownFiles = desc.ownFiles, ownFolders = desc.ownFolders,
                       body = std::move(desc.callback)]() {
        if (jsonGroup->count("--json") == 0)
        {
            const bool qualifies = cliGroup != nullptr && (noArgs || cliGroup->parsed());
            if (!qualifies)
                Detail::FailNoArgs();
            ZLOG_DEBUG(Loggers::cli, "Using CLI args");
            body(*args);
            return;
        }
        ZLOG_DEBUG(Loggers::cli, "Using JSON args");
        const JsonCommandArgs values = *json;
        if constexpr (!noArgs)
        {
            const std::string text = Detail::ReadArgumentsText(values);
            ZLOG_DEBUG(Loggers::cli, "args: {}", ShortenForMessage(text, 4096));
            try
            {
                // A setting given twice is refused, not read from one of its members.
                ReadJsonText(*args, text, JsonMembers::Unique);
            }
            catch (const SerializeError& error)
            {
                Detail::FailArguments(error);
            }
            catch (const JsonParseError& error)
            {
                Detail::FailArguments(error);
            }
        }
        // Taken before the command runs: the folders it makes are those missing now.
        std::vector<std::filesystem::path> folders;
        if (ownFolders != nullptr && !values.out.empty())
            folders = ownFolders(*args);
        // Before the look at whether --out can be written, which opens it.
        if (!values.out.empty())
        {
            Detail::CheckResultApartFromArguments(values.out, values.argsPath);
            Detail::CheckResultApart(values.out, folders);
            if (ownFiles != nullptr)
                Detail::CheckResultApart(values.out, ownFiles(*args));
        }
        Detail::CheckResultWritable(values.out, folders);
        std::string text;
        if constexpr (std::is_void_v<Result>)
        {
            body(*args);
            text = "{}";
        }
        else
        {
            Result result = body(*args);
            text = Detail::ResultText(result);
        }
        Detail::WriteResultText(text, values.out, folders);
    });
}

}  // namespace Zelkor::Cli
