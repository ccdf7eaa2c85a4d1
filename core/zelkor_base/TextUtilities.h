#pragma once
// Text helpers of the Utilities namespace: splitting, trimming, number conversion,
// hexadecimal text and UTF-8/UTF-16 conversion. None of them keeps state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor::Utilities {

// Pieces between delimiters: those before a delimiter even when empty, the one after the
// last delimiter only when it is not empty; an empty text gives no pieces. 'a,b,' with ','
// gives 'a' and 'b'. An empty delimiter throws std::out_of_range.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter);

// Remove leading, trailing or both kinds of blanks of the classic locale
// (space, tab, line feed, vertical tab, form feed, carriage return).
std::string LeftTrim(std::string_view text);
std::string RightTrim(std::string_view text);
std::string Trim(std::string_view text);

// Two characters per byte, each pair read as sscanf's "%hhx" reads it (so '1z' gives 0x01
// and 'zz' gives 0x00); an odd last character is ignored.
std::vector<std::uint8_t> HexToBytes(std::string_view text);

// Decimal text to number through the standard conversions (std::stol and friends): leading
// blanks skipped, trailing characters ignored, narrowed to the target's width. Targets of 8
// and 32 bits convert through a 32-bit long or unsigned long, whatever this platform's long
// is: a number beyond 32 bits is out of range for them, not cut to its low bits (a negative
// text for an unsigned target wraps as strtoul does). Throws std::invalid_argument when there
// is no number and std::out_of_range beyond the conversion's range; the target is then
// unchanged.
void FromString(std::int8_t& target, const std::string& text);
void FromString(std::int32_t& target, const std::string& text);
void FromString(std::int64_t& target, const std::string& text);
void FromString(std::uint8_t& target, const std::string& text);
void FromString(std::uint32_t& target, const std::string& text);
void FromString(std::uint64_t& target, const std::string& text);
void FromString(float& target, const std::string& text);
void FromString(double& target, const std::string& text);

// Fixed notation with `precision` digits after the point; unless precision is 0, trailing
// zeros and then a bare point are removed: (1.5, 3) -> "1.5", (2.0, 2) -> "2".
std::string DoubleToStringWithPrecision(double value, std::int32_t precision);

// UTF-8 <-> UTF-16 (surrogate pairs above U+FFFF). An ill-formed sequence (overlong form,
// encoded surrogate, value above U+10FFFF, cut sequence, lone surrogate) throws
// std::range_error("bad conversion").
std::u16string ConvertUtf8ToUtf16(std::string_view text);
std::string ConvertUtf16ToUtf8(std::u16string_view text);

}  // namespace Zelkor::Utilities
