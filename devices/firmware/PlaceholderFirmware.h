#pragma once
// Placeholder controller programs. The maker's programs are not part of this system; tests
// and the emulated devices use images generated here instead, with exactly the layouts of
// the real ones (sections, addresses, entry point, record counts, sizes) and valid
// checksums, so that every parser and download path runs as with the real data.
//
// Every placeholder begins its lowest-addressed data with kPlaceholderMarker. No controller
// program starts that way, so the download recognises a placeholder by its bytes, however
// it was obtained, and never sends one to a real device (FirmwareDownload.h).

#include "firmware/FirmwareImage.h"

#include "base_device/DeviceModels.h"
#include "zelkor_base/DeviceType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Zelkor {

inline constexpr std::string_view kPlaceholderMarker = "ZELKOR-PLACEHOLDER";

// The layout of the maker's program for the type (its DeviceModel row): Pelto, Pelto16,
// Pelto4, Pelto8 (text), PeltoQor8, PeltoQor16 and Kez (boot images); nothing for any other type.
std::optional<ControllerImageLayout> GetControllerImageLayout(DeviceType type);

// Byte count of a boot image / character count of a text made from the layout.
uint64_t ImageSize(const BootImageLayout& layout);
uint64_t ImageSize(const HexImageLayout& layout);

// Deterministic: the same layout and model give the same bytes. The model value goes into
// four data bytes right after the marker, so images of one layout differ there (and in the
// checksum) only.
std::vector<uint8_t> MakePlaceholderBootImage(const BootImageLayout& layout, uint32_t model);
std::string MakePlaceholderHexImage(const HexImageLayout& layout, uint32_t model);

// The placeholder of the type's program as file bytes (a text as its characters); the
// type must have a layout (assertion "firmware not available for device").
std::vector<uint8_t> MakePlaceholderProgram(DeviceType type);

// Whether the image's lowest-addressed data starts with the marker: the first section of a
// boot image; the data of the records before the end record of a text, in order.
bool IsPlaceholderImage(const FirmwareImageVariant& image);

}  // namespace Zelkor
