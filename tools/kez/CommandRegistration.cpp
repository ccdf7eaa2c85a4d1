/*
 * Fetches a JSON command's argument text and delivers its result text to the log or a file.
 * Failures are logged on `cli`, then thrown as CLI::RuntimeError with code 1.
 */
#include "kez/CommandRegistration.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Zelkor::Cli::Detail {

void FailNoArgs()
{
    ZLOG_ERROR(Loggers::cli, "Error: No args specified");
    throw CLI::RuntimeError(1);
}

std::string ReadArgumentsText(const JsonCommandArgs& json)
{
    if (json.args.empty() && json.argsPath.empty())
    {
        ZLOG_ERROR(Loggers::cli, "Either --args or --args-path must be specified");
        throw CLI::RuntimeError(1);
    }
    // Inline text wins when both are given; the path is then ignored.
    if (!json.args.empty())
        return json.args;

    // Linux can open a directory and fail only on reading; a missing path gives false here and
    // fails at the open below.
    std::error_code ignored;
    if (std::filesystem::is_directory(json.argsPath, ignored))
    {
        ZLOG_ERROR(Loggers::cli, "Cannot read --args-path '{}': {}", json.argsPath, std::strerror(EISDIR));
        throw CLI::RuntimeError(1);
    }
    errno = 0;
    std::ifstream file(json.argsPath, std::ios::binary);
    std::ostringstream text;
    if (file)
        text << file.rdbuf();
    // An empty file sets failbit on `text` alone, so it yields an empty string.
    if (!file || file.bad())
    {
        const int error = errno;
        ZLOG_ERROR(Loggers::cli, "Cannot read --args-path '{}': {}", json.argsPath,
                   error != 0 ? std::strerror(error) : "read failed");
        throw CLI::RuntimeError(1);
    }
    return text.str();
}

void WriteResultText(const std::string& text, const std::string& out)
{
    if (out.empty())
    {
        ZLOG_INFO(Loggers::cli__result, "{}", text);
        return;
    }
    errno = 0;
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (file)
    {
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a late write error still reaches the check below.
        file.close();
    }
    if (!file)
    {
        const int error = errno;
        ZLOG_ERROR(Loggers::cli, "Cannot write --out '{}': {}", out, error != 0 ? std::strerror(error) : "write failed");
        throw CLI::RuntimeError(1);
    }
}

}  // namespace Zelkor::Cli::Detail
