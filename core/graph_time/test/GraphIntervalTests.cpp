/*
 * Checks how time intervals intersect, merge and unite, how half-open sample intervals contain
 * samples, and how sample numbers convert to times and back. Most tests walk a table of cases and
 * open a SCOPED_TRACE per row, so a failure tells which row it came from. EXPECT_EQ on times and
 * intervals accepts the comparison tolerance, so tests that care which stored value survived look
 * at the two fields through HasFields instead. The tests share only constants and helpers, so they
 * can run in any order.
 */
#include "graph_time/testing/GraphTestSupport.h"

#include "graph_time/GraphInterval.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// The default interval, expected below wherever a result would otherwise have its end before its
// begin.
const GraphInterval kZero{};

// 0.5 fs after a whole millisecond: equal to it within the tolerance.
GraphTime JustAfter(int64_t ms) { return GraphTime(ms, 5e-13); }

}  // namespace

TEST(GraphInterval, EqualityUsesTheTolerance)
{
    // Each end is off by 5e-16 s, half the tolerance of 1e-15 s.
    EXPECT_EQ(MsInterval(0, 10), (GraphInterval{JustAfter(0), JustAfter(10)}));
    // A millisecond at one end alone must already make a difference, so both ends have to take
    // part in the comparison.
    EXPECT_NE(MsInterval(0, 10), MsInterval(0, 11));
    EXPECT_NE(MsInterval(0, 10), MsInterval(1, 10));
}

TEST(GraphInterval, Intersection)
{
    struct Case
    {
        const char* name;
        GraphInterval a;
        GraphInterval b;
        GraphInterval expected;
    };
    // A real gap gives the zero interval, while touching intervals give an empty one at the point
    // where they meet: [0, 10) and [10, 20) give [10, 10). A gap of 0.5 fs counts as touching, so
    // that row expects 10 and not 0. The swapped rows hold the result independent of argument
    // order.
    const std::vector<Case> cases = {
        {"b after a", MsInterval(0, 10), MsInterval(20, 30), MsInterval(0, 0)},
        {"a after b", MsInterval(20, 30), MsInterval(0, 10), MsInterval(0, 0)},
        {"touching", MsInterval(0, 10), MsInterval(10, 20), MsInterval(10, 10)},
        {"touching, swapped", MsInterval(10, 20), MsInterval(0, 10), MsInterval(10, 10)},
        {"overlap", MsInterval(0, 10), MsInterval(5, 20), MsInterval(5, 10)},
        {"overlap, swapped", MsInterval(5, 20), MsInterval(0, 10), MsInterval(5, 10)},
        {"b inside a", MsInterval(0, 30), MsInterval(10, 20), MsInterval(10, 20)},
        {"a inside b", MsInterval(10, 20), MsInterval(0, 30), MsInterval(10, 20)},
        {"same", MsInterval(3, 7), MsInterval(3, 7), MsInterval(3, 7)},
        {"gap within the tolerance", MsInterval(0, 10), GraphInterval{JustAfter(10), GraphTime(20, 0.0)},
         MsInterval(10, 10)},
        {"empty a inside b", MsInterval(5, 5), MsInterval(0, 10), MsInterval(5, 5)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputeIntersection(c.a, c.b), c.expected);
    }
}

TEST(GraphInterval, CommonIntervalFoldsInListOrder)
{
    // An empty list is valid input and gives the zero interval.
    EXPECT_EQ(ComputeCommonInterval({}), kZero);
    EXPECT_EQ(ComputeCommonInterval({MsInterval(3, 9)}), MsInterval(3, 9));
    EXPECT_EQ(ComputeCommonInterval({MsInterval(0, 100), MsInterval(10, 90), MsInterval(20, 95)}), MsInterval(20, 90));
    // Once empty, the result stays at the point where it became empty.
    EXPECT_EQ(ComputeCommonInterval({MsInterval(0, 10), MsInterval(20, 30), MsInterval(0, 5)}), MsInterval(0, 0));
    // The third interval lies inside the first but cannot revive the result: the first two share
    // nothing and give [0, 0), which in turn shares nothing with [25, 26).
    EXPECT_EQ(ComputeCommonInterval({MsInterval(20, 30), MsInterval(0, 10), MsInterval(25, 26)}), MsInterval(0, 0));
}

