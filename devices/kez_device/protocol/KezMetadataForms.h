#pragma once
// Text forms of the board metadata records for log lines, usable wherever fmt formats a
// value with "{}" (format options are accepted and ignored). Enumerations appear by
// their enumerator names; a value without a name throws std::runtime_error "No such string".
// The JSON forms are the records' own Serialize functions (KezMetadata.h).
//
//     KEZ Device Metadata
//     	Metadata Version: Initial (1)
//     	Pod PN:           KezPod_4ch_200Mhz_12b_1000Ms (99200070)
//     	...

#include "kez_device/protocol/KezFirmwareVersion.h"
#include "kez_device/protocol/KezMetadata.h"
#include "kez_device/protocol/KezTemperatures.h"

#include <fmt/format.h>

#include <string_view>

namespace Zelkor {

std::string FormatKezDeviceMetadata(const KezDeviceMetadataNullable& metadata);
std::string FormatKezAfeMetadata(const KezAfeMetadata& metadata);
std::string FormatKezLaSmartCableMetadata(const KezLaSmartCableMetadata& metadata);

}  // namespace Zelkor

template <>
struct fmt::formatter<Zelkor::KezDeviceMetadataNullable> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::KezDeviceMetadataNullable& m, FormatContext& ctx) const
    {
        const std::string text = Zelkor::FormatKezDeviceMetadata(m);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<Zelkor::KezDeviceMetadata> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::KezDeviceMetadata& m, FormatContext& ctx) const
    {
        const std::string text = Zelkor::FormatKezDeviceMetadata(m.ToNullable());
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<Zelkor::KezAfeMetadata> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::KezAfeMetadata& m, FormatContext& ctx) const
    {
        const std::string text = Zelkor::FormatKezAfeMetadata(m);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<Zelkor::KezLaSmartCableMetadata> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::KezLaSmartCableMetadata& m, FormatContext& ctx) const
    {
        const std::string text = Zelkor::FormatKezLaSmartCableMetadata(m);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
