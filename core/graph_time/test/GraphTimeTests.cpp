/*
 * Pins how GraphTime splits a time into whole milliseconds and a fraction, and how shifts,
 * differences and comparisons work on that pair. In normalised form the fraction stays below 1 in
 * magnitude and never has the opposite sign to a nonzero whole part. Fields are compared exactly
 * after construction but with a small tolerance after arithmetic, where converting seconds to
 * milliseconds rounds. Most tests run a table of cases, with a scoped trace that names the failing
 * row.
 */
#include "graph_time/testing/GraphTestSupport.h"

#include "graph_time/GraphTime.h"
#include "graph_time/SamplingConfiguration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// The input pair and the normalised pair it must become; both pairs add up to the same time.
struct NormaliseCase
{
    int64_t unixMs;
    double fractionalMs;
    int64_t expectedMs;
    double expectedFraction;
};

}  // namespace

TEST(GraphTime, DefaultIsTheEpoch) { EXPECT_TRUE(HasFields(GraphTime(), 0, 0.0)); }

TEST(GraphTime, ConstructorsNormalise)
{
    // Take {2, -1.5}: moving the whole -1 out of the fraction gives {1, -0.5}, whose signs still
    // differ, so one more millisecond is borrowed and {0, 0.5} remains. With a whole part of 0
    // either sign is allowed, so {0, -0.5} stays as it is.
    const std::vector<NormaliseCase> cases = {
        {5, -0.25, 4, 0.75},
        {-5, 0.25, -4, -0.75},
        {2, -1.5, 0, 0.5},
        {0, -0.5, 0, -0.5},
        {0, 0.5, 0, 0.5},
        {3, 2.5, 5, 0.5},
        {0, -2.25, -2, -0.25},
        {-3, -1.5, -4, -0.5},
        {0, 1.0, 1, 0.0},
        {-1, 3.0, 2, 0.0},
        {7, 0.0, 7, 0.0},
        {1'700'000'000'000, 1234.5, 1'700'000'001'234, 0.5},
        {-1'700'000'000'000, -1234.5, -1'700'000'001'234, -0.5},
        // The carry would round the fraction up to exactly 1; it stays a whole millisecond.
        {5, -1e-17, 5, 0.0},
        {-5, 1e-17, -5, 0.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "{" << c.unixMs << ", " << c.fractionalMs << "}");
        EXPECT_TRUE(HasFields(GraphTime(c.unixMs, c.fractionalMs), c.expectedMs, c.expectedFraction));
        // The serialization data and the chrono durations must go through the same normalisation
        // as the plain numbers.
        EXPECT_TRUE(HasFields(GraphTime(GraphTimeSerializationData{c.unixMs, c.fractionalMs}), c.expectedMs,
                              c.expectedFraction));
        EXPECT_TRUE(HasFields(
            GraphTime(GraphTime::WholeMilliseconds(c.unixMs), GraphTime::FractionalMilliseconds(c.fractionalMs)),
            c.expectedMs, c.expectedFraction));
    }
}

TEST(GraphTime, NegativeZeroFractionIsLeftAlone)
{
    const GraphTime time(3, -0.0);
    EXPECT_TRUE(HasFields(time, 3, 0.0));
    // -0.0 compares equal to 0.0, so the field check above cannot see the sign; only signbit can.
    EXPECT_TRUE(std::signbit(time.GetFractionalMs().count()));
}

// Over a grid of inputs the invariant holds and the value is kept.
TEST(GraphTime, NormalisedFormKeepsValueAndInvariant)
{
    for (const int64_t whole : {-1'000'000'000'000LL, -3LL, -1LL, 0LL, 1LL, 2LL, 1'700'000'000'000LL})
    {
        for (const double fraction : {-5.75, -1.0, -0.999, -0.25, 0.0, 0.25, 0.999, 1.0, 2.5, 1e6 + 0.125})
        {
            SCOPED_TRACE(::testing::Message() << "{" << whole << ", " << fraction << "}");
            const GraphTime time(whole, fraction);
            // Kept as an integer so that the final check subtracts the whole parts exactly. Adding
            // the fraction to 1.7e12 as a double first would round away its low digits.
            const int64_t ms = time.GetUnixMs().count();
            const double frac = time.GetFractionalMs().count();
            EXPECT_LT(std::fabs(frac), 1.0);
            // Nothing is asked of the sign when the whole part is 0, since the fraction alone then
            // carries it.
            if (ms > 0)
            {
                EXPECT_GE(frac, 0.0);
            }
            if (ms < 0)
            {
                EXPECT_LE(frac, 0.0);
            }
            // Same value: the whole parts differ by what moved out of the fraction.
            EXPECT_DOUBLE_EQ(static_cast<double>(ms - whole) + frac, fraction);
        }
    }
}

TEST(GraphTime, SerializationDataGivesBothFields)
{
    // 0.625 has an exact binary form and the pair is already normalised, so plain equality holds.
    const GraphTimeSerializationData data = GraphTime(1234, 0.625).GetSerializationData();
    EXPECT_EQ(data.mUnixMs, 1234);
    EXPECT_EQ(data.mFractionalMs, 0.625);
}

