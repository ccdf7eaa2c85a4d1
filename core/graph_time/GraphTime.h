#pragma once
// GraphTime: a point on the system's one absolute time axis.
//
// A time is whole milliseconds since 1970-01-01 00:00:00 UTC (signed 64-bit) plus a
// fractional millisecond (double), which together resolve far below a nanosecond at
// any date. Normalised (every constructor from values, every shift), the fraction's
// magnitude is below 1 and its sign follows the whole part's; with whole part 0 the
// fraction may have either sign. The default time is the epoch, {0, 0.0}.
//
// Every comparison allows a tolerance of 1e-15 s: times closer than that are equal
// and neither is less than the other. Comparisons, shifts and differences allocate
// nothing and are safe from any thread (plain values).

#include "graph_time/SaturatingMath.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Zelkor {
class SerializeData;
}  // namespace Zelkor

namespace Zelkor::Graph {

struct SamplingConfiguration;

// The two stored values as a plain pair, for code that persists a time.
struct GraphTimeSerializationData
{
    int64_t mUnixMs = 0;
    double mFractionalMs = 0.0;
};

class GraphTime
{
public:
    using WholeMilliseconds = std::chrono::duration<int64_t, std::milli>;
    using FractionalMilliseconds = std::chrono::duration<double, std::milli>;

    // Tolerance of every comparison, in seconds.
    static constexpr double kToleranceSeconds = 1e-15;

    constexpr GraphTime() = default;
    // Both values are stored, then normalised.
    GraphTime(int64_t unixMs, double fractionalMs) : mUnixMs(unixMs), mFractionalMs(fractionalMs) { Normalize(); }
    GraphTime(WholeMilliseconds unixMs, FractionalMilliseconds fractionalMs)
        : GraphTime(unixMs.count(), fractionalMs.count())
    {
    }
    explicit GraphTime(const GraphTimeSerializationData& data) : GraphTime(data.mUnixMs, data.mFractionalMs) {}
    // The time of a system-clock time point, to the clock's resolution.
    explicit GraphTime(std::chrono::system_clock::time_point timePoint);

    WholeMilliseconds GetUnixMs() const { return mUnixMs; }
    FractionalMilliseconds GetFractionalMs() const { return mFractionalMs; }
    GraphTimeSerializationData GetSerializationData() const { return {mUnixMs.count(), mFractionalMs.count()}; }

    // Moves whole milliseconds out of the fraction and gives the fraction the whole
    // part's sign. Constructors and shifts call it; code that adds to a time's parts
    // by hand calls it afterwards.
    void Normalize();

    // Shifts by a number of seconds, normalised.
    GraphTime& operator+=(double seconds) { return AddMilliseconds(seconds * 1000.0); }
    GraphTime& operator-=(double seconds) { return AddMilliseconds(seconds * -1000.0); }
    GraphTime operator+(double seconds) const { return GraphTime(*this) += seconds; }
    GraphTime operator-(double seconds) const { return GraphTime(*this) -= seconds; }

    // Shifts by a millisecond duration (any std::chrono duration converts), normalised.
    GraphTime& operator+=(FractionalMilliseconds duration) { return AddMilliseconds(duration.count()); }
    GraphTime& operator-=(FractionalMilliseconds duration) { return AddMilliseconds(-duration.count()); }
    GraphTime operator+(FractionalMilliseconds duration) const { return GraphTime(*this) += duration; }
    GraphTime operator-(FractionalMilliseconds duration) const { return GraphTime(*this) -= duration; }

    // This time minus the other, in seconds.
    double GetDifferenceSeconds(const GraphTime& other) const
    {
        return (Detail::DifferenceAsDouble(mUnixMs.count(), other.mUnixMs.count()) +
                (mFractionalMs.count() - other.mFractionalMs.count())) /
               1000.0;
    }
    double operator-(const GraphTime& other) const { return GetDifferenceSeconds(other); }

    // The difference in seconds times the rate, rounded to the nearest sample with
    // halves away from zero.
    int64_t GetDifferenceSamples(const GraphTime& other, double sampleRate) const
    {
        return std::llround(GetDifferenceSeconds(other) * sampleRate);
    }
    int64_t GetDifferenceSamples(const GraphTime& other, const SamplingConfiguration& sampling) const;

