// Conversions between GraphTime and the system clock.
#include "graph_time/GraphTime.h"

#include <date/date.h>

#include <cmath>
#include <ctime>

namespace Zelkor::Graph {

namespace {

using Clock = std::chrono::system_clock;

// The clock's time point of Unix time 0, fixed on first use.
Clock::time_point EpochBase()
{
    static const Clock::time_point base = Clock::from_time_t(std::time_t{0});
    return base;
}

constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

// Nanoseconds since the epoch: the fraction rounded to the nearest nanosecond, halves
// away from zero (so times before 1970 round like their mirror images after it).
int64_t ToUnixNanoseconds(const GraphTime& time)
{
    return Detail::AddSaturating(Detail::MultiplySaturating(time.GetUnixMs().count(), kNanosecondsPerMillisecond),
                                 Detail::TruncateToInt64(std::round(time.GetFractionalMs().count() *
                                                                    static_cast<double>(kNanosecondsPerMillisecond))));
}

}  // namespace

GraphTime::GraphTime(Clock::time_point timePoint)
{
    const int64_t ticks = (timePoint - EpochBase()).count();
    constexpr int64_t ticksPerMillisecond =
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
    mUnixMs = WholeMilliseconds(ticks / ticksPerMillisecond);
    mFractionalMs = FractionalMilliseconds(static_cast<double>(ticks % ticksPerMillisecond) /
                                           static_cast<double>(ticksPerMillisecond));
}

Clock::time_point GraphTime::ToSystemTime() const
{
    // duration_cast truncates toward zero, as the integer division of a coarser clock must.
    return EpochBase() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ToUnixNanoseconds(*this)));
}

std::string GraphTime::ToIso8601String() const
{
    const date::sys_time<std::chrono::nanoseconds> timePoint{std::chrono::nanoseconds(ToUnixNanoseconds(*this))};
    return date::format("%FT%T%Ez", timePoint);
}

GraphTime Now() { return GraphTime(Clock::now()); }

}  // namespace Zelkor::Graph
