#pragma once
// The controller firmware's version as the instrument reports it, and its JSON form
// ("/major", "/minor", "/patch", one byte each). Versions compare by major, then minor,
// then patch.

#include "zelkor_base/Serialization.h"

#include <compare>
#include <cstdint>

namespace Zelkor {

struct KezFirmwareVersion
{
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;

    friend bool operator==(const KezFirmwareVersion&, const KezFirmwareVersion&) = default;
    friend auto operator<=>(const KezFirmwareVersion&, const KezFirmwareVersion&) = default;

    static void Serialize(KezFirmwareVersion& self, SerializeData& data)
    {
        SerializeByPointer(self.major, "/major", data);
        SerializeByPointer(self.minor, "/minor", data);
        SerializeByPointer(self.patch, "/patch", data);
    }
};

}  // namespace Zelkor

// "1.0.54"
template <>
struct fmt::formatter<Zelkor::KezFirmwareVersion> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::KezFirmwareVersion& v, FormatContext& ctx) const
    {
        return fmt::format_to(ctx.out(), "{}.{}.{}", v.major, v.minor, v.patch);
    }
};
