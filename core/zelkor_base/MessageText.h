#pragma once
// Outside text (a path, a name, a value the user gave) as an error or a log line echoes it.

#include <cstddef>
#include <string>
#include <string_view>

namespace Zelkor {

// The text whole when it has at most `limit` bytes; otherwise its first bytes (a UTF-8
// sequence is not cut), "..." and its length, `limit` bytes and the length's words at most:
// ("abcdefgh", 4) -> "a... (8 bytes)". A message stays readable whatever the user gave.
std::string ShortenForMessage(std::string_view text, std::size_t limit = 120);

}  // namespace Zelkor
