#pragma once
// FPGA configuration images of the legacy models. The maker's images are not part of this
// system: with ZELKOR_FIRMWARE_DIR set they are read from that folder (one file per image,
// named by the caller, e.g. "Pelto16Low.bit"); without it a deterministic placeholder of the
// exact size stands in, which is only ever sent to emulated devices.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zelkor {

struct FpgaImage
{
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    bool placeholder = false;
    std::string source;  // the file's path, or "placeholder"
};

// The image `fileName` of `size` bytes. A file that is missing, unreadable or of another size
// raises DeviceError naming the path; a placeholder on any backend but the emulated one raises
// DeviceError naming ZELKOR_FIRMWARE_DIR. Placeholders differ by `model`.
FpgaImage LoadFpgaImage(const std::string& fileName, uint64_t size, uint32_t model);

// The placeholder bytes: the placeholder marker, then a deterministic byte sequence.
std::vector<uint8_t> MakePlaceholderFpgaImage(uint64_t size, uint32_t model);

}  // namespace Zelkor
