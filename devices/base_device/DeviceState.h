#pragma once
// The lifecycle state of a device: initialising (with progress and an optional message),
// ready, or failed (final). Printed as "DSInitializing(msg=..., progress=50%)", "DSReady()"
// and "DSError(...)".

#include "zelkor_base/DeviceType.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace Zelkor {

struct DSInitializing
{
    double progress = 0;  // fraction done, 0 at the start
    std::optional<std::string> msg;
};

struct DSReady
{
};

struct DSError
{
    std::string message;
};

using DeviceState = std::variant<DSInitializing, DSReady, DSError>;

std::string ToString(const DeviceState& state);

struct DeviceId
{
    uint64_t id = 0;
    DeviceType type = DeviceType::Unknown;
    bool operator==(const DeviceId&) const = default;
};

}  // namespace Zelkor

template <>
struct fmt::formatter<Zelkor::DeviceState> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::DeviceState& state, FormatContext& ctx) const
    {
        return fmt::formatter<std::string_view>::format(Zelkor::ToString(state), ctx);
    }
};
