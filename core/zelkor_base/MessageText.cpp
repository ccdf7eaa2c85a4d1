#include "zelkor_base/MessageText.h"

namespace Zelkor {

std::string ShortenForMessage(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    constexpr std::string_view kEllipsis = "...";
    std::size_t kept = limit > kEllipsis.size() ? limit - kEllipsis.size() : 0;
    // Back to the first byte of a sequence, so that the kept part stays UTF-8.
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
        --kept;
    std::string shortened(text.substr(0, kept));
    shortened += kEllipsis;
    shortened += " (" + std::to_string(text.size()) + " bytes)";
    return shortened;
}

}  // namespace Zelkor
