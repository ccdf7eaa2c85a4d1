#include "graph_time/GraphTime.h"

#include "graph_time/SamplingConfiguration.h"

#include "zelkor_base/Serialization.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdlib>
#include <iomanip>
#include <ostream>

namespace Zelkor::Graph {

namespace {

using boost::multiprecision::uint128_t;

// A signed count as its two's-complement value modulo 2^128.
uint128_t ToTwosComplement(int64_t value)
{
    uint128_t result = static_cast<uint64_t>(value);
    if (value < 0)
        result |= uint128_t(~uint64_t{0}) << 64;
    return result;
}

// A double truncated toward zero, as its two's-complement value modulo 2^128.
uint128_t TruncateToTwosComplement(double value)
{
    if (value < 0.0)
        return uint128_t(0) - uint128_t(std::trunc(-value));
    return uint128_t(std::trunc(value));
}

}  // namespace

int64_t GraphTime::GetDifferenceSamples(const GraphTime& other, const SamplingConfiguration& sampling) const
{
    return GetDifferenceSamples(other, sampling.mSampleRate);
}

double GraphTime::operator%(double periodSeconds) const
{
    // Unchecked fixed-width arithmetic: products wrap modulo 2^128, as intended for
    // the two's-complement inputs.
    const uint128_t total = ToTwosComplement(mUnixMs.count()) * uint128_t(1'000'000'000u) +
                            TruncateToTwosComplement(mFractionalMs.count() * 1e9);
    const uint128_t period = TruncateToTwosComplement(periodSeconds * 1e12);
    const uint128_t remainder = total % period;  // throws std::overflow_error("Division by zero.")
    return remainder.convert_to<double>() / 1e12;
}

void GraphTime::Serialize(GraphTime& time, SerializeData& data)
{
    SerializeByPointer(time.mUnixMs, "/unixTimeMilliseconds", data);
    SerializeByPointer(time.mFractionalMs, "/fractionalMilliseconds", data);
}

std::ostream& operator<<(std::ostream& stream, const GraphTime& time)
{
    const std::streamsize precision = stream.precision();
    const std::ios_base::fmtflags flags = stream.flags();
    stream << "GraphTime(unixMs=" << time.GetUnixMs().count() << ", fractionalMs=" << std::fixed
           << std::setprecision(17) << time.GetFractionalMs().count() << ")";
    stream.precision(precision);
    stream.flags(flags);
    return stream;
}

std::string FormatGraphTime(const GraphTime& time)
{
    const int64_t unixMs = time.GetUnixMs().count();
    int64_t seconds = unixMs / 1000;
    int64_t nanoseconds =
        Detail::TruncateToInt64(static_cast<double>(unixMs % 1000) * 1e6 + time.GetFractionalMs().count() * 1e6);
    // Double rounding can carry the nanoseconds to a whole second, and a time that was
    // never normalised can mix signs; settle both so the text reads as one number.
    constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
    seconds = Detail::AddSaturating(seconds, nanoseconds / kNanosecondsPerSecond);
    nanoseconds %= kNanosecondsPerSecond;
    if (seconds > 0 && nanoseconds < 0)
    {
        --seconds;
        nanoseconds += kNanosecondsPerSecond;
    }
    else if (seconds < 0 && nanoseconds > 0)
    {
        ++seconds;
        nanoseconds -= kNanosecondsPerSecond;
    }
    const bool negative = seconds < 0 || nanoseconds < 0;
    const uint64_t secondsMagnitude =
        seconds < 0 ? uint64_t{0} - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
    return fmt::format("{}{}.{:09d}", negative ? "-" : "", secondsMagnitude, std::llabs(nanoseconds));
}

}  // namespace Zelkor::Graph
