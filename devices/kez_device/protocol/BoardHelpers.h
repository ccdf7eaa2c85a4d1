#pragma once
// Small pure rules shared by the device object and the instruments: whether the controller
// firmware's version is acceptable, a smart cable's firmware against a list, the assertion
// line of the firmware's assert log, instrument indexes versus smart-cable ports, and a
// smart cable's kind from its USB ids.

#include "kez_device/protocol/KezFirmwareVersion.h"

#include "zelkor_base/Enum.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Zelkor {

ZELKOR_ENUM_TYPED(FirmwareVersionRequirement, int32_t, Supported = 0, UpdateRequired = 1, Unsupported = 2)
ZELKOR_ENUM_TYPED(SmartCableType, int32_t, DigitalProbe = 0, DiffDigitalProbe = 1)

// The controller firmware version this host is built for.
inline constexpr KezFirmwareVersion kKezRequiredFirmwareVersion{1, 0, 54};

// The maker's USB vendor id and the smart cables' product ids.
inline constexpr uint16_t kKezMakerVendorId = 0x5A4B;
inline constexpr uint16_t kDigitalProbeProductId = 0x0C10;
inline constexpr uint16_t kDiffDigitalProbeProductId = 0x0C11;

// Supported for the same version (or a newer patch when allowed); UpdateRequired for an
// older one; Unsupported for a newer one or another line.
FirmwareVersionRequirement CompareFirmwareVersions(const KezFirmwareVersion& device, const KezFirmwareVersion& required,
                                                   bool allowNewerPatch);
// Supported when the list holds the version, else Unsupported.
FirmwareVersionRequirement IsSupportedVersion(const KezFirmwareVersion& version,
                                              std::span<const KezFirmwareVersion> supported);

// The first line that starts with "ASSERT" after a line feed, up to (not including) the next
// line feed or the end; nothing for a text shorter than 7 characters or without one.
std::optional<std::string_view> FindAssertLine(std::string_view text);

// The text an assert log ring holds, read from its start index: up to the first unwritten
// byte (0x00, or 0xFF of erased flash); empty when nothing was written.
std::string_view AssertLogText(std::string_view ring);

// Index 0 is the oscilloscope, 1..5 the smart-cable ports 0..4; neither checks its range.
constexpr int InstrumentIndexToSmartCablePort(int index) { return index - 1; }
constexpr int SmartCablePortToInstrumentIndex(int port) { return port + 1; }

// ids: vendor id in bits 15..0, product id in bits 31..16.
std::optional<SmartCableType> SmartCableTypeFromUsbIds(uint32_t ids);

}  // namespace Zelkor
