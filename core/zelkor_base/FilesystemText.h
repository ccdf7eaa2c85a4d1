#pragma once
// Paths as UTF-8 text, the form they take in JSON and in messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace Zelkor::Utilities {

// The path's text in UTF-8.
std::string FilesystemU8String(const std::filesystem::path& path);
// The path whose UTF-8 text is `text`.
std::filesystem::path PathFromU8String(std::string_view text);

}  // namespace Zelkor::Utilities
