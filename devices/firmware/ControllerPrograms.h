#pragma once
// Where the controller programs come from. The maker's programs are not shipped with this
// system: the user names a folder in ZELKOR_FIRMWARE_DIR that holds them, one file per
// device type, named by the type ("Pelto.hex", "Pelto16.hex", "Pelto4.hex", "Pelto8.hex",
// "PeltoQor8.img", "PeltoQor16.img", "Kez.img"). Without the variable every program is the
// generated placeholder of its type (PlaceholderFirmware.h), which only emulated devices
// accept.
//
//     FirmwareImageVariant image = GetFirmwareForDeviceType(DeviceType::Pelto4);
//     DownloadFirmware(device, image);

#include "firmware/FirmwareImage.h"

#include "zelkor_base/DeviceType.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

inline constexpr const char* kFirmwareDirVariable = "ZELKOR_FIRMWARE_DIR";

struct ControllerProgram
{
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // the file's bytes (a text as its characters)
    bool placeholder = false;
    std::string source;  // the file's path, or "placeholder"
};

// The file name of the type's program in ZELKOR_FIRMWARE_DIR ("PeltoQor8.img"); the type
// must have a program (assertion "firmware not available for device").
std::string ControllerProgramFileName(DeviceType type);

// The type's program: the file in ZELKOR_FIRMWARE_DIR when the variable is set (a missing,
// unreadable or empty file throws FirmwareImageError naming the path and the variable),
// else the placeholder, generated once per process. Types without a program are an
// assertion, as above. The bytes are not parsed or checked here.
ControllerProgram LoadControllerProgram(DeviceType type);

// LoadControllerProgram for Pelto, Pelto16, Pelto4, Pelto8, PeltoQor8 and PeltoQor16,
// parsed anew on every call: the boot image (alternative 0, holding the bytes in its
// storage) or the Intel-HEX text (alternative 1). A malformed file is rejected as its
// parser rejects it. Any other type (Kez too) is a programming error: assertion "false"
// with "firmware not available for device".
FirmwareImageVariant GetFirmwareForDeviceType(DeviceType type);

// The whole file as bytes; FirmwareImageError "<what> {path} cannot be read: <reason>".
std::shared_ptr<const std::vector<uint8_t>> ReadImageFile(const std::string& path);

// The file of that name in ZELKOR_FIRMWARE_DIR, read whole, when the variable is set (a
// missing, unreadable or empty file throws FirmwareImageError naming the path and the
// variable); nothing when it is unset.
struct FirmwareDirFile
{
    std::string path;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};
std::optional<FirmwareDirFile> ReadFirmwareDirFile(const std::string& fileName);

}  // namespace Zelkor
