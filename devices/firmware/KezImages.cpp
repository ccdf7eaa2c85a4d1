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
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetWord(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

std::span<const uint8_t> GetKezBootStub()
{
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
    for (uint32_t k = kKezFpgaPlaceholderHeaderBytes; k < size - 4; ++k)
        bytes[k] = static_cast<uint8_t>(k * 131u + 17u * imageType);
    PutWord(bytes.data() + size - 4, ComputeCrc32(0, std::span<const uint8_t>(bytes.data(), size - 4)));
    return bytes;
}

bool IsPlaceholderFpgaBitstream(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kKezFpgaPlaceholderHeaderBytes + 4)
        return false;
    if (std::memcmp(bytes.data(), kPlaceholderMarker.data(), kPlaceholderMarker.size()) != 0 ||
        std::memcmp(bytes.data() + 18, kKezFpgaPlaceholderMagic.data(), kKezFpgaPlaceholderMagic.size()) != 0)
        return false;
    const uint32_t type = bytes[26];
    if (type >= kKezFpgaBitstreamSizes.size() || bytes[27] != kLayoutVersion || GetWord(bytes.data() + 28) != bytes.size() ||
        bytes.size() != kKezFpgaBitstreamSizes[type])
        return false;
    return ComputeCrc32(0, bytes.first(bytes.size() - 4)) == GetWord(bytes.data() + bytes.size() - 4);
}

KezFpgaBitstream LoadKezFpgaBitstream(uint32_t imageType)
{
    const std::string fileName = KezFpgaBitstreamFileName(imageType);
    if (const std::optional<std::string> folder = Utilities::GetEnvironmentVar(kFirmwareDirVariable))
    {
        const std::string path = (std::filesystem::path(*folder) / fileName).string();
        try
        {
            auto bytes = ReadImageFile(path);
            ZLOG_INFO(Loggers::usb, "FPGA bitstream {}: {} ({} bytes)", imageType, path, bytes->size());
            return {std::move(bytes), false, path};
        }
        catch (const FirmwareImageError& e)
        {
            throw FirmwareImageError(fmt::format("{} (set by {})", e.message(), kFirmwareDirVariable));
        }
    }
    static std::mutex mutex;
    static std::array<std::shared_ptr<const std::vector<uint8_t>>, kKezFpgaBitstreamSizes.size()> cache;
    std::lock_guard lock(mutex);
    if (!cache[imageType])
        cache[imageType] = std::make_shared<const std::vector<uint8_t>>(MakePlaceholderFpgaBitstream(imageType));
    return {cache[imageType], true, "placeholder"};
}

}  // namespace Zelkor
