#pragma once
// A small configuration file of "label value" lines: every expected label exactly once,
// values are numbers, "label:" is the same as "label". No comments, sections or quoting.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Zelkor::Utilities {

struct ReadConfigValue
{
    static constexpr std::uint8_t kInteger = 0;  // target is an std::int64_t, value truncated toward zero
    static constexpr std::uint8_t kDouble = 1;   // target is a double

    std::string label;
    void* target = nullptr;
    std::uint8_t kind = kInteger;  // any other kind stores nothing
};

// Throws std::runtime_error with "unable to load file <path>", "unable to parse line <line>",
// "unkown label <label> found in config file" or "not all labels read from config file".
// Values stored before a failing line stay stored.
void ReadConfigFile(std::filesystem::path path, std::vector<ReadConfigValue> entries);

// ReadConfigFile up to 5 times, 5 ms apart, while it fails with std::runtime_error; the
// fifth failure is rethrown, other errors at once.
void TryReadConfigFile(const std::filesystem::path& path, const std::vector<ReadConfigValue>& entries);

}  // namespace Zelkor::Utilities
