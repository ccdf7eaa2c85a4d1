#pragma once
// The three controller-program formats and their parsers.
//
//  - Boot image (signature "CY", type 0xB0): sections of 32-bit words with load addresses,
//    a terminator with the entry address, and a checksum word. The controllers of
//    PeltoQor8, PeltoQor16 and Kez take it.
//  - Intel-HEX text: the 8051-based controllers of Pelto, Pelto16, Pelto4 and Pelto8.
//  - Smart-cable controller image: only its header fields and checksum are read.
//
//     auto bytes = ...;                                       // kept alive by the caller
//     FirmwareImageDescriptor image = ParseFirmwareImage(bytes);
//     VerifyBootImageChecksum(image);                         // before it goes anywhere
//
// A malformed boot or smart-cable image is rejected with FirmwareImageError carrying the
// reason ("Cannot read past end of data", ...); a malformed Intel-HEX text with
// std::runtime_error "invalid FW image" or "invalid FW image, invalid checksum". Nothing of
// a rejected image is returned. The parsers check the format only: the checksum checks
// are separate, and the download runs them before its first transfer.

#include "zelkor_base/Serialization.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace Zelkor {

struct FirmwareImageSection
{
    uint32_t address = 0;
    uint64_t size = 0;              // bytes: the word count × 4
    const uint8_t* data = nullptr;  // into the parsed bytes, not owned
};

struct FirmwareImageDescriptor
{
    std::vector<FirmwareImageSection> sections;  // in image order
    uint32_t entryAddress = 0;
    uint32_t checksum = 0;  // as stored in the image
    // The bytes the sections point into, when the descriptor's maker handed them over (a
    // program loaded from a file); empty when the caller keeps the bytes alive itself.
    std::shared_ptr<const void> storage;
};

struct IHexRecord
{
    uint8_t dataLength = 0;
    uint16_t address = 0;
    uint32_t recordType = 0;  // 0 data, 1 end of file
    std::vector<uint8_t> data;
    uint8_t checksum = 0;
    bool operator==(const IHexRecord&) const = default;
};

struct IHexFirmwareImageDescriptor
{
    std::vector<IHexRecord> records;  // in text order, every type, also after the end record
};

struct SmartMcuImageDescriptor
{
    uint64_t imageSize = 0;  // the image's byte count
    uint32_t embeddedSize = 0;
    uint16_t pid = 0;
    uint16_t vid = 0;
    uint32_t checksum = 0;            // as stored at 0xFC
    uint32_t calculatedChecksum = 0;  // CRC-32 of every byte but the stored checksum
    uint32_t bootloaderChipId = 0;
    bool operator==(const SmartMcuImageDescriptor&) const = default;

    // "/originalImageSizeBytes", "/embeddedSizeBytes", "/pid", "/vid", "/checksum",
    // "/calculatedChecksum", "/bootloaderChipId", in both directions.
    static void Serialize(SmartMcuImageDescriptor& self, SerializeData& data);
};

using FirmwareImageVariant =
    std::variant<FirmwareImageDescriptor, IHexFirmwareImageDescriptor, SmartMcuImageDescriptor>;

namespace FirmwareBytes {
// Little-endian reads at *position, which advances by the size read. Reading past the end
// throws FirmwareImageError "Cannot read past end of data" and leaves the position alone.
template <class T>
requires std::same_as<T, char> || std::same_as<T, unsigned short> || std::same_as<T, unsigned int> T
Read(std::span<const uint8_t> data, uint64_t* position);
}  // namespace FirmwareBytes

// Rejects: "Bad firmware signature, must be \"CY\"", "Unsupported firmware image type",
// "Cannot read past end of data" (also for a section that runs past the end).
FirmwareImageDescriptor ParseFirmwareImage(std::span<const uint8_t> image);

IHexFirmwareImageDescriptor ParseIHexFirmwareImage(std::string_view text);

// Rejects an image shorter than 256 bytes with "Cannot read past end of data". Neither the
// checksums nor the ids are compared here.
SmartMcuImageDescriptor ParseSmartMcuImage(std::span<const uint8_t> image);

// The sum, modulo 2^32, of every section's data as little-endian 32-bit words.
uint32_t ComputeBootImageChecksum(const FirmwareImageDescriptor& image);

// FirmwareImageError when the stored checksum differs from the computed one.
void VerifyBootImageChecksum(const FirmwareImageDescriptor& image);

// FirmwareImageError when a record before the first end record cannot be sent as it is: a
// type other than data, a data length that disagrees with its bytes, a wrong record
// checksum, or data beyond address 0xFFFF; also when there is no end record at all (a
// text cut short).
void VerifyIHexImage(const IHexFirmwareImageDescriptor& image);

// FirmwareImageError when the stored and the calculated checksum differ.
void VerifySmartMcuImage(const SmartMcuImageDescriptor& image);

}  // namespace Zelkor
