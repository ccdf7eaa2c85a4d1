#include "kez/cli/CliAssert.h"

#include "zelkor_base/Logging.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <thread>

namespace Zelkor::Cli {
namespace {

[[noreturn]] void Fail(std::string_view message)
{
    ZLOG_CRITICAL(Loggers::cli, "Failed: '{}'", message);
    // The text travels with the error, for a command that reports it in its result.
    throw CLI::RuntimeError(std::string(message), 1);
}

}  // namespace

void CliAssert(std::function<bool()> predicate, int64_t timeoutMs, std::string_view message)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        if (predicate())
            return;
        if (Clock::now() >= deadline)
            Fail(message);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CliAssert(bool condition, std::string_view message)
{
    if (!condition)
        Fail(message);
}

}  // namespace Zelkor::Cli
