#include "zelkor_base/DeviceType.h"

#include "zelkor_base/Assert.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace Zelkor {

namespace {

// Built on first use, so a lookup from another file's start-up code finds it filled.
const std::unordered_map<std::string_view, DeviceType>& DeviceTypeNames()
{
    static const std::unordered_map<std::string_view, DeviceType> names = {
        {"Pelto", DeviceType::Pelto},           {"Pelto16", DeviceType::Pelto16},
        {"Pelto 4", DeviceType::Pelto4},        {"Pelto 8", DeviceType::Pelto8},
        {"Pelto Qor 8", DeviceType::PeltoQor8}, {"Pelto Qor 16", DeviceType::PeltoQor16},
        {"Pelto KEZ", DeviceType::Kez},
    };
    return names;
}

// The enumerator name, or the number for a value the enumeration does not declare, so
// that the report of a bad value cannot itself fail.
std::string Describe(DeviceType type)
{
    const auto& values = ZelkorEnumValues(type);
    if (std::find(std::begin(values), std::end(values), type) != std::end(values))
        return std::string(EnumToName(type));
    return std::to_string(static_cast<int>(type));
}

}  // namespace

const std::unordered_map<std::string_view, DeviceType>& gDeviceTypeNames = DeviceTypeNames();

std::string_view DeviceTypeToString(DeviceType type)
{
    for (const auto& [name, entry] : DeviceTypeNames())
        if (entry == type)
            return name;
    const std::string message = fmt::format("Should not have a missing device type; missing type: {}", Describe(type));
    ZELKOR_ASSERT(false, message);
    return {};  // not reached
}

std::optional<DeviceType> DeviceTypeFromString(std::string_view name)
{
    const auto& names = DeviceTypeNames();
    const auto found = names.find(name);
    if (found == names.end())
        return std::nullopt;
    return found->second;
}

}  // namespace Zelkor
