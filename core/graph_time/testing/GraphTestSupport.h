#pragma once
// Shared helpers of the time tests: intervals of whole milliseconds and exact field checks.

#include "graph_time/GraphInterval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace Zelkor::Testing {

// Interval of whole milliseconds.
inline Graph::GraphInterval MsInterval(int64_t begin, int64_t end)
{
    return {Graph::GraphTime(begin, 0.0), Graph::GraphTime(end, 0.0)};
}

// The stored fields, exactly (not through the tolerant comparison).
inline ::testing::AssertionResult HasFields(const Graph::GraphTime& time, int64_t unixMs, double fractionalMs)
{
    if (time.GetUnixMs().count() == unixMs && time.GetFractionalMs().count() == fractionalMs)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << time << " expected unixMs=" << unixMs << " fractionalMs=" << fractionalMs;
}

// The stored fields, the fraction within a few double roundings.
inline ::testing::AssertionResult HasFieldsNear(const Graph::GraphTime& time, int64_t unixMs, double fractionalMs,
                                                double fractionTolerance = 1e-12)
{
    if (time.GetUnixMs().count() == unixMs &&
        std::fabs(time.GetFractionalMs().count() - fractionalMs) <= fractionTolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << time << " expected unixMs=" << unixMs << " fractionalMs~" << fractionalMs;
}

}  // namespace Zelkor::Testing
