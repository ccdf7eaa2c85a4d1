#pragma once
// The affine map between raw converter codes and physical values (volts):
// y = x * mScale + mTranslation.

#include "zelkor_base/Serialization.h"

#include <fmt/format.h>

#include <cstdint>

namespace Zelkor::Graph {

struct LinearTransform
{
    double mScale = 1.0;
    double mTranslation = 0.0;

    constexpr LinearTransform() = default;
    constexpr LinearTransform(double scale, double translation) : mScale(scale), mTranslation(translation) {}

    // The transform that maps inputReference to outputReference and stretches input
    // differences by outputSpan / inputSpan.
    constexpr LinearTransform(double inputSpan, double inputReference, double outputSpan, double outputReference)
        : mScale(outputSpan / inputSpan), mTranslation(outputReference - (outputSpan / inputSpan) * inputReference)
    {
    }
    static constexpr LinearTransform FromRanges(double inputSpan, double inputReference, double outputSpan,
                                                double outputReference)
    {
        return {inputSpan, inputReference, outputSpan, outputReference};
    }

    constexpr double Apply(double x) const { return x * mScale + mTranslation; }
    constexpr double Apply(int16_t code) const { return static_cast<double>(code) * mScale + mTranslation; }
    // Single-precision form: both coefficients are rounded to float first and the
    // arithmetic stays in float (bulk conversions for export).
    constexpr float ApplyFloat(int16_t code) const
    {
        return static_cast<float>(code) * static_cast<float>(mScale) + static_cast<float>(mTranslation);
    }

    // Undoes this transform; a zero scale gives infinities or NaN, as IEEE arithmetic does.
    constexpr LinearTransform Inverse() const { return {1.0 / mScale, -mTranslation / mScale}; }

    constexpr bool operator==(const LinearTransform&) const = default;

    // JSON form: "/scale" then "/translation", both numbers, read and written alike.
    static void Serialize(LinearTransform& transform, SerializeData& data)
    {
        SerializeByPointer(transform.mScale, "/scale", data);
        SerializeByPointer(transform.mTranslation, "/translation", data);
    }
};

// The transform that applies first, then second.
constexpr LinearTransform ComposeLinearTransforms(const LinearTransform& first, const LinearTransform& second)
{
    return {second.mScale * first.mScale, second.mScale * first.mTranslation + second.mTranslation};
}

}  // namespace Zelkor::Graph

template <>
struct fmt::formatter<Zelkor::Graph::LinearTransform> : fmt::formatter<std::string_view>
{
    auto format(const Zelkor::Graph::LinearTransform& t, fmt::format_context& ctx) const
    {
        return fmt::format_to(ctx.out(), "{{scale={}, translation={}}}", t.mScale, t.mTranslation);
    }
};