namespace {

struct ShiftCase
{
    GraphTime start;
    double seconds;
    int64_t expectedMs;
    double expectedFraction;
};

}  // namespace

TEST(GraphTime, ShiftBySeconds)
{
    // The first row is 1000.5 ms + 0.7 ms = 1001.2 ms. In the row with 0.999, adding 0.001 ms must
    // carry into the next millisecond, because the whole part is compared exactly. The last row
    // expects 1e-10 ms, well above the 1e-12 tolerance, so a lost step would show.
    const std::vector<ShiftCase> cases = {
        {GraphTime(1000, 0.5), 0.0007, 1001, 0.2},
        {GraphTime(1000, 0.5), -0.0007, 999, 0.8},
        {GraphTime(0, 0.25), -0.001, 0, -0.75},
        {GraphTime(0, 0.0), -0.0025, -2, -0.5},
        {GraphTime(-2, -0.5), 0.003, 0, 0.5},
        {GraphTime(1'700'000'000'000, 0.999), 1e-6, 1'700'000'000'001, 0.0},
        {GraphTime(1'700'000'000'000, 0.0), 86400.0, 1'700'086'400'000, 0.0},
        // Far from the epoch a sub-nanosecond step is still kept.
        {GraphTime(1'700'000'000'000, 0.0), 1e-13, 1'700'000'000'000, 1e-10},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.start << " + " << c.seconds << " s");
        EXPECT_TRUE(HasFieldsNear(c.start + c.seconds, c.expectedMs, c.expectedFraction));
        // Subtracting the negated shift must land on the same time, so one table covers both
        // operators and their compound forms.
        EXPECT_TRUE(HasFieldsNear(c.start - (-c.seconds), c.expectedMs, c.expectedFraction));
        GraphTime added = c.start;
        added += c.seconds;
        EXPECT_TRUE(HasFieldsNear(added, c.expectedMs, c.expectedFraction));
        GraphTime subtracted = c.start;
        subtracted -= -c.seconds;
        EXPECT_TRUE(HasFieldsNear(subtracted, c.expectedMs, c.expectedFraction));
        // The plain forms leave the operand alone.
        GraphTime unchanged = c.start;
        (void)(unchanged + c.seconds);
        // Compared exactly, because even a tiny change to the operand would be an error.
        EXPECT_TRUE(HasFields(unchanged, c.start.GetUnixMs().count(), c.start.GetFractionalMs().count()));
    }
}

TEST(GraphTime, ShiftByMillisecondDuration)
{
    using namespace std::chrono_literals;
    const GraphTime start(1000, 0.5);
    EXPECT_TRUE(HasFieldsNear(start + GraphTime::FractionalMilliseconds(0.7), 1001, 0.2));
    EXPECT_TRUE(HasFieldsNear(start - GraphTime::FractionalMilliseconds(0.7), 999, 0.8));
    // Any chrono unit is accepted: 1500 us is 1.5 ms, and 1000.5 + 1.5 = 1002.
    EXPECT_TRUE(HasFieldsNear(start + 1500us, 1002, 0.0));
    EXPECT_TRUE(HasFieldsNear(start - 2ms, 998, 0.5));
    EXPECT_TRUE(HasFieldsNear(start + 250ns, 1000, 0.50025));
    GraphTime moved = start;
    // The three steps cross the epoch both ways: 1000.5 - 1000.75 = -0.25, then + 1.25 = 1.0, then
    // - 2.5 = -1.5, stored as {-1, -0.5}.
    moved += GraphTime::FractionalMilliseconds(-1000.75);
    EXPECT_TRUE(HasFieldsNear(moved, 0, -0.25));
    moved -= GraphTime::FractionalMilliseconds(-1.25);
    EXPECT_TRUE(HasFieldsNear(moved, 1, 0.0));
    moved -= GraphTime::FractionalMilliseconds(2.5);
    EXPECT_TRUE(HasFieldsNear(moved, -1, -0.5));
}

TEST(GraphTime, DifferenceInSeconds)
{
    EXPECT_DOUBLE_EQ(GraphTime(1000, 0.5) - GraphTime(999, 0.25), 0.00125);
    // The result is this time minus the argument, so the earlier object gives a negative number.
    EXPECT_DOUBLE_EQ(GraphTime(999, 0.25).GetDifferenceSeconds(GraphTime(1000, 0.5)), -0.00125);
    // The whole milliseconds are subtracted as integers first: at a present-day time a
    // picosecond is still seen.
    EXPECT_DOUBLE_EQ(GraphTime(1'700'000'000'000, 1e-9) - GraphTime(1'700'000'000'000, 0.0), 1e-12);
    // 1 - 0.999999 cancels most digits and leaves the rounding error of the fraction, about 5e-17
    // ms. That is too much for a comparison in units of the last place, hence the absolute
    // tolerance.
    EXPECT_NEAR(GraphTime(1'700'000'000'001, 0.0) - GraphTime(1'700'000'000'000, 0.999999), 1e-9, 1e-19);
    EXPECT_DOUBLE_EQ(GraphTime(-1, -0.5) - GraphTime(1, 0.5), -0.003);
}

