#include "kez/cli/CommandHelpers.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/NumberParsing.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include <chrono>

namespace Zelkor::Cli {

void BusyWaitFor(int64_t nanoseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
    }
}

std::chrono::milliseconds WaitFromEnvironment(const char* name, std::chrono::milliseconds fallback)
{
    const auto text = Utilities::GetEnvironmentVar(name);
    if (!text)
        return fallback;
    uint64_t parsed = 0;
    try
    {
        parsed = ParseUnsignedInteger(*text);
    }
    catch (const std::exception&)
    {
        throw std::runtime_error(fmt::format("{} must be a whole number of milliseconds, not '{}'", name, *text));
    }
    if (parsed > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::runtime_error(fmt::format("{} is too large: '{}'", name, *text));
    return std::chrono::milliseconds(static_cast<int64_t>(parsed));
}

std::string ErrorMessage(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const ZelkorException*>(&error))
        return own->message();
    return error.what();
}

}  // namespace Zelkor::Cli
