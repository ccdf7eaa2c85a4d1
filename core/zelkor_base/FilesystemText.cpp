/*
 * Converts between paths and UTF-8 bytes in plain char strings, through std::u8string so that no
 * locale's narrow encoding applies.
 */
#include "zelkor_base/FilesystemText.h"

namespace Zelkor::Utilities {

std::string FilesystemU8String(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path PathFromU8String(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace Zelkor::Utilities
