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

// As ShortenForMessage, for the start of a text whose whole is not at hand (a value written
// only as far as a message keeps it): without the length, ("abcdefgh", 4) -> "a...".
std::string CutForMessage(std::string_view text, std::size_t limit);

// The text with every control character (below 0x20, and 0x7f) written as a \u escape
// ("a\nb" -> "a\u000ab"), so that an error that echoes outside text stays on one line. The one
// rule for every such line.
std::string OneLineForMessage(std::string_view text);

}  // namespace Zelkor
