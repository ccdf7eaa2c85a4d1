/*
 * Turns a board revision, read as six EEPROM bytes or as override text, into the settings the
 * device needs. Both parsers give the same major and minor pair; DescribeRevision maps the major
 * number to an ADC and FPGA kind, then asks ChooseFpgaImage for the model's image. Nothing is kept
 * between calls, and no image is loaded.
 */
#include "pelto_interface/two_fpga/BoardRevision.h"

#include "base_device/DeviceErrors.h"
#include "base_device/DeviceModels.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zelkor {

namespace {

// A whole decimal number of at most 32 bits, or nothing.
std::optional<uint32_t> Decimal(const std::string& text)
{
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it can't use, so "12a" leaves ptr short of the end
    // and is refused. A sign or a leading space fails too, and 4294967296 sets an out-of-range
    // error.
    if (text.empty() || ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

// Every piece between the dots, empty ones included: "1.2.3." has four, the last empty, where
// the shared splitter drops a trailing empty piece and would take it for 1.2.3.
std::vector<std::string> DotParts(const std::string& text)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', begin))
    {
        parts.push_back(text.substr(begin, dot - begin));
        begin = dot + 1;
    }
    // With a trailing dot, begin equals the length here, and substr then gives an empty string
    // instead of throwing.
    parts.push_back(text.substr(begin));
    return parts;
}

}  // namespace

BoardRevisionNumber ParseRevisionBytes(const std::array<uint8_t, 6>& bytes)
{
    if (bytes[0] != 'R' || bytes[1] != 'E' || bytes[2] != 'V')
        return {};
    // Both numbers are raw byte values, not digits: a byte of 3 is major 3, while the character
    // '3' would be 51.
    return {bytes[3], bytes[4] == '.' ? bytes[5] : 0u};
}

BoardRevisionNumber ParseRevisionOverride(const std::string& text)
{
    const std::vector<std::string> parts = DotParts(text);
    // A DeviceError: the device that reads it fails, the manager and the other devices go on.
    const auto invalid = [&] {
        return DeviceError(
            fmt::format("ZELKOR_REVISION_OVERRIDE: invalid version string. expected format X.Y.Z. got {}", text));
    };
    if (parts.size() != 3)
        throw invalid();
    const auto major = Decimal(parts[0]);
    const auto minor = Decimal(parts[1]);
    const auto patch = Decimal(parts[2]);
    if (!major || !minor || !patch)
        throw invalid();
    // Runs after the format checks, so "300.x.0" is a format error while "300.1.0" is an
    // unsupported revision.
    if (*major > 255 || *minor > 255)
        throw DeviceRevisionUnsupportedError(fmt::format("{}.{}.0", *major, *minor));
    return {*major, *minor};
}

std::optional<FpgaImageChoice> ChooseFpgaImage(DeviceType type, uint32_t major)
{
    const DeviceModel* model = FindDeviceModel(type);
    if (!model || !model->twoFpgaBoard)
        throw std::runtime_error("unrecognized device type");
    // The file and placeholder number use fileMajor, not major, so several revisions can share an
    // image. With fileMajor 3, the name ends in _rev3.bit and the placeholder is the type's number
    // times 100 plus 3.
    for (const FpgaImageRow& row : model->twoFpgaBoard->imagesByRevision)
        if (row.major == major)
            return FpgaImageChoice{fmt::format("{}_rev{}.bit", type, row.fileMajor), row.size,
                                   static_cast<uint32_t>(type) * 100 + row.fileMajor, row.prototype};
    return std::nullopt;
}

RevisionDetail DescribeRevision(DeviceType type, BoardRevisionNumber number, bool enablePrototype,
                                FpgaImageChoice* image)
{
    RevisionDetail detail;
    detail.mRevisionText = fmt::format("{}.{}.{}", number.major, number.minor, 0);
    switch (number.major)
    {
    // Major 0 is also what ParseRevisionBytes returns without "REV", so an unmarked board lands
    // here.
    case 0: detail.mAdcType = RevisionAdcType::HMCAD1100; break;
    case 1:
    case 7: detail.mAdcType = RevisionAdcType::AD9637; break;
    case 3:
    case 8: detail.mAdcType = RevisionAdcType::ADS528x; break;
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 12:
        detail.mAdcType = RevisionAdcType::ADS528x;
        detail.mHasLatticeFpga = 1;
        break;
    default: throw DeviceRevisionUnsupportedError(detail.mRevisionText);
    }
    auto choice = ChooseFpgaImage(type, number.major);
    // A prototype without enablePrototype raises the same exception as a revision with no image.
    if (!choice || (choice->prototype && !enablePrototype))
        throw DeviceRevisionUnsupportedError(detail.mRevisionText);
    // The caller may pass null if it doesn't need the image; on an exception the target is left
    // untouched.
    if (image)
        *image = std::move(*choice);
    return detail;
}

}  // namespace Zelkor
