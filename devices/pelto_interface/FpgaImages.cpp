/*
 * Supplies the bytes of an FPGA image, either read from the configured folder or generated. Once
 * the folder variable is set, LoadFpgaImage returns the file or throws; it does not fall back to
 * generated bytes. The generated path is open only while PlaceholderDownloadsAllowed agrees, and
 * its result is flagged as a placeholder.
 */
#include "pelto_interface/FpgaImages.h"

#include "base_device/DeviceErrors.h"
#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareDownload.h"
#include "firmware/PlaceholderFirmware.h"
#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace Zelkor {

std::vector<uint8_t> MakePlaceholderFpgaImage(uint64_t size, uint32_t model)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = 0x9E3779B9u ^ model;
    for (auto& b : bytes)
    {
        // Unsigned arithmetic wraps modulo 2^32, so a given model and size yield the same bytes on
        // every run.
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    // The marker overwrites the start instead of being prepended, which keeps the length at
    // exactly size; an image shorter than the marker gets only its first bytes.
    const std::size_t marker = std::min<std::size_t>(size, kPlaceholderMarker.size());
    std::copy_n(kPlaceholderMarker.begin(), marker, bytes.begin());
    return bytes;
}

FpgaImage LoadFpgaImage(const std::string& fileName, uint64_t size, uint32_t model)
{
    if (const auto folder = Utilities::GetEnvironmentVar(kFirmwareDirVariable))
    {
        const std::string path = (std::filesystem::path(*folder) / fileName).string();
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        try
        {
            bytes = ReadImageFile(path);
        }
        catch (const std::exception& e)
        {
            throw DeviceError(fmt::format("FPGA image {} cannot be read: {}", path, MessageOf(e)));
        }
        if (bytes->size() != size)
            throw DeviceError(fmt::format("FPGA image {} holds {} bytes, not {}", path, bytes->size(), size));
        return {std::move(bytes), false, path};
    }
    if (!PlaceholderDownloadsAllowed())
        throw DeviceError(
            fmt::format("The FPGA image {} is a generated placeholder and is never sent to a real device; "
                        "set {} to a folder that holds the maker's image",
                        fileName, kFirmwareDirVariable));
    return {std::make_shared<const std::vector<uint8_t>>(MakePlaceholderFpgaImage(size, model)), true, "placeholder"};
}

}  // namespace Zelkor
