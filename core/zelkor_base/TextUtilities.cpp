/*
 * Splits, trims and converts text; the calls share no state. Narrow integer targets pass through
 * two helpers that enforce a 32-bit range before the cast, while 64-bit and floating targets rely
 * on the standard conversions alone. The UTF converters decode one code point at a time, check it,
 * then encode it, and reject ill-formed input through BadConversion. Their output is a local
 * string, so a throw leaves the caller no partial result.
 */
#include "zelkor_base/TextUtilities.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace Zelkor::Utilities {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

[[noreturn]] void BadConversion() { throw std::range_error("bad conversion"); }

// Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The narrow targets' conversions are those of a 32-bit long: this platform's wider long would
// accept, and the narrowing then silently cut, numbers such a long cannot hold.
long StringToLong32(const std::string& text)
{
    const long value = std::stol(text);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw std::out_of_range("stol");
    return value;
}

unsigned long StringToUnsignedLong32(const std::string& text)
{
    const unsigned long value = std::stoul(text);
    // strtoul negates the number it read after a minus sign; the range test is on that number.
    const auto first = std::find_if_not(text.begin(), text.end(),
                                        [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    const bool negative = first != text.end() && *first == '-';
    // For "-1" stoul gives 2^64 - 1, and 0 - value restores the magnitude 1, which passes; the
    // caller's cast then yields 0xFFFFFFFF. "4294967296" has magnitude 2^32 and throws.
    const unsigned long magnitude = negative ? 0 - value : value;
    if (magnitude > std::numeric_limits<std::uint32_t>::max())
        throw std::out_of_range("stoul");
    return value;
}

}  // namespace

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter)
{
    // find would match an empty delimiter at start each time without moving forward, so the loop
    // below would never end.
    if (delimiter.empty())
        throw std::out_of_range("SplitString: empty delimiter");
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t found = text.find(delimiter); found != std::string_view::npos; found = text.find(delimiter, start))
    {
        pieces.emplace_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    // When the text ends with a delimiter, start equals the size and no empty last piece is added.
    // "a,,b" gives "a", "" and "b", the empty piece coming from the loop.
    if (start < text.size())
        pieces.emplace_back(text.substr(start));
    return pieces;
}

std::string LeftTrim(std::string_view text)
{
    const auto first = text.find_first_not_of(kBlanks);
    // Text of blanks alone finds nothing; substr would throw on npos, so that case returns an
    // empty string.
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string RightTrim(std::string_view text)
{
    const auto last = text.find_last_not_of(kBlanks);
    return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

std::string Trim(std::string_view text) { return LeftTrim(RightTrim(text)); }

std::vector<std::uint8_t> HexToBytes(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t pos = 0; pos + 2 <= text.size(); pos += 2)
    {
        // sscanf on the pair itself keeps its quirks (blanks, signs) exactly.
        const char pair[3] = {text[pos], text[pos + 1], '\0'};
        // sscanf leaves byte untouched when the pair holds no hexadecimal number, so it must start
        // at zero for each pair.
        unsigned char byte = 0;
        std::sscanf(pair, "%hhx", &byte);
        bytes.push_back(byte);
    }
    return bytes;
}

void FromString(std::int8_t& target, const std::string& text)
{
    // The helper checks 32 bits, not 8: "300" passes and the cast keeps its low byte, 44.
    target = static_cast<std::int8_t>(StringToLong32(text));
}
void FromString(std::int32_t& target, const std::string& text)
{
    target = static_cast<std::int32_t>(StringToLong32(text));
}
void FromString(std::int64_t& target, const std::string& text) { target = std::stoll(text); }
void FromString(std::uint8_t& target, const std::string& text)
{
    target = static_cast<std::uint8_t>(StringToUnsignedLong32(text));
}
void FromString(std::uint32_t& target, const std::string& text)
{
    target = static_cast<std::uint32_t>(StringToUnsignedLong32(text));
}
void FromString(std::uint64_t& target, const std::string& text) { target = std::stoull(text); }
void FromString(float& target, const std::string& text) { target = std::stof(text); }
void FromString(double& target, const std::string& text) { target = std::stod(text); }

std::string DoubleToStringWithPrecision(double value, std::int32_t precision)
{
    std::ostringstream stream;
    // The global locale could write a comma as the decimal point or group digits; the search for
    // '.' below depends on the classic form.
    stream.imbue(std::locale::classic());
    stream << std::fixed << std::setprecision(precision) << value;
    std::string text = stream.str();
    if (precision != 0 && text.find('.') != std::string::npos)
    {
        // The point stops the search from reaching zeros of the whole part: "100.00" becomes
        // "100." here and "100" after the next step. Text without a point, such as "100" or "inf",
        // must not get here.
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.')
            text.pop_back();
    }
    return text;
}

std::u16string ConvertUtf8ToUtf16(std::string_view text)
{
    std::u16string result;
    // Enough for any input: a sequence of one to three bytes gives one unit, and one of four bytes
    // gives two.
    result.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
    {
        const auto lead = static_cast<unsigned char>(text[pos]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        // Lowest code point that needs this many bytes; a smaller decoded value means an overlong
        // form.
        char32_t smallest = 0;
        if (lead < 0x80)
        {
            length = 1;
            codePoint = lead;
        }
        else if ((lead & 0xE0) == 0xC0)
        {
            length = 2;
            codePoint = lead & 0x1F;
            smallest = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            length = 3;
            codePoint = lead & 0x0F;
            smallest = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            length = 4;
            codePoint = lead & 0x07;
            smallest = 0x10000;
        }
        else
        {
            BadConversion();
        }
        // Must come before the loop that reads the continuation bytes, which would otherwise run
        // past the end of a cut sequence.
        if (text.size() - pos < length)
            BadConversion();
        for (std::size_t i = 1; i < length; ++i)
        {
            const auto byte = static_cast<unsigned char>(text[pos + i]);
            if (!IsContinuation(byte))
                BadConversion();
            // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (byte & 0x3F);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            BadConversion();
        if (codePoint >= 0x10000)
        {
            // The remaining 20 bits are split into two halves of ten: U+1F600 leaves 0xF600,
            // giving 0xD83D and 0xDE00.
            codePoint -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        }
        else
        {
            result.push_back(static_cast<char16_t>(codePoint));
        }
        pos += length;
    }
    return result;
}

std::string ConvertUtf16ToUtf8(std::u16string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos)
    {
        char32_t codePoint = text[pos];
        // A low surrogate that follows a high one is consumed with it below, so one met here has
        // no partner.
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF)
            BadConversion();
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF)
        {
            if (pos + 1 >= text.size() || text[pos + 1] < 0xDC00 || text[pos + 1] > 0xDFFF)
                BadConversion();
            // Reverses the split: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of pos skips the second unit.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[pos + 1] - 0xDC00);
            ++pos;
        }
        if (codePoint < 0x80)
        {
            result.push_back(static_cast<char>(codePoint));
        }
        else if (codePoint < 0x800)
        {
            result.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
            result.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
        else if (codePoint < 0x10000)
        {
            // The lead byte carries the top four bits and the other two carry six each: U+20AC
            // becomes E2 82 AC.
            result.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
            result.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
        else
        {
            result.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
            result.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
    }
    return result;
}

}  // namespace Zelkor::Utilities
