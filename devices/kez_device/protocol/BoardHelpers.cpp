/*
 * Stateless checks on values the caller passes in: version comparison, list lookup, cutting text
 * out of a log, and mapping USB ids to a cable kind. Both text functions return views into the
 * caller's characters, so that storage must outlive the result.
 */
#include "kez_device/protocol/BoardHelpers.h"

#include <algorithm>

namespace Zelkor {

FirmwareVersionRequirement CompareFirmwareVersions(const KezFirmwareVersion& device, const KezFirmwareVersion& required,
                                                   bool allowNewerPatch)
{
    // With 1.0.54 required, 1.0.55 is Supported only if allowNewerPatch is set; otherwise it falls
    // through every test below to Unsupported.
    const bool sameLine = device.major == required.major && device.minor == required.minor;
    if (sameLine && (device.patch == required.patch || (device.patch > required.patch && allowNewerPatch)))
        return FirmwareVersionRequirement::Supported;
    if (device.major < required.major)
        return FirmwareVersionRequirement::UpdateRequired;
    if (device.major > required.major)
        return FirmwareVersionRequirement::Unsupported;
    // The majors are equal here, so patch counts only on equal minors: against 1.2.5, 1.1.9 needs
    // an update, while 1.3.0 is Unsupported.
    if (device.minor < required.minor || (device.minor == required.minor && device.patch < required.patch))
        return FirmwareVersionRequirement::UpdateRequired;
    return FirmwareVersionRequirement::Unsupported;
}

FirmwareVersionRequirement IsSupportedVersion(const KezFirmwareVersion& version,
                                              std::span<const KezFirmwareVersion> supported)
{
    return std::find(supported.begin(), supported.end(), version) != supported.end()
               ? FirmwareVersionRequirement::Supported
               : FirmwareVersionRequirement::Unsupported;
}

std::optional<std::string_view> FindAssertLine(std::string_view text)
{
    if (text.size() < 7)
        return std::nullopt;
    const std::size_t at = text.find("\nASSERT");
    if (at == std::string_view::npos)
        return std::nullopt;
    // Skips the matched line feed: "\nASSERT x\nmore" gives begin 1, end 9 and the result "ASSERT
    // x".
    const std::size_t begin = at + 1;
    const std::size_t end = text.find('\n', begin);
    return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

std::string_view AssertLogText(std::string_view ring)
{
    // The explicit length 2 keeps the NUL in the search set; with neither byte present, the whole
    // ring is returned.
    return ring.substr(0, ring.find_first_of(std::string_view("\0\xff", 2)));
}

std::optional<SmartCableType> SmartCableTypeFromUsbIds(uint32_t ids)
{
    const auto vendor = static_cast<uint16_t>(ids & 0xFFFF);
    const auto product = static_cast<uint16_t>(ids >> 16);
    if (vendor != kKezMakerVendorId)
        return std::nullopt;
    if (product == kDigitalProbeProductId)
        return SmartCableType::DigitalProbe;
    if (product == kDiffDigitalProbeProductId)
        return SmartCableType::DiffDigitalProbe;
    return std::nullopt;
}

}  // namespace Zelkor
