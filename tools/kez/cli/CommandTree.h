#pragma once
// The command tree of a program, its line runner and the interactive prompt.
//
//     (root)                                exactly one sub-command
//       cli "Zelkor KEZ CLI commands"       names below are case-insensitive
//         <the groups the program adds>     e.g. capture: record-data
//         prompt                            reads lines from the given input
//
// Every command runs inside the parse, on the calling thread. At the prompt a line is
// parsed against "cli" (written without "cli"), and no failure of a line ends the prompt:
// its code is printed as "retcode={} " and the next prompt follows. "exit" (in any case, as
// command names are read), or the end of the input, ends the prompt normally. A line is taken
// without the blanks and line ends around it (CR LF of a script saved by an editor that writes
// them) and without a UTF-8 signature at its start. A first word that is no command is named
// with the commands there and how to leave: "... is not one of capture, fx3, prompt; exit ends
// the prompt". `exit` with more words on its line is refused as a command's extra words are
// (code 109), and the prompt goes on: "exit takes no arguments ('now' follows it); exit ends the
// prompt when it stands alone on its line".
// Standard output that takes no more writes (its reader has left) ends the prompt with
// CLI::RuntimeError (exit code 1), said on standard error: no line runs unseen.

// Only references to the command-line library's types: its header is heavy to compile.
namespace CLI {
class App;
}  // namespace CLI

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor::Cli {

// Adds one group of commands under "cli" (e.g. "capture" with record-data below it).
using CommandGroupSetup = void (*)(CLI::App& cli);

// Adds "cli" to `root` (which gets its description from the caller), each group under it in
// the order given, then "prompt"; the prompt reads from `input`, which must outlive the tree.
void BuildCommandTree(CLI::App& root, std::istream& input, std::initializer_list<CommandGroupSetup> groups);

// Runs `parse`, a parse of the words `given` against `node`. When a sub-command is missing
// where the command line gave a word that is none ("cli nosuch"), the parser's "A subcommand is
// required" is thrown again naming the word and the commands there: "A subcommand is required:
// 'nosuch' is not one of capture, fx3, prompt" (the same code, 106), followed by "; " and
// `leave` where the word stands for a command of `node` itself and `leave` is not empty. A
// command's own name there behind a "--" ("cli -- capture") was made an argument by it, and
// that is what is said: "'capture' comes after '--', which makes the words behind it
// arguments, not commands".
void ParseNamingUnknownCommands(const CLI::App& node, const std::vector<std::string>& given,
                                const std::function<void()>& parse, std::string_view leave = {});

// Parses one line against `node` and runs what it selects; returns 0, the parser's code, or
// 1 for a command that failed. Blank lines and lines starting with '#' return 0 untouched.
// A line that cannot be split (a bad escape) is reported like a parse error: code 111.
// `leave` is said with a first word that is no command (ParseNamingUnknownCommands).
int32_t RunCmd(CLI::App* node, const std::string& line, std::vector<std::string> extraArgs,
               std::string_view leave = {});

// The prompt loop over `input`, parsing lines against `cli`.
void RunPromptCommand(CLI::App* cli, std::istream& input);

}  // namespace Zelkor::Cli
