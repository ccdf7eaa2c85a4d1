/*
 * Supplies the instrument's boot stub, FPGA bitstreams and spare controller programs. The two
 * loaders work alike: a file found by ReadFirmwareDirFile wins, otherwise a placeholder is
 * generated under a lock, kept for the life of the process and shared by its callers.
 * MakePlaceholderFpgaBitstream and IsPlaceholderFpgaBitstream write and check the same fixed
 * offsets, so a change to one needs the same change in the other.
 */
#include "firmware/KezImages.h"

#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareErrors.h"
#include "firmware/PlaceholderFirmware.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Checksum.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <mutex>

namespace Zelkor {

namespace {

constexpr uint8_t kLayoutVersion = 1;

void PutWord(uint8_t* at, uint32_t value)
{
    // Shifting fixes the byte order whatever the host's is: 4,661,304 (0x00472038) is stored as 38
    // 20 47 00.
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetWord(const uint8_t* at)
{
    // Each byte is widened before its shift, because a promoted int would have a top byte of 0x80
    // or more shifted into its sign bit.
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

std::span<const uint8_t> GetKezBootStub()
{
    // Static storage keeps the returned span valid after the call. Both ids go low byte first, so
    // product id 0x0C0B becomes 0B 0C.
    static constexpr uint8_t stub[kKezBootStubBytes] = {
        'C',
        'Y',
        0x1C,
        0xB2,
        static_cast<uint8_t>(kKezBootLoaderProductId & 0xFF),
        static_cast<uint8_t>(kKezBootLoaderProductId >> 8),
        static_cast<uint8_t>(kKezBootLoaderVendorId & 0xFF),
        static_cast<uint8_t>(kKezBootLoaderVendorId >> 8),
    };
    return stub;
}

std::string KezFpgaBitstreamFileName(uint32_t imageType)
{
    ZELKOR_ASSERT(imageType < kKezFpgaBitstreamSizes.size(), "FPGA image type must be 0 or 1");
    return fmt::format("KezFpga{}.bit", imageType);
}

std::vector<uint8_t> MakePlaceholderFpgaBitstream(uint32_t imageType)
{
    ZELKOR_ASSERT(imageType < kKezFpgaBitstreamSizes.size(), "FPGA image type must be 0 or 1");
    const uint32_t size = kKezFpgaBitstreamSizes[imageType];
    std::vector<uint8_t> bytes(size);
    std::memcpy(bytes.data(), kPlaceholderMarker.data(), kPlaceholderMarker.size());
    std::memcpy(bytes.data() + 18, kKezFpgaPlaceholderMagic.data(), kKezFpgaPlaceholderMagic.size());
    bytes[26] = static_cast<uint8_t>(imageType);
    bytes[27] = kLayoutVersion;
    PutWord(bytes.data() + 28, size);
    // The product may wrap at 2^32 without changing the low byte. For type 1, offset 32 gives 4192
    // + 17 = 4209, which is 0x71 modulo 256.
    for (uint32_t k = kKezFpgaPlaceholderHeaderBytes; k < size - 4; ++k)
        bytes[k] = static_cast<uint8_t>(k * 131u + 17u * imageType);
    // The CRC covers everything before it, so it has to be written last.
    PutWord(bytes.data() + size - 4, ComputeCrc32(0, std::span<const uint8_t>(bytes.data(), size - 4)));
    return bytes;
}

bool IsPlaceholderFpgaBitstream(std::span<const uint8_t> bytes)
{
    // This must come first: the checks below read fixed offsets up to 31 and the last four bytes
    // without further bounds checks.
    if (bytes.size() < kKezFpgaPlaceholderHeaderBytes + 4)
        return false;
    if (std::memcmp(bytes.data(), kPlaceholderMarker.data(), kPlaceholderMarker.size()) != 0 ||
        std::memcmp(bytes.data() + 18, kKezFpgaPlaceholderMagic.data(), kKezFpgaPlaceholderMagic.size()) != 0)
        return false;
    const uint32_t type = bytes[26];
    // The order matters: the type is range-checked before the last operand uses it as an index.
    if (type >= kKezFpgaBitstreamSizes.size() || bytes[27] != kLayoutVersion ||
        GetWord(bytes.data() + 28) != bytes.size() || bytes.size() != kKezFpgaBitstreamSizes[type])
        return false;
    return ComputeCrc32(0, bytes.first(bytes.size() - 4)) == GetWord(bytes.data() + bytes.size() - 4);
}

KezFpgaBitstream LoadKezFpgaBitstream(uint32_t imageType)
{
    if (std::optional<FirmwareDirFile> file = ReadFirmwareDirFile(KezFpgaBitstreamFileName(imageType)))
    {
        // The path and size are logged before the next line moves them out of the file.
        ZLOG_INFO(Loggers::usb, "FPGA bitstream {}: {} ({} bytes)", imageType, file->path, file->bytes->size());
        return {std::move(file->bytes), false, std::move(file->path)};
    }
    // The lock is held while the placeholder is built, so simultaneous first callers wait for one
    // copy instead of each making their own. The index was already asserted by
    // KezFpgaBitstreamFileName.
    static std::mutex mutex;
    static std::array<std::shared_ptr<const std::vector<uint8_t>>, kKezFpgaBitstreamSizes.size()> cache;
    std::lock_guard lock(mutex);
    if (!cache[imageType])
        cache[imageType] = std::make_shared<const std::vector<uint8_t>>(MakePlaceholderFpgaBitstream(imageType));
    return {cache[imageType], true, "placeholder"};
}

BootImageLayout GetKezSpareProgramLayout()
{
    // The last four sections are contiguous, each starting 0x10000 after the one before, and the
    // entry address lies in the fourth. Data of 266,264 bytes plus 5 × 8 of section headers and 16
    // of framing gives kKezSpareProgramBytes.
    return BootImageLayout{
        {{0x00000100, 9808}, {0x40003000, 65536}, {0x40013000, 65536}, {0x40023000, 65536}, {0x40033000, 59848}},
        0x4002EB48};
}

std::string KezSpareProgramFileName(uint8_t major)
{
    ZELKOR_ASSERT(major == 0 || major == 99, "the spare programs are v0.0.0 and v99.0.0");
    return fmt::format("Kez-v{}.0.0.img", major);
}

ControllerProgram LoadKezSpareProgram(uint8_t major)
{
    if (std::optional<FirmwareDirFile> file = ReadFirmwareDirFile(KezSpareProgramFileName(major)))
    {
        ZLOG_INFO(Loggers::usb, "Controller program v{}.0.0: {} ({} bytes)", major, file->path, file->bytes->size());
        return {std::move(file->bytes), false, std::move(file->path)};
    }
    static std::mutex mutex;
    static std::array<std::shared_ptr<const std::vector<uint8_t>>, 2> cache;
    std::lock_guard lock(mutex);
    // Slot 1 stands for major 99; KezSpareProgramFileName has already asserted that no other value
    // gets here.
    auto& bytes = cache[major == 0 ? 0 : 1];
    if (!bytes)
        bytes =
            std::make_shared<const std::vector<uint8_t>>(MakePlaceholderBootImage(GetKezSpareProgramLayout(), major));
    return {bytes, true, "placeholder"};
}

}  // namespace Zelkor
