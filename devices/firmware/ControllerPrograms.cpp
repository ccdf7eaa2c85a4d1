/*
 * Finds the controller program for a device type and hands it on as raw bytes or as a parsed
 * image. The type gives a file name, and the file is read from the folder in the environment
 * variable if that is set, else a cached placeholder takes its place. Parsing comes last and
 * depends on the controller family. The byte vectors are shared and immutable, because a parsed
 * boot image points into them instead of copying.
 */
#include "firmware/ControllerPrograms.h"

#include "firmware/ControllerFamily.h"
#include "firmware/FirmwareErrors.h"
#include "firmware/PlaceholderFirmware.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace Zelkor {

namespace {

bool HasProgram(DeviceType type) { return GetControllerImageLayout(type).has_value(); }

// Placeholders are made once per type and kept for the process: a descriptor parsed from
// one may point into its bytes for as long as anyone holds it.
std::shared_ptr<const std::vector<uint8_t>> Placeholder(DeviceType type)
{
    // Lookup and generation both happen under this one lock, so threads that ask for a type at the
    // same moment get the same vector.
    static std::mutex mutex;
    static std::array<std::shared_ptr<const std::vector<uint8_t>>, EnumCount<DeviceType>()> cache;
    // The slot is the type's position in the enumeration, not its numeric value. The search has no
    // other end than a match, so the type must be one of the listed enumerators.
    std::size_t slot = 0;
    while (EnumValueAt<DeviceType>(slot) != type)
        ++slot;
    std::lock_guard lock(mutex);
    if (!cache[slot])
        cache[slot] = std::make_shared<const std::vector<uint8_t>>(MakePlaceholderProgram(type));
    return cache[slot];
}

}  // namespace

std::string ControllerProgramFileName(DeviceType type)
{
    ZELKOR_ASSERT(HasProgram(type), "firmware not available for device");
    return fmt::format("{}{}", EnumToName(type), ControllerOf(type) == ControllerFamily::Fx3 ? ".img" : ".hex");
}

std::shared_ptr<const std::vector<uint8_t>> ReadImageFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // The reason comes from errno, so nothing may run between the failed open and this message
    // that could overwrite it.
    if (!file)
        throw FirmwareImageError(fmt::format("Firmware image {} cannot be read: {}", path, std::strerror(errno)));
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The iterators stop in the same way at the end of the file and on a read error; only the
    // stream's bad state tells a partial read from a full one.
    if (file.bad())
        throw FirmwareImageError(fmt::format("Firmware image {} cannot be read: read error", path));
    if (bytes.empty())
        throw FirmwareImageError(fmt::format("Firmware image {} cannot be read: the file is empty", path));
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

std::optional<FirmwareDirFile> ReadFirmwareDirFile(const std::string& fileName)
{
    const std::optional<std::string> folder = Utilities::GetEnvironmentVar(kFirmwareDirVariable);
    if (!folder)
        return std::nullopt;
    const std::string path = (std::filesystem::path(*folder) / fileName).string();
    try
    {
        return FirmwareDirFile{path, ReadImageFile(path)};
    }
    catch (const FirmwareImageError& e)
    {
        // ReadImageFile knows only the path, so the variable that chose the folder is added to its
        // message here.
        throw FirmwareImageError(fmt::format("{} (set by {})", e.message(), kFirmwareDirVariable));
    }
}

ControllerProgram LoadControllerProgram(DeviceType type)
{
    // The file name is built first, so a type without a program hits the assertion even when the
    // variable is unset and no file would be opened.
    std::optional<FirmwareDirFile> file = ReadFirmwareDirFile(ControllerProgramFileName(type));
    if (!file)
        return {Placeholder(type), true, "placeholder"};
    // The log line must precede the return, which moves both the path and the bytes out.
    ZLOG_INFO(Loggers::usb, "Controller program for {}: {} ({} bytes)", type, file->path, file->bytes->size());
    return {std::move(file->bytes), false, std::move(file->path)};
}

FirmwareImageVariant GetFirmwareForDeviceType(DeviceType type)
{
    // The instrument's program comes with its own images, not from this table.
    ZELKOR_ASSERT_AS(FamilyOf(type) == DeviceFamily::LegacyLogicAnalyzer, "false", "firmware not available for device");
    const ControllerProgram program = LoadControllerProgram(type);
    try
    {
        if (ControllerOf(type) == ControllerFamily::Fx3)
        {
            FirmwareImageDescriptor image = ParseFirmwareImage(*program.bytes);
            // The sections point into these bytes; sharing ownership keeps them valid after the
            // local program is gone.
            image.storage = program.bytes;
            return image;
        }
        const auto& bytes = *program.bytes;
        // Each parsed record copies its data, so the text need not outlive this call.
        return ParseIHexFirmwareImage(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    catch (const std::exception&)
    {
        // The parsers' messages do not say which file was read, so the source is logged before the
        // same exception goes on.
        ZLOG_ERROR(Loggers::usb, "Controller program {} for {} was rejected", program.source, type);
        throw;
    }
}

}  // namespace Zelkor
