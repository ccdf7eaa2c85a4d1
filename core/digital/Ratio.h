#pragma once
// A reduced fraction: the denominator is positive and carries no sign; 1/1 by default.
// Every digital sequence carries one (stored samples per sample); this type only keeps it.

#include <cstdint>

namespace Zelkor::Digital {

struct Ratio
{
    std::int64_t mNumerator = 1;
    std::int64_t mDenominator = 1;

    Ratio() = default;
    // Reduces by the greatest common divisor and moves the sign onto the numerator; a
    // denominator of 0 throws ZelkorException "Cannot have a ratio with a denominator of zero".
    Ratio(std::int64_t numerator, std::int64_t denominator);

    bool operator==(const Ratio&) const = default;

    // Euclid's algorithm; gcd(x, 0) = x and gcd(0, 0) = 0.
    static std::uint64_t GreatestCommonDivisor(std::uint64_t a, std::uint64_t b);
};

}  // namespace Zelkor::Digital
