/*
 * Converts a whole decimal or 0x-prefixed text to a 64-bit unsigned number, throwing on anything
 * else. Signs and blanks are not digits, so they are rejected as well.
 */
#include "zelkor_base/NumberParsing.h"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

namespace Zelkor {
namespace {

std::optional<unsigned> DigitValue(char c, unsigned base)
{
    unsigned value = 0;
    if (c >= '0' && c <= '9')
        value = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        value = static_cast<unsigned>(c - 'A' + 10);
    else
        return std::nullopt;
    // Rejects letters in decimal text, which then ends the digit loop.
    if (value >= base)
        return std::nullopt;
    return value;
}

}  // namespace

std::uint64_t ParseUnsignedInteger(std::string_view text)
{
    unsigned base = 10;
    // Needs a character after the prefix; a bare "0x" is read as decimal 0 followed by one
    // unparsed character.
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    std::size_t pos = 0;
    for (; pos < text.size(); ++pos)
    {
        const auto digit = DigitValue(text[pos], base);
        if (!digit)
            break;
        // Tested before multiplying, as the product would wrap unnoticed. The loop still runs on
        // to find where the digits end.
        if (value > (UINT64_MAX - *digit) / base)
            overflow = true;
        value = value * base + *digit;
    }
    if (pos == 0)
        throw std::invalid_argument(fmt::format("Invalid input '{}'. No conversion could be performed.", text));
    // Checked before the trailing characters, so a text with both problems reports the range
    // error.
    if (overflow)
        throw std::out_of_range(fmt::format("Invalid input '{}'. Number out of range.", text));
    if (pos != text.size())
        throw std::invalid_argument(
            fmt::format("Invalid input '{}'. {} unparsed characters present.", text, text.size() - pos));
    return value;
}

std::uint64_t ParseUnsignedInteger(const std::string& text) { return ParseUnsignedInteger(std::string_view(text)); }

std::uint64_t ParseUnsignedInteger(const char* text) { return ParseUnsignedInteger(std::string_view(text)); }

}  // namespace Zelkor
