#pragma once
// SampleInterval: the sample numbers [mBegin, mEnd) of one channel; the end is
// exclusive, so an interval with mBegin == mEnd holds no sample. Equality is exact.

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>

namespace Zelkor::Graph {

struct SampleInterval
{
    int64_t mBegin = 0;
    int64_t mEnd = 0;

    int64_t Length() const { return mEnd - mBegin; }
    bool Contains(int64_t sample) const { return mBegin <= sample && sample < mEnd; }
    bool Contains(const SampleInterval& other) const { return other.mBegin >= mBegin && other.mEnd <= mEnd; }

    bool operator==(const SampleInterval&) const = default;
};

// The fmt text, "[3, 7)", for test output and streams.
std::ostream& operator<<(std::ostream& stream, const SampleInterval& interval);

}  // namespace Zelkor::Graph

// "[3, 7)". A format specifier is parsed as for a string but not applied.
template <>
struct fmt::formatter<Zelkor::Graph::SampleInterval> : fmt::formatter<fmt::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::Graph::SampleInterval& interval, FormatContext& ctx) const
    {
        return fmt::format_to(ctx.out(), "[{}, {})", interval.mBegin, interval.mEnd);
    }
};
