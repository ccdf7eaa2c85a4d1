#pragma once
// Timing of slow operations, logged at info on Loggers::main with the call site's location.
//
//     { TimedScope scope("SetConfiguration"); ... }   // "SetConfiguration finished, took 2.345 ms"
//                                                      // only when the scope took more than 1 ms
//     TimeThis("EraseFlash", [&] { ... });              // "Starting \"EraseFlash\"", then
//                                                      // "Finished \"EraseFlash\", took 0.25s"
//
// An exception from TimeThis's callable passes through without the second record.

#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace Zelkor {

class TimedScope
{
public:
    // The name must outlive the scope; call sites pass string literals.
    explicit TimedScope(std::string_view name, std::source_location where = std::source_location::current());
    ~TimedScope();
    TimedScope(const TimedScope&) = delete;
    TimedScope& operator=(const TimedScope&) = delete;

private:
    std::chrono::steady_clock::time_point mStart;
    std::string_view mName;
    std::source_location mWhere;
};

namespace Detail {
// The destructor's report for a measured duration: logs only above 1,000,000 ns.
void ReportTimedScope(std::string_view name, std::chrono::nanoseconds elapsed, const std::source_location& where);
void LogTimeThisStart(std::string_view name, const std::source_location& where);
void LogTimeThisEnd(std::string_view name, std::chrono::nanoseconds elapsed, const std::source_location& where);
// Whole milliseconds (truncated) as seconds in fmt's shortest form: 1,234,500,000 ns -> "1.234".
std::string FormatTruncatedSeconds(std::chrono::nanoseconds elapsed);
}  // namespace Detail

// Logs the start, runs the callable, logs the duration; returns the callable's result.
template <typename Callable>
auto TimeThis(std::string_view name, Callable&& callable, std::source_location where = std::source_location::current())
{
    Detail::LogTimeThisStart(name, where);
    const auto start = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<std::invoke_result_t<Callable&&>>)
    {
        std::invoke(std::forward<Callable>(callable));
        Detail::LogTimeThisEnd(name, std::chrono::steady_clock::now() - start, where);
    }
    else
    {
        auto result = std::invoke(std::forward<Callable>(callable));
        Detail::LogTimeThisEnd(name, std::chrono::steady_clock::now() - start, where);
        return result;
    }
}

}  // namespace Zelkor
