/*
 * Turns the bytes of boot images, Intel-HEX texts and smart-cable images into descriptors, and
 * checks them. Parsing and verifying are separate steps: the boot-image and smart-cable parsers
 * record the stored checksum without judging it, and the matching Verify function must be called
 * before the image is used. The Intel-HEX parser does test each line's checksum, while its Verify
 * function adds the rules that a download depends on. Binary fields are read through one
 * bounds-checked reader that moves a position forward.
 */
#include "firmware/FirmwareImage.h"

#include "firmware/FirmwareErrors.h"

#include "zelkor_base/Checksum.h"
#include "zelkor_base/TextUtilities.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Zelkor {

namespace {

constexpr uint8_t kImageTypeNormal = 0xB0;

// Smart-cable header offsets.
constexpr uint64_t kChipIdOffset = 0xEC;
constexpr uint64_t kEmbeddedSizeOffset = 0xF4;
constexpr uint64_t kPidOffset = 0xF8;
constexpr uint64_t kVidOffset = 0xFA;
constexpr uint64_t kChecksumOffset = 0xFC;
// The checksum field takes four bytes, 0xFC to 0xFF, so the bytes after it start here.
constexpr uint64_t kAfterChecksum = 0x100;

// Assembles a little-endian word whatever the host's byte order: 78 56 34 12 gives 0x12345678. The
// caller must ensure that four bytes are readable.
uint32_t ReadWordAt(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void ThrowPastEnd() { throw FirmwareImageError("Cannot read past end of data"); }

}  // namespace

namespace FirmwareBytes {

template <class T>
requires std::same_as<T, char> || std::same_as<T, unsigned short> || std::same_as<T, unsigned int> T
Read(std::span<const uint8_t> data, uint64_t* position)
{
    // The position is compared with the size first, because the unsigned subtraction would
    // otherwise wrap to a huge remainder. On failure the position stays as it was.
    if (*position > data.size() || data.size() - *position < sizeof(T))
        ThrowPastEnd();
    uint32_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<uint32_t>(data[*position + i]) << (8 * i);
    *position += sizeof(T);
    return static_cast<T>(value);
}

// The template's body is visible only here, so other sources can link just these three
// instantiations; a new field type needs its own line and a place in the constraint.
template char Read<char>(std::span<const uint8_t>, uint64_t*);
template unsigned short Read<unsigned short>(std::span<const uint8_t>, uint64_t*);
template unsigned int Read<unsigned int>(std::span<const uint8_t>, uint64_t*);

}  // namespace FirmwareBytes

using FirmwareBytes::Read;

FirmwareImageDescriptor ParseFirmwareImage(std::span<const uint8_t> image)
{
    uint64_t position = 0;
    // Elements of a braced list are evaluated from left to right, so the two reads take the bytes
    // in file order. Function arguments would not guarantee that.
    const char signature[2] = {Read<char>(image, &position), Read<char>(image, &position)};
    if (!(signature[0] == 'C' && signature[1] == 'Y'))
        throw FirmwareImageError("Bad firmware signature, must be \"CY\"");
    Read<char>(image, &position);  // control byte, not examined
    // Where char is signed, 0xB0 would read as -80 and fail the comparison; the cast restores the
    // byte value.
    const auto image_type = static_cast<uint8_t>(Read<char>(image, &position));
    if (image_type != kImageTypeNormal)
        throw FirmwareImageError("Unsupported firmware image type");

    FirmwareImageDescriptor descriptor;
    for (;;)
    {
        // Each section starts with a word count and an address. A count of zero marks the end: its
        // address is the entry point and the checksum follows. Bytes after that are not looked at.
        const uint32_t words = Read<unsigned int>(image, &position);
        const uint32_t address = Read<unsigned int>(image, &position);
        if (words == 0)
        {
            descriptor.entryAddress = address;
            descriptor.checksum = Read<unsigned int>(image, &position);
            return descriptor;
        }
        // Widening comes before the multiplication: 0x40000000 words are 0x100000000 bytes, which
        // would wrap to 0 in 32 bits and slip past the size check.
        const uint64_t size = static_cast<uint64_t>(words) * 4;
        // The section's bytes must lie inside the image, so no section points past its end.
        if (image.size() - position < size)
            ThrowPastEnd();
        // Only a pointer is stored, so the caller must keep the image bytes alive as long as the
        // descriptor, for example through its storage member.
        descriptor.sections.push_back({address, size, image.data() + position});
        position += size;
    }
}

IHexFirmwareImageDescriptor ParseIHexFirmwareImage(std::string_view text)
{
    IHexFirmwareImageDescriptor descriptor;
    for (;;)
    {
        // Text before a colon is skipped, and a text without one gives an empty descriptor instead
        // of an error; VerifyIHexImage later rejects that for its lack of an end record.
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return descriptor;
        const std::size_t lineFeed = text.find('\n', colon);
        const std::size_t end = lineFeed == std::string_view::npos ? text.size() : lineFeed;
        const std::vector<uint8_t> bytes = Utilities::HexToBytes(text.substr(colon + 1, end - colon - 1));

        // Five bytes is the shortest record: length, two address bytes, type and checksum, with no
        // data.
        if (bytes.size() < 5)
            throw std::runtime_error("invalid FW image");
        const uint8_t length = bytes[0];
        if (bytes.size() < static_cast<std::size_t>(length) + 5)
            throw std::runtime_error("invalid FW image");
        // The checksum byte brings the 8-bit sum of the line to zero. For 01 00 10 00 AA 45 the
        // first five bytes add up to 0xBB, and 0x45 more makes 0x100, which is 0 in eight bits.
        uint8_t sum = 0;
        for (const uint8_t b : bytes)
            sum = static_cast<uint8_t>(sum + b);
        if (sum != 0)
            throw std::runtime_error("invalid FW image, invalid checksum");

        IHexRecord record;
        record.dataLength = length;
        // The address is stored high byte first, unlike the boot image's fields: 12 34 means
        // 0x1234.
        record.address = static_cast<uint16_t>(bytes[1] * 256 + bytes[2]);
        record.recordType = bytes[3];
        record.data.assign(bytes.begin() + 4, bytes.begin() + 4 + length);
        record.checksum = bytes[4 + length];
        descriptor.records.push_back(std::move(record));

        // After a last line without a line feed the text becomes empty, so the next search finds
        // no colon and the loop returns.
        text = lineFeed == std::string_view::npos ? std::string_view{} : text.substr(lineFeed + 1);
    }
}

SmartMcuImageDescriptor ParseSmartMcuImage(std::span<const uint8_t> image)
{
    SmartMcuImageDescriptor descriptor;
    uint64_t position = kChipIdOffset;
    descriptor.bootloaderChipId = Read<unsigned int>(image, &position);
    position = kEmbeddedSizeOffset;
    descriptor.embeddedSize = Read<unsigned int>(image, &position);
    position = kPidOffset;
    descriptor.pid = Read<unsigned short>(image, &position);
    position = kVidOffset;
    descriptor.vid = Read<unsigned short>(image, &position);
    position = kChecksumOffset;
    descriptor.checksum = Read<unsigned int>(image, &position);
    descriptor.imageSize = image.size();
    // The read at 0xFC has succeeded by now, so the image holds at least 0x100 bytes and both
    // slices are in range. In an image of exactly that size the second is empty.
    const uint32_t head = ComputeCrc32(0, image.first(kChecksumOffset));
    // The first result is passed on as the starting value, so the CRC runs over both parts as if
    // joined, leaving out the stored checksum itself.
    descriptor.calculatedChecksum = ComputeCrc32(head, image.subspan(kAfterChecksum));
    return descriptor;
}

// Adds the section contents as little-endian words, wrapping at 32 bits. Section addresses and the
// entry address do not count, so the sum cannot reveal a change in them. Parsed sections are whole
// words; in others, a tail shorter than four bytes is left out.
uint32_t ComputeBootImageChecksum(const FirmwareImageDescriptor& image)
{
    uint32_t sum = 0;
    for (const FirmwareImageSection& section : image.sections)
        for (uint64_t offset = 0; offset + 4 <= section.size; offset += 4)
            sum += ReadWordAt(section.data + offset);
    return sum;
}

void VerifyBootImageChecksum(const FirmwareImageDescriptor& image)
{
    const uint32_t computed = ComputeBootImageChecksum(image);
    if (computed != image.checksum)
        throw FirmwareImageError(fmt::format("Firmware image checksum mismatch: stored 0x{:08X}, computed 0x{:08X}",
                                             image.checksum, computed));
}

void VerifyIHexImage(const IHexFirmwareImageDescriptor& image)
{
    for (const IHexRecord& record : image.records)
    {
        // Success is possible only here, at the first end-of-file record, which is also where the
        // download stops.
        if (record.recordType == 1)
            return;
        // The download sends each record as data at its 16-bit address, so a record of another
        // type, such as an extended address, would be written as if it were program bytes.
        if (record.recordType != 0)
            throw FirmwareImageError(fmt::format("Intel-HEX record of type {} at address 0x{:04X} cannot be sent",
                                                 record.recordType, record.address));
        // The parser makes these two agree; the test matters for descriptors filled in some other
        // way.
        if (record.data.size() != record.dataLength)
            throw FirmwareImageError(fmt::format("Intel-HEX record at address 0x{:04X} claims {} bytes and holds {}",
                                                 record.address, record.dataLength, record.data.size()));
        uint8_t sum = static_cast<uint8_t>(record.dataLength + (record.address >> 8) + (record.address & 0xFF) +
                                           record.recordType + record.checksum);
        for (const uint8_t b : record.data)
            sum = static_cast<uint8_t>(sum + b);
        if (sum != 0)
            throw FirmwareImageError(
                fmt::format("Intel-HEX record at address 0x{:04X} has a wrong checksum", record.address));
        // The end may touch 0x10000 but not pass it: 16 bytes at 0xFFF0 are accepted, 17 are not.
        if (static_cast<uint32_t>(record.address) + record.data.size() > 0x10000)
            throw FirmwareImageError(
                fmt::format("Intel-HEX record at address 0x{:04X} runs past address 0xFFFF", record.address));
    }
    throw FirmwareImageError("Intel-HEX image has no end-of-file record");
}

void VerifySmartMcuImage(const SmartMcuImageDescriptor& image)
{
    // ParseSmartMcuImage only records both values, so a damaged image goes unnoticed until this
    // comparison is made.
    if (image.checksum != image.calculatedChecksum)
        throw FirmwareImageError(
            fmt::format("Smart-cable image checksum mismatch: stored 0x{:08X}, calculated 0x{:08X}", image.checksum,
                        image.calculatedChecksum));
}

void SmartMcuImageDescriptor::Serialize(SmartMcuImageDescriptor& self, SerializeData& data)
{
    // The paths are the external names of the fields and differ from the members in places, as
    // here, so renaming a member must leave its path alone.
    SerializeByPointer(self.imageSize, "/originalImageSizeBytes", data);
    SerializeByPointer(self.embeddedSize, "/embeddedSizeBytes", data);
    SerializeByPointer(self.pid, "/pid", data);
    SerializeByPointer(self.vid, "/vid", data);
    SerializeByPointer(self.checksum, "/checksum", data);
    SerializeByPointer(self.calculatedChecksum, "/calculatedChecksum", data);
    SerializeByPointer(self.bootloaderChipId, "/bootloaderChipId", data);
}

}  // namespace Zelkor
