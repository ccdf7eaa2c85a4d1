/*
 * Measures durations on the steady clock, which changes to the system time do not disturb, and
 * logs them through Loggers::main under the caller's source location. When that logger is null,
 * the reports are silently dropped.
 */
#include "zelkor_base/Timing.h"

#include "zelkor_base/Logging.h"

namespace Zelkor {

namespace {
spdlog::source_loc Location(const std::source_location& where)
{
    return {where.file_name(), static_cast<int>(where.line()), where.function_name()};
}
}  // namespace

TimedScope::TimedScope(std::string_view name, std::source_location where)
    : mStart(std::chrono::steady_clock::now()), mName(name), mWhere(where)
{
}

// Runs also when an exception leaves the scope, so an operation that failed slowly is reported
// too.
TimedScope::~TimedScope() { Detail::ReportTimedScope(mName, std::chrono::steady_clock::now() - mStart, mWhere); }

namespace Detail {

void ReportTimedScope(std::string_view name, std::chrono::nanoseconds elapsed, const std::source_location& where)
{
    const double nanoseconds = static_cast<double>(elapsed.count());
    // The comparison is strict: exactly 1,000,000 ns logs nothing.
    if (nanoseconds > 1'000'000.0 && Loggers::main)
        Loggers::main->log(Location(where), spdlog::level::info, "{} finished, took {:.3f} ms", name,
                           nanoseconds / 1'000'000.0);
}

void LogTimeThisStart(std::string_view name, const std::source_location& where)
{
    if (Loggers::main)
        Loggers::main->log(Location(where), spdlog::level::info, "Starting \"{}\"", name);
}

void LogTimeThisEnd(std::string_view name, std::chrono::nanoseconds elapsed, const std::source_location& where)
{
    if (Loggers::main)
        Loggers::main->log(Location(where), spdlog::level::info, "Finished \"{}\", took {}s", name,
                           FormatTruncatedSeconds(elapsed));
}

std::string FormatTruncatedSeconds(std::chrono::nanoseconds elapsed)
{
    // Integer division drops the rest before the conversion to seconds, so the text never rounds
    // up: 250,999,999 ns gives 250 and then "0.25".
    const int64_t milliseconds = elapsed.count() / 1'000'000;
    return fmt::format("{}", static_cast<double>(milliseconds) / 1000.0);
}

}  // namespace Detail
}  // namespace Zelkor
