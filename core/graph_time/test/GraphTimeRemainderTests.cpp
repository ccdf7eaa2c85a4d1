/*
 * Checks the remainder of a GraphTime by a period, both taken in seconds, as it comes out of
 * whole-picosecond arithmetic. Anything finer than a picosecond is lost from the time, and a
 * period that fine counts as zero.
 */
#include "graph_time/testing/GraphTestSupport.h"

#include "graph_time/GraphTime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

// Present-day times hold about 1.7e21 ps, beyond 64 bits: only exact wide integers
// give the sub-millisecond phase that a periodic signal needs.
TEST(GraphTimeRemainder, ExactOnPicoseconds)
{
    struct Case
    {
        GraphTime time;
        double period;
        double expected;
    };
    // For the first row, 1 s is 1e12 ps and the period 3e11 ps, which leaves 1e11 ps, or 0.1 s.
    const std::vector<Case> cases = {
        {GraphTime(1000, 0.0), 0.3, 0.1},
        {GraphTime(1'700'000'000'123, 0.25), 0.001, 0.00025},
        {GraphTime(1'700'000'000'123, 0.25), 1.0, 0.12325},
        {GraphTime(1'700'000'000'123, 0.25), 0.000001, 0.0},
        {GraphTime(1'700'000'000'123, 0.25), 0.0003, 0.00015},
        {GraphTime(86'400'000LL * 20'000 + 5, 0.5), 86'400.0, 0.0055},
        {GraphTime(0, 1e-9), 1.0, 1e-12},  // one picosecond
        {GraphTime(1'700'000'000'000, 0.0), 1.0, 0.0},
        {GraphTime(1'700'000'000'007, 0.0), 0.004, 0.003},
        {GraphTime(0, 0.0), 1e-9, 0.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.time << " % " << c.period);
        EXPECT_DOUBLE_EQ(c.time % c.period, c.expected);
    }
}

TEST(GraphTimeRemainder, FractionBelowAPicosecondIsDropped)
{
    // 5e-10 ms is half a picosecond.
    EXPECT_EQ(GraphTime(1'700'000'000'000, 5e-10) % 1.0, 0.0);
}

TEST(GraphTimeRemainder, PeriodBelowAPicosecondIsDivisionByZero)
{
    // 1e-13 s is a tenth of a picosecond, so it becomes 0 ps and fails just as 0.0 does.
    for (const double period : {0.0, 1e-13, -1e-13})
    {
        SCOPED_TRACE(period);
        try
        {
            (void)(GraphTime(1000, 0.0) % period);
            // Without this, a division that throws nothing would pass unnoticed.
            FAIL() << "no error";
        }
        catch (const std::overflow_error& e)
        {
            EXPECT_STREQ(e.what(), "Division by zero.");
        }
    }
}

}  // namespace Zelkor::Testing
