#pragma once
// Exact fixed-point text of doubles, as std::to_chars(fixed, precision) and printf give it
// (the binary value rounded to the decimals, halves to even, a "-" whenever the sign bit
// is set), but fast for the values export files hold: the value times 10^decimals is
// formed exactly in 128-bit integers. Values whose scaled integer does not fit in 64 bits,
// infinities and NaN go through std::to_chars.

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace Zelkor::Graph {

// Most bytes one call writes, for any double and up to 17 decimals.
inline constexpr size_t kMaxFixedTextBytes = 330;

namespace FixedFormatDetail {

inline constexpr std::array<uint64_t, 18> kPowersOfTen = {1ull,
                                                          10ull,
                                                          100ull,
                                                          1000ull,
                                                          10000ull,
                                                          100000ull,
                                                          1000000ull,
                                                          10000000ull,
                                                          100000000ull,
                                                          1000000000ull,
                                                          10000000000ull,
                                                          100000000000ull,
                                                          1000000000000ull,
                                                          10000000000000ull,
                                                          100000000000000ull,
                                                          1000000000000000ull,
                                                          10000000000000000ull,
                                                          100000000000000000ull};

inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes exactly `digits` (at most 4) digits of value, zero-padded, at out.
inline void WriteShort(char* out, uint64_t value, int digits)
{
    char* p = out + digits;
    while (digits >= 2)
    {
        const uint64_t pair = value % 100;
        value /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * pair, 2);
        digits -= 2;
    }
    if (digits == 1)
        *--p = static_cast<char>('0' + value % 10);
}

// Writes the four digits of value (below 10000) at out.
inline void WriteFour(char* out, uint64_t value)
{
    std::memcpy(out, kDigitPairs + 2 * (value / 100), 2);
    std::memcpy(out + 2, kDigitPairs + 2 * (value % 100), 2);
}

// Writes exactly `digits` digits of value, zero-padded, at out. Eight digits at a time
// from the end, as two independent groups of four: the chains of divisions stay short.
inline void WritePadded(char* out, uint64_t value, int digits)
{
    while (digits > 8)
    {
        const uint64_t low = value % 100000000;
        value /= 100000000;
        digits -= 8;
        WriteFour(out + digits, low / 10000);
        WriteFour(out + digits + 4, low % 10000);
    }
    if (digits > 4)
    {
        WriteShort(out, value / 10000, digits - 4);
        WriteFour(out + digits - 4, value % 10000);
    }
    else
        WriteShort(out, value, digits);
}

inline int DigitCount(uint64_t value)
{
    int count = 1;
    while (value >= 10)
    {
        value /= 10;
        ++count;
    }
    return count;
}

inline char* Fallback(char* out, double value, int decimals)
{
    return std::to_chars(out, out + kMaxFixedTextBytes, value, std::chars_format::fixed, decimals).ptr;
}

}  // namespace FixedFormatDetail

// Writes value with `decimals` (0..17) digits after the point; returns the end.
template <int Decimals>
inline char* FormatFixed(char* out, double value)
{
    static_assert(Decimals >= 0 && Decimals <= 17);
    using namespace FixedFormatDetail;
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0x7FF)
        return Fallback(out, value, Decimals);
    const uint64_t mantissa =
        biased == 0 ? (bits & ((uint64_t{1} << 52) - 1)) : ((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52));
    const int exponent = biased == 0 ? -1074 : biased - 1075;
    constexpr uint64_t kScale = kPowersOfTen[Decimals];
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kScale;  // below 2^113
    unsigned __int128 n = 0;
    if (exponent >= 0)
    {
        if (exponent > 12)
            return Fallback(out, value, Decimals);
        n = scaled << exponent;
    }
    else
    {
        const int shift = -exponent;
        if (shift < 128)
        {
            n = scaled >> shift;
            const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            if (rest > half || (rest == half && (n & 1) != 0))
                ++n;
        }
        // else: the value is below half a unit of the last decimal and rounds to 0.
    }
    if ((n >> 64) != 0)
        return Fallback(out, value, Decimals);
    const uint64_t whole = static_cast<uint64_t>(n);
    if ((bits >> 63) != 0)
        *out++ = '-';
    const uint64_t integer = whole / kScale;
    const uint64_t fraction = whole % kScale;
    const int integerDigits = DigitCount(integer);
    WritePadded(out, integer, integerDigits);
    out += integerDigits;
    if constexpr (Decimals > 0)
    {
        *out++ = '.';
        WritePadded(out, fraction, Decimals);
        out += Decimals;
    }
    return out;
}

// The same with the decimals chosen at run time (0..17).
char* FormatFixed(char* out, double value, int decimals);

}  // namespace Zelkor::Graph
