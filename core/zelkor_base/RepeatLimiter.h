#pragma once
// Keeps a repeated log line readable: the first occurrence is logged at once, later ones at
// most once an interval (a second by default), each such line with the number of occurrences
// since the line before it.
//
//     RepeatLimiter mLostChunks;                         // one per message text
//     ...
//     if (const auto repeats = mLostChunks.Occur())
//         ZLOG_WARN(logger, "A chunk was lost{}", RepeatSuffix(*repeats));
//     ...                                                // when the occurrences stop (e.g. on stop)
//     if (const uint64_t repeats = mLostChunks.TakeHeld())
//         ZLOG_WARN(logger, "A chunk was lost{}", RepeatSuffix(repeats));
//
// The number a line carries counts the occurrences since the previous line of the same
// limiter, this one included: "A chunk was lost", then "A chunk was lost (57 more times)", and
// so on; a line without a number stands for one occurrence, the first after a quiet interval.
// The lines' numbers (one for a line without) add up to every occurrence once the held ones
// are taken. Not thread-safe: the caller's lock guards it. The clock is injectable for tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace Zelkor {

class RepeatLimiter
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    static constexpr std::chrono::milliseconds kDefaultInterval{1000};

    explicit RepeatLimiter(std::chrono::steady_clock::duration interval = kDefaultInterval,
                           Clock clock = &std::chrono::steady_clock::now)
        : mInterval(interval), mClock(std::move(clock))
    {
    }

    // Counts one occurrence. Nothing when a line was logged less than the interval ago (the
    // occurrence is held back); otherwise log a line now, with the repeats it reports: 0 when
    // none were held back (a line without a number), else the held ones and this one.
    std::optional<uint64_t> Occur()
    {
        const TimePoint now = mClock();
        if (mLastLine && now - *mLastLine < mInterval)
        {
            ++mHeld;
            return std::nullopt;
        }
        mLastLine = now;
        const uint64_t held = std::exchange(mHeld, 0);
        return held == 0 ? 0 : held + 1;
    }

    // For a caller that sees time pass without an occurrence: the occurrences held back once
    // the interval has passed since the last line (then log them now), else 0.
    uint64_t TakeDue()
    {
        if (mHeld == 0)
            return 0;
        const TimePoint now = mClock();
        if (now - *mLastLine < mInterval)
            return 0;
        mLastLine = now;
        return std::exchange(mHeld, 0);
    }

    // The occurrences held back (0 when none), to be logged now, when the occurrences end;
    // the next occurrence is logged at once.
    uint64_t TakeHeld()
    {
        mLastLine.reset();
        return std::exchange(mHeld, 0);
    }

private:
    std::chrono::steady_clock::duration mInterval;
    Clock mClock;
    std::optional<TimePoint> mLastLine;
    uint64_t mHeld = 0;  // occurrences since the last line, not logged
};

// What a line appends for the repeats it reports: "" for 0, " (N more times)" otherwise.
inline std::string RepeatSuffix(uint64_t repeats)
{
    return repeats == 0 ? std::string() : fmt::format(" ({} more times)", repeats);
}

}  // namespace Zelkor
