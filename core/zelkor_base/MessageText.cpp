/*
 * Shortens outside text to a byte limit and escapes its control characters.
 */
#include "zelkor_base/MessageText.h"

#include <fmt/format.h>

namespace Zelkor {

std::string CutForMessage(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    constexpr std::string_view kEllipsis = "...";
    // Leaves room for the dots. With limit 7, kept starts at 4; if byte 4 continues a sequence
    // begun at byte 3, the loop steps back to 3.
    std::size_t kept = limit > kEllipsis.size() ? limit - kEllipsis.size() : 0;
    // Back to the first byte of a sequence, so that the kept part stays UTF-8.
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
        --kept;
    std::string cut(text.substr(0, kept));
    cut += kEllipsis;
    return cut;
}

std::string ShortenForMessage(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    return CutForMessage(text, limit) + " (" + std::to_string(text.size()) + " bytes)";
}

std::string OneLineForMessage(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (const char c : text)
    {
        // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be escaped
        // without the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            line += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
            line += c;
    }
    return line;
}

}  // namespace Zelkor
