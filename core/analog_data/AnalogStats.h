#pragma once
// Minimum and maximum of a set of raw converter codes. The empty value {32767, -32768}
// is the identity of Merge, so statistics of parts can be merged in any order.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace Zelkor::Graph {

struct AnalogStats
{
    int16_t mMin = INT16_MAX;
    int16_t mMax = INT16_MIN;

    constexpr AnalogStats() = default;
    constexpr AnalogStats(int16_t min, int16_t max) : mMin(min), mMax(max) {}

    constexpr bool operator==(const AnalogStats&) const = default;

    constexpr void Merge(const AnalogStats& other)
    {
        mMin = std::min(mMin, other.mMin);
        mMax = std::max(mMax, other.mMax);
    }
    constexpr void Merge(int16_t code)
    {
        mMin = std::min(mMin, code);
        mMax = std::max(mMax, code);
    }
    constexpr bool IsEmpty() const { return mMin > mMax; }
};

static_assert(sizeof(AnalogStats) == 4, "stored statistics are pairs of 16-bit codes");

}  // namespace Zelkor::Graph

template <>
struct fmt::formatter<Zelkor::Graph::AnalogStats> : fmt::formatter<std::string_view>
{
    auto format(const Zelkor::Graph::AnalogStats& s, fmt::format_context& ctx) const
    {
        return fmt::format_to(ctx.out(), "{{min={}, max={}}}", s.mMin, s.mMax);
    }
};