TEST(GraphInterval, MergeByPolicy)
{
    using enum MergePolicy_impl::MergePolicy;
    struct Case
    {
        GraphInterval a;
        GraphInterval b;
        MergePolicy begin;
        MergePolicy end;
        GraphInterval expected;
    };
    // Earliest begin with Latest end acts as a union, the reverse as an intersection. For the
    // disjoint pair the reverse picks begin 200 and end 110, which is inverted and becomes the
    // zero interval; the touching pair picks 110 twice, which is empty but not inverted and is
    // kept.
    const std::vector<Case> cases = {
        {MsInterval(0, 10), MsInterval(5, 20), Earliest, Latest, MsInterval(0, 20)},
        {MsInterval(5, 20), MsInterval(0, 10), Earliest, Latest, MsInterval(0, 20)},
        {MsInterval(0, 10), MsInterval(5, 20), Latest, Earliest, MsInterval(5, 10)},
        {MsInterval(0, 10), MsInterval(5, 20), Earliest, Earliest, MsInterval(0, 10)},
        {MsInterval(0, 10), MsInterval(5, 20), Latest, Latest, MsInterval(5, 20)},
        // Disjoint: union spans the gap, intersection is the zero interval.
        {MsInterval(100, 110), MsInterval(200, 210), Earliest, Latest, MsInterval(100, 210)},
        {MsInterval(100, 110), MsInterval(200, 210), Latest, Earliest, kZero},
        {MsInterval(100, 110), MsInterval(110, 120), Latest, Earliest, MsInterval(110, 110)},
    };
    for (const auto& c : cases)
    {
        // These rows have no name, so the trace prints the operands and policies.
        SCOPED_TRACE(::testing::Message() << fmt::format("{} {} {} {}", c.a, c.b, c.begin, c.end));
        EXPECT_EQ(MergeGraphInterval(c.a, c.b, c.begin, c.end), c.expected);
    }
}

TEST(GraphInterval, MergeTiesKeepTheFirstIntervalsEnds)
{
    const GraphInterval a = MsInterval(0, 10);
    const GraphInterval b{JustAfter(0), JustAfter(10)};
    for (const MergePolicy policy : {MergePolicy::Earliest, MergePolicy::Latest})
    {
        const GraphInterval merged = MergeGraphInterval(a, b, policy, policy);
        EXPECT_TRUE(HasFields(merged.mBegin, 0, 0.0));
        EXPECT_TRUE(HasFields(merged.mEnd, 10, 0.0));
        // With the operands swapped the 5e-13 fractions must survive, which rules out a merge that
        // picks the smaller or larger raw value.
        const GraphInterval swapped = MergeGraphInterval(b, a, policy, policy);
        EXPECT_TRUE(HasFields(swapped.mBegin, 0, 5e-13));
        EXPECT_TRUE(HasFields(swapped.mEnd, 10, 5e-13));
    }
}

TEST(GraphInterval, OptionalForms)
{
    using Optional = std::optional<GraphInterval>;
    const Optional none;
    const Optional inverted = MsInterval(30, 20);
    struct Case
    {
        const char* name;
        Optional a;
        Optional b;
        Optional intersection;
        Optional unionOf;
    };
    // A missing operand leaves the other as the result, for the intersection too; the result is
    // missing only when both are. A disjoint intersection is still a present value, the zero
    // interval. A lone inverted operand is not passed through but becomes zero as well.
    const std::vector<Case> cases = {
        {"both", MsInterval(0, 10), MsInterval(5, 20), MsInterval(5, 10), MsInterval(0, 20)},
        {"disjoint", MsInterval(0, 10), MsInterval(20, 30), kZero, MsInterval(0, 30)},
        {"only a", MsInterval(0, 10), none, MsInterval(0, 10), MsInterval(0, 10)},
        {"only b", none, MsInterval(5, 20), MsInterval(5, 20), MsInterval(5, 20)},
        {"neither", none, none, none, none},
        {"only an inverted a", inverted, none, kZero, kZero},
        {"only an inverted b", none, inverted, kZero, kZero},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IntersectGraphInterval(c.a, c.b), c.intersection);
        EXPECT_EQ(UnionGraphInterval(c.a, c.b), c.unionOf);
    }
}

TEST(GraphInterval, PlainUnion)
{
    EXPECT_EQ(UnionGraphInterval(MsInterval(5, 20), MsInterval(0, 10)), MsInterval(0, 20));
    EXPECT_EQ(UnionGraphInterval(MsInterval(0, 10), MsInterval(20, 30)), MsInterval(0, 30));
    // The earliest begin is 30 and the latest end 25, so even the union is inverted and falls back
    // to zero.
    EXPECT_EQ(UnionGraphInterval(MsInterval(30, 20), MsInterval(40, 25)), kZero);
}

TEST(SampleInterval, LengthAndContains)
{
    const SampleInterval interval{3, 7};
    EXPECT_EQ(interval.Length(), 4);
    EXPECT_EQ((SampleInterval{-5, -5}).Length(), 0);
    struct SampleCase
    {
        int64_t sample;
        bool inside;
    };
    // The samples on either side of both bounds: 3 is the first inside, 6 the last, and 7 is
    // already outside.
    for (const SampleCase& c : std::vector<SampleCase>{{2, false}, {3, true}, {6, true}, {7, false}})
    {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(interval.Contains(c.sample), c.inside);
    }
    struct IntervalCase
    {
        SampleInterval other;
        bool inside;
    };
    // The empty {5, 5} counts as contained because only the bounds are compared. {2, 7} fails on
    // its begin alone, {3, 8} on its end alone.
    const std::vector<IntervalCase> intervals = {
        {{3, 7}, true}, {{4, 6}, true}, {{5, 5}, true}, {{2, 7}, false}, {{3, 8}, false}, {{8, 9}, false},
    };
    for (const IntervalCase& c : intervals)
    {
        SCOPED_TRACE(fmt::format("{}", c.other));
        EXPECT_EQ(interval.Contains(c.other), c.inside);
    }
    EXPECT_EQ(interval, (SampleInterval{3, 7}));
    EXPECT_NE(interval, (SampleInterval{3, 8}));
}