    bool operator==(const GraphTime& other) const
    {
        return std::fabs(GetDifferenceSeconds(other)) <= kToleranceSeconds;
    }
    bool operator!=(const GraphTime& other) const { return !(*this == other); }
    bool operator<(const GraphTime& other) const { return GetDifferenceSeconds(other) < -kToleranceSeconds; }
    bool operator>(const GraphTime& other) const { return GetDifferenceSeconds(other) > kToleranceSeconds; }
    bool operator<=(const GraphTime& other) const { return GetDifferenceSeconds(other) <= kToleranceSeconds; }
    bool operator>=(const GraphTime& other) const { return GetDifferenceSeconds(other) >= -kToleranceSeconds; }

    // The time modulo a period, in seconds, computed exactly on 128-bit integers of
    // picoseconds (the fraction counts to whole picoseconds). A period below 1 ps
    // raises std::overflow_error("Division by zero."). Meant for times after 1970
    // and positive periods; others wrap as two's-complement 128-bit values.
    double operator%(double periodSeconds) const;

    // Seconds since the epoch.
    double ToUnixTimeSeconds() const { return (static_cast<double>(mUnixMs.count()) + mFractionalMs.count()) / 1000.0; }

    // The system-clock time point, the fraction rounded to the nearest nanosecond and
    // then cut to the clock's resolution.
    std::chrono::system_clock::time_point ToSystemTime() const;

    // "1970-01-01T00:00:00.000000000+00:00": UTC, nanoseconds as ToSystemTime rounds them.
    std::string ToIso8601String() const;

    // JSON form {"unixTimeMilliseconds": <integer>, "fractionalMilliseconds": <number>},
    // both ways (Serialization.h). Reading stores the two numbers as they are, without
    // normalising.
    static void Serialize(GraphTime& time, SerializeData& data);

private:
    GraphTime& AddMilliseconds(double milliseconds)
    {
        double integral = 0.0;
        const double remainder = std::modf(milliseconds, &integral);
        mUnixMs = WholeMilliseconds(Detail::AddSaturating(mUnixMs.count(), Detail::TruncateToInt64(integral)));
        mFractionalMs += FractionalMilliseconds(remainder);
        Normalize();
        return *this;
    }

    WholeMilliseconds mUnixMs{0};
    FractionalMilliseconds mFractionalMs{0.0};
};

inline void GraphTime::Normalize()
{
    double fraction = mFractionalMs.count();
    int64_t whole = mUnixMs.count();
    if (fraction <= -1.0 || fraction >= 1.0)
    {
        double integral = 0.0;
        fraction = std::modf(fraction, &integral);
        whole = Detail::AddSaturating(whole, Detail::TruncateToInt64(integral));
    }
    // A negative zero fraction compares equal to 0 and is left alone.
    if (whole != 0 && fraction != 0.0 && std::signbit(fraction) != (whole < 0))
    {
        if (fraction < 0.0)
        {
            fraction += 1.0;
            --whole;
        }
        else
        {
            fraction -= 1.0;
            ++whole;
        }
        // A fraction within half an ulp of a whole millisecond rounds to exactly 1 in
        // the carry; give that millisecond back so the fraction stays below 1.
        if (fraction == 1.0 || fraction == -1.0)
        {
            whole += fraction > 0.0 ? 1 : -1;
            fraction = 0.0;
        }
    }
    mUnixMs = WholeMilliseconds(whole);
    mFractionalMs = FractionalMilliseconds(fraction);
}

// The current wall-clock time.
GraphTime Now();

// "GraphTime(unixMs=<whole>, fractionalMs=<fraction, fixed, 17 decimals>)"; the stream's
// precision and floating-point flags are restored afterwards.
std::ostream& operator<<(std::ostream& stream, const GraphTime& time);

// The fmt text: seconds since the epoch with nine decimals, "0.345250000" for
// {345, 0.25}. A time before the epoch prints with one leading minus sign.
std::string FormatGraphTime(const GraphTime& time);

}  // namespace Zelkor::Graph

namespace Zelkor::Graph::Detail {
// Parse step of the time formatters: only an empty format specifier ("invalid format" otherwise).
struct NoFormatOptions
{
    constexpr auto parse(fmt::format_parse_context& ctx)
    {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}')
            throw fmt::format_error("invalid format");
        return it;
    }
};
}  // namespace Zelkor::Graph::Detail

template <>
struct fmt::formatter<Zelkor::Graph::GraphTime> : Zelkor::Graph::Detail::NoFormatOptions
{
    template <class FormatContext>
    auto format(const Zelkor::Graph::GraphTime& time, FormatContext& ctx) const
    {
        const std::string text = Zelkor::Graph::FormatGraphTime(time);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
