#pragma once
// One private temporary directory per process, for diagnostic files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace Zelkor::Utilities {

// "zelkor-<microseconds>-<random>" under the system temporary directory, made on the first
// call (thread-safe) and never removed. It is created exclusively with mode 0700; a path
// that already exists (a directory or a link someone else put there) is refused and a new
// random name tried. When no directory can be made, that is logged at critical and the
// path is still returned, but WriteToTemporaryFile then refuses to write.
std::filesystem::path GetSessionTemporaryDirectory();

// Creates or truncates `name` (a plain file name) in the session directory with mode 0600,
// never following a link, writes the bytes and returns the file's path. Throws
// std::invalid_argument for a name that is not a plain file name and std::system_error
// when the directory is missing or the file cannot be opened or fully written.
std::filesystem::path WriteToTemporaryFile(std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace Zelkor::Utilities
