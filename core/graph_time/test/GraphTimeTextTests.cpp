/*
 * Pins the text forms of times and intervals and the conversions to and from the system clock. The
 * stream form shows both stored fields, while the fmt form gives seconds with nine decimals and
 * the ISO 8601 form a UTC date. They treat digits below a nanosecond differently: fmt cuts them,
 * whereas the ISO form and ToSystemTime round.
 */
#include "graph_time/testing/GraphTestSupport.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

TEST(GraphTimeText, StreamFormRestoresTheStream)
{
    std::ostringstream stream;
    stream.precision(3);
    stream.setf(std::ios_base::scientific, std::ios_base::floatfield);
    // The time ignores the stream's settings and prints 17 fixed decimals. The 1.5 after it must
    // still come out in scientific form with three.
    stream << GraphTime(5, 0.75) << " " << 1.5;
    EXPECT_EQ(stream.str(), "GraphTime(unixMs=5, fractionalMs=0.75000000000000000) 1.500e+00");
    EXPECT_EQ(stream.precision(), 3);
}

TEST(GraphTimeText, FmtSecondsWithNineDecimals)
{
    struct Case
    {
        GraphTime time;
        const char* text;
    };
    // The first row is 345.25 ms, or 0.34525 s.
    const std::vector<Case> cases = {
        {GraphTime(345, 0.25), "0.345250000"},
        {GraphTime(0, 0.0), "0.000000000"},
        {GraphTime(1'700'000'000'123, 0.456), "1700000000.123456000"},
        {GraphTime(12'000, 0.0000009), "12.000000000"},  // below a nanosecond is cut
        {GraphTime(-1500, -0.25), "-1.500250000"},
        {GraphTime(0, -0.5), "-0.000500000"},
        {GraphTime(0, -0.0000005), "0.000000000"},  // no minus sign on zero
        {GraphTime(-1000, 0.0), "-1.000000000"},
        // The fraction closest to 1 below it rounds the nanoseconds up to a whole second.
        {GraphTime(999, 0.99999999999999989), "1.000000000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fmt::format("{}", c.time), c.text);
    }
}

TEST(GraphTimeText, FmtIntervals)
{
    const GraphTime time(345, 0.25);
    EXPECT_EQ(fmt::format("{}", GraphInterval{time, time}), "(0.345250000, 0.345250000)");
    EXPECT_EQ(fmt::format("{}", SampleInterval{3, 7}), "[3, 7)");
    EXPECT_EQ(fmt::format("{}", SampleInterval{-2, -1}), "[-2, -1)");
    // The sample interval takes a format specifier and ignores it.
    EXPECT_EQ(fmt::format("{:>12}", SampleInterval{3, 7}), "[3, 7)");
}

TEST(GraphTimeText, IntervalStreamForms)
{
    std::ostringstream stream;
    stream << SampleInterval{3, 7} << " " << GraphInterval{GraphTime(1, 0.5), GraphTime(2, 0.0)};
    EXPECT_EQ(stream.str(), "[3, 7) {GraphTime(unixMs=1, fractionalMs=0.50000000000000000), "
                            "GraphTime(unixMs=2, fractionalMs=0.00000000000000000)}");
}

TEST(GraphTimeText, FmtRejectsAnyFormatOptions)
{
    const GraphTime time(345, 0.25);
    // fmt::runtime puts off parsing the pattern until the call, so a bad one throws here instead
    // of failing to compile.
    for (const char* pattern : {"{:x}", "{:>20}", "{:.3}"})
    {
        SCOPED_TRACE(pattern);
        try
        {
            (void)fmt::format(fmt::runtime(pattern), time);
            FAIL() << "time accepted " << pattern;
        }
        catch (const fmt::format_error& e)
        {
            EXPECT_STREQ(e.what(), "invalid format");
        }
        try
        {
            (void)fmt::format(fmt::runtime(pattern), GraphInterval{time, time});
            FAIL() << "interval accepted " << pattern;
        }
        catch (const fmt::format_error& e)
        {
            EXPECT_STREQ(e.what(), "invalid format");
        }
    }
}

TEST(GraphTimeText, Iso8601)
{
    struct Case
    {
        GraphTime time;
        const char* text;
    };
    // 0.9999999 ms is 999999.9 ns, which rounds up to a full millisecond. A time before the epoch
    // counts back into the previous day, so -1 ms ends in .999.
    const std::vector<Case> cases = {
        {GraphTime(0, 0.0), "1970-01-01T00:00:00.000000000+00:00"},
        {GraphTime(1'700'000'000'123, 0.4567), "2023-11-14T22:13:20.123456700+00:00"},
        {GraphTime(0, 0.9999999), "1970-01-01T00:00:00.001000000+00:00"},  // rounded to the nanosecond
        {GraphTime(951'782'400'000, 0.0), "2000-02-29T00:00:00.000000000+00:00"},
        {GraphTime(-1, 0.0), "1969-12-31T23:59:59.999000000+00:00"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.time.ToIso8601String(), c.text);
    }
}

namespace {

using Clock = std::chrono::system_clock;

// The clock's tick may be coarser than a nanosecond, depending on the standard library, so the
// cast is needed and can drop digits.
Clock::time_point FromUnixNanoseconds(int64_t nanoseconds)
{
    return Clock::from_time_t(0) + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

}  // namespace

TEST(GraphTimeSystemClock, ToSystemTimeRoundsToTheNanosecond)
{
    struct Case
    {
        GraphTime time;
        int64_t nanoseconds;
    };
    // Rounding goes to the nearest nanosecond on both sides of zero: 0.4 ns becomes 0, and
    // -1499999.6 ns becomes -1500000.
    const std::vector<Case> cases = {
        {GraphTime(0, 0.0), 0},
        {GraphTime(0, 0.9999999), 1'000'000},
        {GraphTime(0, 0.0000004), 0},
        {GraphTime(1'700'000'000'123, 0.25), 1'700'000'000'123'250'000},
        {GraphTime(-2, 0.0), -2'000'000},
        {GraphTime(0, -0.9999999), -1'000'000},
        {GraphTime(-1, -0.4999996), -1'500'000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.nanoseconds);
        EXPECT_EQ(c.time.ToSystemTime(), FromUnixNanoseconds(c.nanoseconds));
    }
}

TEST(GraphTimeSystemClock, FromSystemTime)
{
    struct Case
    {
        int64_t nanoseconds;
        int64_t unixMs;
        double fractionalMs;
    };
    // -1500000 ns is -1.5 ms, which splits towards zero into {-1, -0.5}.
    const std::vector<Case> cases = {
        {0, 0, 0.0},
        {1'700'000'000'123'456'789, 1'700'000'000'123, 0.456789},
        {-1'500'000, -1, -0.5},
        {999'999, 0, 0.999999},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.nanoseconds);
        const GraphTime time(FromUnixNanoseconds(c.nanoseconds));
        EXPECT_TRUE(HasFieldsNear(time, c.unixMs, c.fractionalMs, 1e-15));
        // The fraction is a double and may lie slightly off the nanosecond; rounding on the way
        // back restores the exact count.
        EXPECT_EQ(time.ToSystemTime(), FromUnixNanoseconds(c.nanoseconds));
    }
}

TEST(GraphTimeSystemClock, NowLiesBetweenTwoClockReadings)
{
    // Holds only while the system clock is not set back between the readings.
    const GraphTime before(Clock::now());
    const GraphTime now = Now();
    const GraphTime after(Clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // Catches a wrong unit: the same moment in seconds would be about a thousand times smaller.
    EXPECT_GT(now, GraphTime(1'600'000'000'000, 0.0));
}

}  // namespace Zelkor::Testing