TEST(SamplingConfiguration, EqualityIsExactOnRateAndTolerantOnStart)
{
    const SamplingConfiguration sampling{1e6, GraphTime(1000, 0.0)};
    EXPECT_EQ(sampling, (SamplingConfiguration{1e6, JustAfter(1000)}));
    // Near 1e6 a double still resolves 1e-9, so the two rates really differ, and no tolerance
    // applies to them.
    EXPECT_NE(sampling, (SamplingConfiguration{1e6 + 1e-9, GraphTime(1000, 0.0)}));
    // 1e-9 ms is 1e-12 s, a thousand times the tolerance.
    EXPECT_NE(sampling, (SamplingConfiguration{1e6, GraphTime(1000, 1e-9)}));
}

TEST(SampleTimes, ToGraphTime)
{
    struct Case
    {
        int64_t sample;
        double rate;
        GraphTime start;
        int64_t expectedMs;
        double expectedFraction;
    };
    // The row at 8000 samples per second adds 0.125 ms to a fraction of 0.875, which carries into
    // the next whole millisecond. In the last row the sum is whole -1 with fraction 0.25;
    // normalising gives the fraction the sign of the whole part, hence 0 and -0.75.
    const std::vector<Case> cases = {
        {1, 1e6, GraphTime(), 0, 0.001},
        {-1, 1e6, GraphTime(), 0, -0.001},
        {1'000'000, 1e6, GraphTime(), 1000, 0.0},
        {3, 3.0, GraphTime(1'700'000'000'000, 0.5), 1'700'000'001'000, 0.5},
        {3, 4.0, GraphTime(1'700'000'000'000, 0.5), 1'700'000'000'750, 0.5},
        {1, 8000.0, GraphTime(1'700'000'000'000, 0.875), 1'700'000'000'001, 0.0},
        {1'000'000'000'000, 100e6, GraphTime(5, 0.0), 10'000'005, 0.0},
        {-1, 1000.0, GraphTime(0, 0.25), 0, -0.75},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "sample " << c.sample << " at " << c.rate << " from " << c.start);
        EXPECT_TRUE(HasFieldsNear(ToGraphTime(c.sample, c.rate, c.start), c.expectedMs, c.expectedFraction));
        EXPECT_TRUE(HasFieldsNear(ToGraphTime(c.sample, SamplingConfiguration{c.rate, c.start}), c.expectedMs,
                                  c.expectedFraction));
    }
}

TEST(SampleTimes, SampleZeroIsTheStartTimeExactly)
{
    const GraphTime start(1'700'000'000'000, 0.123456789);
    const GraphTime time = ToGraphTime(0, SamplingConfiguration{3.0, start});
    // Sample 0 returns before any division by the rate, so the fraction must come back unchanged,
    // not merely near.
    EXPECT_TRUE(HasFields(time, 1'700'000'000'000, 0.123456789));
}

TEST(SampleTimes, IntervalConversions)
{
    const SamplingConfiguration sampling{1e6, GraphTime()};
    // Halves round away from zero, each end on its own.
    const GraphInterval halves{GraphTime(0, 0.0005), GraphTime(0, 0.0015)};
    // One sample lasts 0.001 ms here, so the ends lie at samples 0.5 and 1.5.
    EXPECT_EQ(halves.ToSampleInterval(sampling), (SampleInterval{1, 2}));
    const GraphInterval negativeHalves{GraphTime(0, -0.0015), GraphTime(0, -0.0005)};
    EXPECT_EQ(negativeHalves.ToSampleInterval(sampling), (SampleInterval{-2, -1}));

    const GraphTime start(1'700'000'000'000, 0.25);
    // The negative begin lies before the start time, which is allowed.
    const SampleInterval samples{-7, 123'456'789};
    const GraphInterval times = ToGraphInterval(samples, 48'000.0, start);
    EXPECT_EQ(times, ToGraphInterval(samples, SamplingConfiguration{48'000.0, start}));
    EXPECT_EQ(times.mBegin, ToGraphTime(-7, 48'000.0, start));
    EXPECT_EQ(times.mEnd, ToGraphTime(123'456'789, 48'000.0, start));
    // Back to samples at a present-day start.
    EXPECT_EQ(times.ToSampleInterval(48'000.0, start), samples);
    EXPECT_EQ(times.ToSampleInterval(SamplingConfiguration{48'000.0, start}), samples);
}

TEST(MergePolicy, FixedValuesAndNames)
{
    // Pins both numbers and names, so reordering or renaming the enumerators fails here.
    EXPECT_EQ(static_cast<int>(MergePolicy::Earliest), 0);
    EXPECT_EQ(static_cast<int>(MergePolicy::Latest), 1);
    EXPECT_EQ(EnumToName(MergePolicy::Latest), "Latest");
    EXPECT_EQ(NameToEnum<MergePolicy>("Earliest"), MergePolicy::Earliest);
}

}  // namespace Zelkor::Testing