TEST(GraphTime, UnixTimeSeconds)
{
    // Near 1.7e9 s neighbouring doubles lie about 2.4e-7 s apart, so this form cannot carry the
    // full precision of the two fields.
    EXPECT_DOUBLE_EQ(GraphTime(1'700'000'000'123, 0.5).ToUnixTimeSeconds(), 1'700'000'000.1235);
    EXPECT_DOUBLE_EQ(GraphTime(-1500, 0.0).ToUnixTimeSeconds(), -1.5);
}

namespace {

// Exactly one of the three flags is true in each row; the other operators' answers are derived
// from them.
struct CompareCase
{
    const char* name;
    GraphTime a;
    GraphTime b;
    bool equal;
    bool less;
    bool greater;
};

}  // namespace

// The tolerance also works across a whole-millisecond step: 1001 - 1000.9999999999995 is 5e-13 ms,
// or 0.5 fs. In the "far apart" row the whole parts differ by 2^63 - 1, the largest difference
// that still fits int64_t.
TEST(GraphTime, ComparisonsAllowOneFemtosecond)
{
    // 1 fs = 1e-12 ms.
    const std::vector<CompareCase> cases = {
        {"identical", GraphTime(5, 0.25), GraphTime(5, 0.25), true, false, false},
        {"0.5 fs later", GraphTime(0, 5e-13), GraphTime(0, 0.0), true, false, false},
        {"0.5 fs earlier", GraphTime(0, 0.0), GraphTime(0, 5e-13), true, false, false},
        {"2 fs later", GraphTime(0, 2e-12), GraphTime(0, 0.0), false, false, true},
        {"2 fs earlier", GraphTime(0, 0.0), GraphTime(0, 2e-12), false, true, false},
        {"2 fs later, present day", GraphTime(1'700'000'000'000, 2e-12), GraphTime(1'700'000'000'000, 0.0), false,
         false, true},
        {"0.5 fs apart across a millisecond", GraphTime(1000, 0.9999999999995), GraphTime(1001, 0.0), true, false,
         false},
        {"one millisecond", GraphTime(1000, 0.0), GraphTime(1001, 0.0), false, true, false},
        {"either side of the epoch", GraphTime(-1, -0.5), GraphTime(0, 0.5), false, true, false},
        {"far apart", GraphTime(std::numeric_limits<int64_t>::min() / 2, 0.0),
         GraphTime(std::numeric_limits<int64_t>::max() / 2, 0.0), false, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a > c.b, c.greater);
        // Times within the tolerance count as equal, so both <= and >= hold for them.
        EXPECT_EQ(c.a <= c.b, !c.greater);
        EXPECT_EQ(c.a >= c.b, !c.less);
        // Swapped operands mirror the answers.
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.b < c.a, c.greater);
        EXPECT_EQ(c.b > c.a, c.less);
    }
}

TEST(GraphTime, DifferenceInSamplesRoundsHalvesAwayFromZero)
{
    const GraphTime origin(1'700'000'000'000, 0.0);
    // This start time differs from the origin, yet the results must match those of the bare rate:
    // only the sampling rate matters for a difference.
    const SamplingConfiguration sampling{1000.0, GraphTime(0, 0.0)};
    struct Case
    {
        double offsetMs;
        int64_t samples;
    };
    // At 1000 samples per second one sample lasts 1 ms, so the offsets read directly as sample
    // counts.
    for (const Case& c : std::vector<Case>{{1.5, 2}, {-1.5, -2}, {2.4, 2}, {2.6, 3}, {-2.4, -2}, {0.0, 0}})
    {
        SCOPED_TRACE(c.offsetMs);
        const GraphTime later = origin + GraphTime::FractionalMilliseconds(c.offsetMs);
        EXPECT_EQ(later.GetDifferenceSamples(origin, 1000.0), c.samples);
        EXPECT_EQ(later.GetDifferenceSamples(origin, sampling), c.samples);
    }
    EXPECT_EQ(GraphTime(1, 0.0).GetDifferenceSamples(GraphTime(0, 0.0), 100e6), 100'000);
}

// Absurd shifts stay defined (the saturating conversions); real times never get near.
TEST(GraphTime, NonFiniteShiftDoesNotWrapAround)
{
    // Casting an infinite double straight to an integer is undefined in C++. Saturation instead
    // leaves the result at the far end on the correct side, here beyond 1e15 ms.
    const GraphTime far = GraphTime(1000, 0.0) + std::numeric_limits<double>::infinity();
    EXPECT_GT(far, GraphTime(1'000'000'000'000'000, 0.0));
    const GraphTime early = GraphTime(1000, 0.0) - std::numeric_limits<double>::infinity();
    EXPECT_LT(early, GraphTime(-1'000'000'000'000'000, 0.0));
}

}  // namespace Zelkor::Testing
