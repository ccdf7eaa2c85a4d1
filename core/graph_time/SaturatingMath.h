#pragma once
// Integer helpers for the time arithmetic. Real times stay far inside these limits;
// the helpers only keep absurd inputs (a shift by an infinite number of seconds, a
// fraction read unchecked from JSON) from being undefined behaviour: results then
// stick at the int64 limits instead.

#include <cstdint>
#include <limits>

namespace Zelkor::Graph::Detail {

// Truncation toward zero; NaN gives 0, values beyond the range give the nearest limit.
constexpr int64_t TruncateToInt64(double value)
{
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (value >= kTwoTo63)
        return std::numeric_limits<int64_t>::max();
    if (value >= -kTwoTo63)
        return static_cast<int64_t>(value);
    if (value < -kTwoTo63)
        return std::numeric_limits<int64_t>::min();
    return 0;  // NaN
}

constexpr int64_t AddSaturating(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

constexpr int64_t MultiplySaturating(int64_t a, int64_t b)
{
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return product;
}

// a - b as a double; the integer difference is taken first so that close times of any
// era keep full precision.
constexpr double DifferenceAsDouble(int64_t a, int64_t b)
{
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return static_cast<double>(a) - static_cast<double>(b);
    return static_cast<double>(difference);
}

}  // namespace Zelkor::Graph::Detail
