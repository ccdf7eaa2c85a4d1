#include "kez/cli/CommandRegistration.h"

#include "kez/cli/PathIdentity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace Zelkor::Cli::Detail {

void FailNoArgs()
{
    ZLOG_ERROR(Loggers::cli, "Error: No args specified");
    throw CLI::RuntimeError(1);
}

void FailArguments(const SerializeError& error)
{
    ZLOG_ERROR(Loggers::cli, "Invalid arguments at {}", error.Describe());
    throw CLI::RuntimeError(1);
}

std::string ReadArgumentsText(const JsonCommandArgs& json)
{
    if (json.args.empty() && json.argsPath.empty())
    {
        ZLOG_ERROR(Loggers::cli, "Either --args or --args-path must be specified");
        throw CLI::RuntimeError(1);
    }
    if (!json.args.empty())
        return json.args;

    std::error_code ignored;
    if (std::filesystem::is_directory(json.argsPath, ignored))
    {
        ZLOG_ERROR(Loggers::cli, "Cannot read --args-path '{}': {}", ShortenForMessage(json.argsPath),
                   std::strerror(EISDIR));
        throw CLI::RuntimeError(1);
    }
    errno = 0;
    std::ifstream file(json.argsPath, std::ios::binary);
    std::string text;
    if (file)
    {
        // One byte more than allowed tells an over-long file (or an endless one) apart.
        std::vector<char> buffer(64 * 1024);
        while (file && text.size() <= kMaxArgumentsBytes)
        {
            file.read(buffer.data(), static_cast<std::streamsize>(
                                         std::min<size_t>(buffer.size(), kMaxArgumentsBytes + 1 - text.size())));
            text.append(buffer.data(), static_cast<size_t>(file.gcount()));
        }
    }
    if (!file.is_open() || file.bad())
    {
        const int error = errno;
        ZLOG_ERROR(Loggers::cli, "Cannot read --args-path '{}': {}", ShortenForMessage(json.argsPath),
                   error != 0 ? std::strerror(error) : "read failed");
        throw CLI::RuntimeError(1);
    }
    if (text.size() > kMaxArgumentsBytes)
    {
        ZLOG_ERROR(Loggers::cli,
                   "Cannot read --args-path '{}': it holds more than the {} bytes an arguments file may hold",
                   ShortenForMessage(json.argsPath), kMaxArgumentsBytes);
        throw CLI::RuntimeError(1);
    }
    return text;
}

void CheckResultWritable(const std::string& out)
{
    if (out.empty())
        return;
    // Opened for appending, so that an existing file keeps its content until the result
    // replaces it; a file made only for this look is removed again. Through a link that names
    // no file yet the file made is the link's target, and the link stays.
    const std::filesystem::path target = ResolvedPath(out);
    std::error_code ignored;
    const bool existed = std::filesystem::exists(target, ignored);
    errno = 0;
    std::ofstream file(out, std::ios::binary | std::ios::app);
    const int error = errno;
    const bool opened = file.is_open();
    file.close();
    if (!existed && opened)
        std::filesystem::remove(target, ignored);
    if (!opened)
    {
        ZLOG_ERROR(Loggers::cli, "Cannot write --out '{}': {}", ShortenForMessage(out),
                   error != 0 ? std::strerror(error) : "open failed");
        throw CLI::RuntimeError(1);
    }
}

void CheckResultApart(const std::string& out, const std::vector<std::filesystem::path>& ownFiles)
{
    if (out.empty())
        return;
    for (const std::filesystem::path& own : ownFiles)
        if (SamePlace(out, own))
        {
            ZLOG_ERROR(Loggers::cli,
                       "Cannot write --out '{}': it names '{}', which the command writes; the result would replace it",
                       ShortenForMessage(out), ShortenForMessage(own.string()));
            throw CLI::RuntimeError(1);
        }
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
        file.close();
    }
    if (!file)
    {
        const int error = errno;
        ZLOG_ERROR(Loggers::cli, "Cannot write --out '{}': {}", ShortenForMessage(out),
                   error != 0 ? std::strerror(error) : "write failed");
        throw CLI::RuntimeError(1);
    }
}

}  // namespace Zelkor::Cli::Detail
