/*
 * Matches each line of a file against a list of expected entries and writes the number through the
 * matching entry's untyped pointer. An entry is struck off once used, so a repeated label is
 * reported as unknown and whatever remains at the end counts as missing. The retrying variant
 * starts every attempt from the full list.
 */
#include "zelkor_base/ConfigFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Zelkor::Utilities {
namespace {

constexpr int kAttempts = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(5);

// Truncation toward zero; a value outside the signed 64-bit range (or not a number) is no
// integer at all, so the line is rejected rather than stored as garbage.
bool FitsInteger(double value)
{
    // The upper bound is strict because 2^63 does not fit, while -2^63 does.
    return std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

}  // namespace

void ReadConfigFile(std::filesystem::path path, std::vector<ReadConfigValue> entries)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error(fmt::format("unable to load file {}", path.string()));
    std::string line;
    while (std::getline(file, line))
    {
        std::istringstream fields(line);
        // The classic locale keeps '.' as the decimal point whatever the global locale is.
        fields.imbue(std::locale::classic());
        std::string label;
        double value = 0;
        // A blank line fails here, while text after the number is ignored: "gain 2.5 dB" gives
        // 2.5.
        if (!(fields >> label >> value))
            throw std::runtime_error(fmt::format("unable to parse line {}", line));
        // The extraction succeeded, so the label has at least one character and back() is valid.
        if (label.back() == ':')
            label.pop_back();
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const ReadConfigValue& candidate) { return candidate.label == label; });
        if (entry == entries.end())
            throw std::runtime_error(fmt::format("unkown label {} found in config file", label));
        if (entry->kind == ReadConfigValue::kInteger)
        {
            if (!FitsInteger(value))
                throw std::runtime_error(fmt::format("unable to parse line {}", line));
            *static_cast<std::int64_t*>(entry->target) = static_cast<std::int64_t>(value);
        }
        else if (entry->kind == ReadConfigValue::kDouble)
        {
            *static_cast<double*>(entry->target) = value;
        }
        // The list is this function's own copy, so the caller's entries stay complete.
        entries.erase(entry);
    }
    if (!entries.empty())
        throw std::runtime_error("not all labels read from config file");
}

void TryReadConfigFile(const std::filesystem::path& path, const std::vector<ReadConfigValue>& entries)
{
    for (int attempt = 1;; ++attempt)
    {
        try
        {
            ReadConfigFile(path, entries);
            return;
        }
        catch (const std::runtime_error&)
        {
            // The last attempt rethrows before the pause, so there are at most four pauses.
            if (attempt == kAttempts)
                throw;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace Zelkor::Utilities
