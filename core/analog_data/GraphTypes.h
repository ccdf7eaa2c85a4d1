/*
 * Represents instants as whole milliseconds plus a fraction and converts them to and from sample
 * numbers. Every change to a time goes through one normalising step, while comparisons and
 * interval conversions rest on a single difference in seconds. A sampling configuration ties the
 * two scales together: sample 0 lies at its start time, and the rate gives the spacing. Converting
 * to time divides by the rate; converting back multiplies by it and rounds to the nearest sample.
 */
#pragma once
// Time points, intervals and sampling configurations as the analog stores use them.
//
// Interim local definitions: the shared time library (graph_time) is being written in
// parallel. Once it is available this header only includes it; the names and the
// arithmetic below follow its contract (milliseconds plus a fractional millisecond,
// comparisons within 1e-15 s, llround when converting times to sample numbers).

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace Zelkor::Graph {

class GraphTime
{
public:
    GraphTime() = default;
    GraphTime(int64_t unixMs, double fractionalMs) : mUnixMs(unixMs), mFractionalMs(fractionalMs) { Normalize(); }

    int64_t UnixMs() const { return mUnixMs; }
    double FractionalMs() const { return mFractionalMs; }

    // This time minus the other, in seconds; the integer part first so nearby times keep precision.
    double GetDifferenceSeconds(const GraphTime& other) const
    {
        return (static_cast<double>(mUnixMs - other.mUnixMs) + (mFractionalMs - other.mFractionalMs)) / 1000.0;
    }
    double operator-(const GraphTime& other) const { return GetDifferenceSeconds(other); }

    GraphTime& operator+=(double seconds)
    {
        AddMilliseconds(seconds * 1000.0);
        return *this;
    }
    GraphTime& operator-=(double seconds)
    {
        AddMilliseconds(seconds * -1000.0);
        return *this;
    }
    GraphTime operator+(double seconds) const
    {
        GraphTime t = *this;
        t += seconds;
        return t;
    }
    GraphTime operator-(double seconds) const
    {
        GraphTime t = *this;
        t -= seconds;
        return t;
    }

    // Equality within a tolerance is not transitive: of times 0, 0.8e-15 and 1.6e-15 s, neighbours
    // compare equal but the first is less than the last.
    static constexpr double kToleranceSeconds = 1e-15;
    bool operator==(const GraphTime& o) const { return std::fabs(GetDifferenceSeconds(o)) <= kToleranceSeconds; }
    bool operator!=(const GraphTime& o) const { return !(*this == o); }
    bool operator<(const GraphTime& o) const { return GetDifferenceSeconds(o) < -kToleranceSeconds; }
    bool operator>(const GraphTime& o) const { return GetDifferenceSeconds(o) > kToleranceSeconds; }
    bool operator<=(const GraphTime& o) const { return GetDifferenceSeconds(o) <= kToleranceSeconds; }
    bool operator>=(const GraphTime& o) const { return GetDifferenceSeconds(o) >= -kToleranceSeconds; }

    // Shifts by a millisecond amount without normalising first (sample-to-time conversion).
    void AddMilliseconds(double ms)
    {
        double whole = 0.0;
        // modf gives both parts the sign of ms, so -1.5 adds -1 and -0.5. Keeping the whole part
        // out of the double preserves the fraction's precision on long shifts. ms must be finite
        // and its whole part must fit int64_t.
        const double rest = std::modf(ms, &whole);
        mUnixMs += static_cast<int64_t>(whole);
        mFractionalMs += rest;
        Normalize();
    }

private:
    void Normalize()
    {
        if (mFractionalMs <= -1.0 || mFractionalMs >= 1.0)
        {
            double whole = 0.0;
            mFractionalMs = std::modf(mFractionalMs, &whole);
            mUnixMs += static_cast<int64_t>(whole);
        }
        // Makes both parts agree in sign by moving one millisecond between them, which leaves the
        // sum unchanged: 5 and -0.25 become 4 and 0.75, -3 and 0.25 become -2 and -0.75. With zero
        // whole milliseconds the fraction keeps its own sign.
        if (mUnixMs != 0 && mFractionalMs != 0.0 && std::signbit(mFractionalMs) != (mUnixMs < 0))
        {
            if (mFractionalMs < 0)
            {
                mFractionalMs += 1.0;
                mUnixMs -= 1;
            }
            else
            {
                mFractionalMs -= 1.0;
                mUnixMs += 1;
            }
        }
    }

    int64_t mUnixMs = 0;
    double mFractionalMs = 0.0;
};

struct SampleInterval
{
    int64_t mBegin = 0;
    int64_t mEnd = 0;

    int64_t Length() const { return mEnd - mBegin; }
    bool Contains(int64_t sample) const { return mBegin <= sample && sample < mEnd; }
    // Compares bounds only, so [0, 5) contains the empty interval [5, 5) although it does not
    // contain sample 5.
    bool Contains(const SampleInterval& o) const { return o.mBegin >= mBegin && o.mEnd <= mEnd; }
    bool operator==(const SampleInterval&) const = default;
};

struct SamplingConfiguration
{
    double mSampleRate = 0.0;
    GraphTime mStartTime;
};

inline GraphTime ToGraphTime(int64_t sample, const SamplingConfiguration& config)
{
    GraphTime t = config.mStartTime;
    // Sample 0 returns the start time unchanged and needs no rate; other samples need a nonzero
    // one. Sample 3 at 2000 samples per second adds 1.5 ms.
    if (sample != 0)
        t.AddMilliseconds(static_cast<double>(sample) / config.mSampleRate * 1000.0);
    return t;
}

struct GraphInterval
{
    GraphTime mBegin;
    GraphTime mEnd;

    SampleInterval ToSampleInterval(const SamplingConfiguration& config) const
    {
        // Each end is rounded on its own: at 1000 samples per second, 2.4 ms to 5.6 ms after the
        // start gives [2, 6), while 2.1 ms to 2.4 ms gives the empty [2, 2). Times before the
        // start can give negative numbers.
        return {std::llround(mBegin.GetDifferenceSeconds(config.mStartTime) * config.mSampleRate),
                std::llround(mEnd.GetDifferenceSeconds(config.mStartTime) * config.mSampleRate)};
    }
    // Inherits the time tolerance, unlike the exact comparison of sample intervals.
    bool operator==(const GraphInterval& o) const { return mBegin == o.mBegin && mEnd == o.mEnd; }
};

inline GraphInterval ToGraphInterval(const SampleInterval& interval, const SamplingConfiguration& config)
{
    return {ToGraphTime(interval.mBegin, config), ToGraphTime(interval.mEnd, config)};
}

}  // namespace Zelkor::Graph

template <>
struct fmt::formatter<Zelkor::Graph::SampleInterval> : fmt::formatter<std::string_view>
{
    auto format(const Zelkor::Graph::SampleInterval& i, fmt::format_context& ctx) const
    {
        return fmt::format_to(ctx.out(), "[{}, {})", i.mBegin, i.mEnd);
    }
};
