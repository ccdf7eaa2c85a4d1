#pragma once
// The kinds of USB instrument the system talks to. The values are fixed: they are stored
// and compared elsewhere. Two vocabularies: the enumerator names ("PeltoQor8"), which JSON
// and fmt show, and the display names shown to users ("Pelto Qor 8").

#include "zelkor_base/Enum.h"

#include <optional>
#include <string_view>
#include <unordered_map>

namespace Zelkor {

ZELKOR_ENUM(DeviceType, Pelto = 0, Pelto16 = 1, Pelto4 = 4, Pelto8 = 5, PeltoQor8 = 6, PeltoQor16 = 7, Kez = 12,
            Unknown = 100)

// Display name -> type, for every type but Unknown; never changed after start-up.
extern const std::unordered_map<std::string_view, DeviceType>& gDeviceTypeNames;

// The display name of `type`. A type without one (Unknown, or a value outside the table)
// is a programming error and ends the process through a failed assertion.
std::string_view DeviceTypeToString(DeviceType type);

// The type whose display name is exactly `name` (case-sensitive), if any.
std::optional<DeviceType> DeviceTypeFromString(std::string_view name);

}  // namespace Zelkor
