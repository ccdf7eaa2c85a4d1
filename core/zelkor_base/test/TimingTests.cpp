/*
 * Checks the log records and number formats of two timing helpers, a scope object and a wrapper
 * around a callable. Exact figures are tested by handing fixed durations to the Detail functions,
 * since real times vary from run to run. The tests that really run something look only at the
 * number of records, their wording and the source location they carry.
 */
#include "zelkor_base/Timing.h"

#include "zelkor_base/testing/CallSite.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace Zelkor::Testing {

using testing::HasSubstr;

TEST(TimedScopeReport, LogsOnlyAboveOneMillisecond)
{
    struct Case
    {
        int64_t nanoseconds;
        const char* expected;  // null: no record
    };
    // The limit is exclusive: exactly 1'000'000 ns logs nothing, and one nanosecond more logs a
    // time that still prints as 1.000. Times are rounded here, so 2.345678 ms becomes 2.346.
    const Case cases[] = {
        {0, nullptr},
        {1'000'000, nullptr},
        {1'000'001, "Probe finished, took 1.000 ms"},
        {2'345'678, "Probe finished, took 2.346 ms"},
        {12'000'000'000, "Probe finished, took 12000.000 ms"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.nanoseconds);
        // A fresh capture for each case keeps the records of earlier cases out of the count.
        LogCapture log;
        Detail::ReportTimedScope("Probe", std::chrono::nanoseconds(c.nanoseconds), std::source_location::current());
        const auto lines = log.LinesContaining("Probe finished");
        if (c.expected == nullptr)
            EXPECT_TRUE(lines.empty());
        else
        {
            // The assertion stops the test when there is no record, before lines[0] is read.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], HasSubstr(c.expected));
            EXPECT_THAT(lines[0], HasSubstr("[main] [info]"));
        }
    }
}

TEST(TimedScopeReport, RealScopeCarriesTheCallSite)
{
    LogCapture log;
    {
        // The record is written when the scope object is destroyed, so the inner block must end
        // before the log is searched. The 5 ms sleep puts the duration above the 1 ms limit.
        TimedScope scope("SleepyScope");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto lines = log.LinesContaining("SleepyScope finished, took ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(CallSite("TimingTests.cpp:", "Timing.h:")));
}

TEST(TimeThisReport, SecondsAreTruncatedToWholeMilliseconds)
{
    struct Case
    {
        int64_t nanoseconds;
        const char* expected;
    };
    // Digits past the millisecond are cut, not rounded: 1'999'999 ns gives 0.001 where rounding
    // would give 0.002. Trailing zeros go as well, so 250 ms reads 0.25 and whole seconds have no
    // point.
    const Case cases[] = {
        {1'234'500'000, "1.234"}, {250'000'000, "0.25"}, {12'500'000'000, "12.5"},
        {999'999, "0"},           {1'999'999, "0.001"},  {3'000'000'000, "3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Detail::FormatTruncatedSeconds(std::chrono::nanoseconds(c.nanoseconds)), c.expected) << c.nanoseconds;
}

TEST(TimeThisReport, LogsStartAndEndAroundTheCallable)
{
    LogCapture log;
    bool ran = false;
    // The wrapper returns what the callable returns, so it can be put around an expression whose
    // result is needed.
    const int result = TimeThis("StepOne", [&] {
        ran = true;
        return 41 + 1;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, 42);
    const auto lines = log.LinesContaining("StepOne");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("Starting \"StepOne\""));
    // The time itself depends on the machine's load; its form is checked above.
    EXPECT_THAT(lines[1], testing::ContainsRegex("Finished \"StepOne\", took [0-9.]+s"));
    EXPECT_THAT(lines[0], HasSubstr(CallSite("TimingTests.cpp:", "Timing.h:")));
}

TEST(TimeThisReport, ExceptionPassesThroughWithoutTheSecondRecord)
{
    LogCapture log;
    EXPECT_THROW(TimeThis("FailingStep", [] { throw std::runtime_error("step failed"); }), std::runtime_error);
    const auto lines = log.LinesContaining("FailingStep");
    // The start record is written before the callable runs, so it survives the exception, while
    // the finish record belongs to a normal return.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Starting \"FailingStep\""));
}

}  // namespace Zelkor::Testing
