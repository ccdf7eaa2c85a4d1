#pragma once
// Unsigned numbers from settings text: decimal, or hexadecimal after "0x"/"0X".

#include <cstdint>
#include <string>
#include <string_view>

namespace Zelkor {

// Base 16 when the text has 3 or more characters and starts with "0x" or "0X" (the prefix is
// dropped), else base 10; no sign, blanks or separators. Throws std::invalid_argument
// "Invalid input '<t>'. No conversion could be performed." when no digit is read,
// std::out_of_range "Invalid input '<t>'. Number out of range." above 64 bits, and
// std::invalid_argument "Invalid input '<t>'. <n> unparsed characters present." when
// characters follow the digits. <t> is the text without a dropped prefix.
std::uint64_t ParseUnsignedInteger(std::string_view text);
std::uint64_t ParseUnsignedInteger(const std::string& text);
std::uint64_t ParseUnsignedInteger(const char* text);

}  // namespace Zelkor
