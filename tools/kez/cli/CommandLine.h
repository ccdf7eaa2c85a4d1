#pragma once
// One line of the interactive prompt as command-line arguments.
//
//     SplitCommandLine(R"(capture record-data --json --out "my file.json")")
//         -> {"capture", "record-data", "--json", "--out", "my file.json"}
//
// White space outside quotes separates arguments; a quoted part ("...", '...' or `...`) may
// sit inside an argument (--out="a b" gives --out=a b) and loses its quotes. Inside double
// quotes backslash escapes are resolved: \" \\ \b \t \n \f \r \0, \uXXXX and \UXXXXXXXX
// (UTF-8). An unknown escape, a backslash at the end or a quote left open is the parser's
// invalid-value error (exit code 111) naming the argument. ':' is an ordinary character.

#include <string>
#include <string_view>
#include <vector>

namespace Zelkor::Cli {

// Exit code of a line that cannot be split (the parser's code for an invalid value).
inline constexpr int kInvalidLineExitCode = 111;

// Throws CLI::ParseError with kInvalidLineExitCode.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Every argument that is exactly "${i}" becomes a copy of extra[i]; the highest index is
// replaced first, so a value that is itself a lower placeholder is replaced again.
void ReplaceCommandArgs(std::vector<std::string>& args, const std::vector<std::string>& extra);

}  // namespace Zelkor::Cli
