#pragma once
// The instrument's images other than its controller program "1.0.54": the 8-byte boot stub
// its SPI flash starts with during an update, the two FPGA bitstreams, and two spare
// controller programs that no flow of the system selects.
//
// The bitstreams are the maker's FPGA designs and not part of this system. A user names a
// folder in ZELKOR_FIRMWARE_DIR holding "KezFpga0.bit" (image type 0, 4,661,304 bytes) and
// "KezFpga1.bit" (image type 1, 4,672,084 bytes); without it the generated placeholder of
// the exact size is used, which only the emulated instrument accepts. (A single file named
// by ZELKOR_FPGA_IMAGE overrides both; the bring-up handles that variable.)
//
// Placeholder bitstream layout, all integers little-endian, S = the image's size:
//   [0, 18)      "ZELKOR-PLACEHOLDER" (kPlaceholderMarker)
//   [18, 26)     "KEZ-FPGA"           (kKezFpgaPlaceholderMagic)
//   [26]         image type, 0 or 1
//   [27]         layout version, 1
//   [28, 32)     u32 S
//   [32, S - 4)  filler: the byte at file offset k is (k * 131 + 17 * type) mod 256
//   [S - 4, S)   u32 CRC-32 (IEEE, the plain CRC-32 of ComputeCrc32 with seed 0) of [0, S - 4)

#include "firmware/ControllerPrograms.h"
#include "firmware/PlaceholderFirmware.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor {

// The USB ids the controller's boot loader shows when the flash starts with the stub.
inline constexpr uint16_t kKezBootLoaderVendorId = 0x5A4B;
inline constexpr uint16_t kKezBootLoaderProductId = 0x0C0B;

// "CY", control byte 0x1C, image type 0xB2, u16 product id, u16 vendor id.
inline constexpr std::size_t kKezBootStubBytes = 8;
std::span<const uint8_t> GetKezBootStub();

inline constexpr std::array<uint32_t, 2> kKezFpgaBitstreamSizes = {4'661'304, 4'672'084};
inline constexpr std::string_view kKezFpgaPlaceholderMagic = "KEZ-FPGA";
inline constexpr uint32_t kKezFpgaPlaceholderHeaderBytes = 32;

// The file name of an image type in ZELKOR_FIRMWARE_DIR ("KezFpga0.bit"); type 0 or 1.
std::string KezFpgaBitstreamFileName(uint32_t imageType);

// Deterministic placeholder of the type's exact size (layout above); type 0 or 1 (assertion).
std::vector<uint8_t> MakePlaceholderFpgaBitstream(uint32_t imageType);
// Whether the bytes are a complete, intact placeholder: marker, magic, size and CRC-32.
bool IsPlaceholderFpgaBitstream(std::span<const uint8_t> bytes);

struct KezFpgaBitstream
{
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    bool placeholder = false;
    std::string source;  // the file's path, or "placeholder"
};

// The type's bitstream: the file in ZELKOR_FIRMWARE_DIR when the variable is set (a
// missing, unreadable or empty file throws FirmwareImageError), else the placeholder,
// made once per process.
KezFpgaBitstream LoadKezFpgaBitstream(uint32_t imageType);

// The spare controller programs "v0.0.0" and "v99.0.0" (`major` 0 or 99, assertion): boot
// images of 266,320 bytes. From ZELKOR_FIRMWARE_DIR as "Kez-v0.0.0.img" and
// "Kez-v99.0.0.img" when the variable is set (as above), else the placeholder of the layout
// below with the major as its model, made once per process.
inline constexpr uint64_t kKezSpareProgramBytes = 266'320;
BootImageLayout GetKezSpareProgramLayout();
std::string KezSpareProgramFileName(uint8_t major);
ControllerProgram LoadKezSpareProgram(uint8_t major);

}  // namespace Zelkor
