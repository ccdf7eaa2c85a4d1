/*
 * Brings a fraction to lowest terms by dividing unsigned magnitudes by their greatest common
 * divisor, with the sign worked out separately.
 */
#include "digital/Ratio.h"

#include "zelkor_base/Exceptions.h"

#include <algorithm>

namespace Zelkor::Digital {
namespace {

// Negates in unsigned arithmetic, because -value would overflow for the lowest 64-bit value.
std::uint64_t Magnitude(std::int64_t value)
{
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t Ratio::GreatestCommonDivisor(std::uint64_t a, std::uint64_t b)
{
    while (b != 0)
    {
        // Without this return, a zero a would become the divisor of the remainder below.
        if (a == 0)
            return b;
        const std::uint64_t smaller = std::min(a, b);
        const std::uint64_t larger = std::max(a, b);
        a = smaller;
        b = larger % smaller;
    }
    return a;
}

Ratio::Ratio(std::int64_t numerator, std::int64_t denominator)
{
    if (denominator == 0)
        throw ZelkorException("Cannot have a ratio with a denominator of zero");
    const std::uint64_t n = Magnitude(numerator);
    const std::uint64_t d = Magnitude(denominator);
    // 6/-4 has g = 2 and becomes -3/2; 0/-5 takes g = 5 and becomes 0/1.
    const std::uint64_t g = numerator == 0 ? d : GreatestCommonDivisor(n, d);
    const bool negative = (numerator < 0) != (denominator < 0) && numerator != 0;
    const std::uint64_t reducedNumerator = n / g;
    mNumerator = negative ? static_cast<std::int64_t>(std::uint64_t{0} - reducedNumerator)
                          : static_cast<std::int64_t>(reducedNumerator);
    mDenominator = static_cast<std::int64_t>(d / g);
}

}  // namespace Zelkor::Digital
