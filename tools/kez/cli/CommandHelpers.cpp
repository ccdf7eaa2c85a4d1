/*
 * Spins for short waits, reads limits from environment variables and picks the error text to show.
 * The two environment readers share one strict parser, which checks the digits, parses, then
 * compares with the largest value its caller can convert, so the conversions afterwards cannot
 * overflow. An unset variable passes through as an empty optional; a bad one throws.
 */
#include "kez/cli/CommandHelpers.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/NumberParsing.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <chrono>

namespace Zelkor::Cli {

void BusyWaitFor(int64_t nanoseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
    // A zero or negative wait ends at the first look, since the steady clock never runs backwards.
    while (std::chrono::steady_clock::now() < deadline)
    {
    }
}

namespace {

// The environment variable `name` as a whole number of `unit`s, at most `largest`; nothing when it
// is unset.
std::optional<uint64_t> WholeNumberFromEnvironment(const char* name, const char* unit, uint64_t largest)
{
    const auto text = Utilities::GetEnvironmentVar(name);
    if (!text)
        return std::nullopt;
    // Decimal digits only: the number parser would also take "0x10" for 16.
    const auto notWhole = [&] {
        return std::runtime_error(fmt::format("{} must be a whole number of {}, not '{}'", name, unit, *text));
    };
    // A variable set to nothing counts as not whole, not as unset; without the empty test all_of
    // would accept it.
    if (text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw notWhole();
    uint64_t parsed = 0;
    try
    {
        parsed = ParseUnsignedInteger(*text);
    }
    catch (const std::exception&)
    {
        // Only digits get this far, so a parser failure is reported as a number too large.
        throw std::runtime_error(fmt::format("{} is too large: '{}'", name, *text));
    }
    if (parsed > largest)
        throw std::runtime_error(fmt::format("{} is too large: '{}'", name, *text));
    return parsed;
}

}  // namespace

std::chrono::milliseconds WaitFromEnvironment(const char* name, std::chrono::milliseconds fallback)
{
    const std::optional<uint64_t> milliseconds =
        WholeNumberFromEnvironment(name, "milliseconds", static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
    return milliseconds ? std::chrono::milliseconds(static_cast<int64_t>(*milliseconds)) : fallback;
}

std::optional<uint64_t> BytesFromEnvironment(const char* name)
{
    constexpr uint64_t kMegabyte = uint64_t{1} << 20;
    // The cap is 2^44 - 1 megabytes, which gives 2^64 - 2^20 bytes; one megabyte more would wrap
    // to 0.
    const std::optional<uint64_t> megabytes =
        WholeNumberFromEnvironment(name, "megabytes", std::numeric_limits<uint64_t>::max() / kMegabyte);
    if (!megabytes)
        return std::nullopt;
    return *megabytes * kMegabyte;
}

std::string ErrorMessage(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const ZelkorException*>(&error))
        return own->message();
    return error.what();
}

}  // namespace Zelkor::Cli
