/*
 * Reads the kernel's text files under /proc and turns them into memory figures in bytes, then into
 * a log line. Each file is loaded as a whole string, ParseProcSize picks single values out of it,
 * and ParseMemoryInfo combines them without touching the system. GetSystemMemoryUsage adds the
 * virtual figures last, and only once a physical total was found.
 */
#include "zelkor_base/MemoryStatus.h"

#include "zelkor_base/TextUtilities.h"

#include <sys/resource.h>

#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Zelkor::Utilities {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;
// The user part of the address space of a 64-bit Linux process with 4-level page tables.
constexpr std::uint64_t kUserAddressSpace = std::uint64_t{1} << 47;

// Streams the content instead of asking for a size first, since /proc files report a size of zero.
// A file that cannot be opened gives an empty text, in which no key is found.
std::string ReadWholeFile(const char* path)
{
    std::ifstream file(path);
    if (!file)
        return {};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::optional<std::uint64_t> ParseProcSize(std::string_view text, std::string_view key)
{
    std::size_t lineStart = 0;
    while (lineStart < text.size())
    {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // The colon must follow the key directly, so a longer name that merely starts with the key
        // does not match; the size test keeps that index inside the line.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
            continue;
        const std::string rest = Trim(line.substr(key.size() + 1));
        std::uint64_t value = 0;
        // from_chars skips no leading blanks, hence the Trim before it. "MemTotal:   16 kB" leaves
        // "16 kB", then value 16 and unit "kB", giving 16384.
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error != std::errc())
            return std::nullopt;
        const std::string unit = Trim(std::string_view(end, static_cast<std::size_t>(rest.data() + rest.size() - end)));
        if (unit.empty())
            return value;
        // The bound keeps the multiplication from wrapping; a larger value or another unit counts
        // as unreadable.
        if (unit == "kB" && value <= UINT64_MAX / 1024)
            return value * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

SystemMemoryUsage ParseMemoryInfo(std::string_view meminfo)
{
    SystemMemoryUsage usage;
    const auto total = ParseProcSize(meminfo, "MemTotal");
    if (!total || *total == 0)
        return usage;
    auto available = ParseProcSize(meminfo, "MemAvailable");
    if (!available)
        available = ParseProcSize(meminfo, "MemFree");
    // Capped at the total so the subtraction below cannot wrap. With neither key present,
    // available is 0 and the load 100.
    const std::uint64_t availablePhysical = std::min(available.value_or(0), *total);
    usage.mTotalPhysical = *total;
    usage.mAvailablePhysical = availablePhysical;
    // Rounded down: 1000 total with 250 available gives 75.
    usage.mMemoryLoad = (*total - availablePhysical) * 100 / *total;
    usage.mTotalPageFile = *total + ParseProcSize(meminfo, "SwapTotal").value_or(0);
    usage.mAvailablePageFile = availablePhysical + ParseProcSize(meminfo, "SwapFree").value_or(0);
    return usage;
}

SystemMemoryUsage GetSystemMemoryUsage()
{
    SystemMemoryUsage usage = ParseMemoryInfo(ReadWholeFile("/proc/meminfo"));
    if (usage.mTotalPhysical == 0)
        return usage;
    rlimit limit{};
    // An unlimited or unreadable limit falls back to the whole user address space, which also caps
    // larger limits.
    usage.mTotalVirtual = ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? std::min<std::uint64_t>(limit.rlim_cur, kUserAddressSpace)
                              : kUserAddressSpace;
    const std::uint64_t used = ParseProcSize(ReadWholeFile("/proc/self/status"), "VmSize").value_or(0);
    // A size at or above the limit gives 0 instead of wrapping.
    usage.mAvailableVirtual = used < usage.mTotalVirtual ? usage.mTotalVirtual - used : 0;
    return usage;
}

std::string FormatSystemMemoryUsage(const SystemMemoryUsage& usage)
{
    return fmt::format("Load({}) PhysAvail({} MB) PhysTotal({} MB) PageAvail({} MB) PageTotal({} MB) "
                       "VirtAvail({} MB) VirtTotal({} MB) ",
                       usage.mMemoryLoad, usage.mAvailablePhysical / kMebibyte, usage.mTotalPhysical / kMebibyte,
                       usage.mAvailablePageFile / kMebibyte, usage.mTotalPageFile / kMebibyte,
                       usage.mAvailableVirtual / kMebibyte, usage.mTotalVirtual / kMebibyte);
}

std::string GetSystemMemoryUsageString() { return FormatSystemMemoryUsage(GetSystemMemoryUsage()); }

}  // namespace Zelkor::Utilities
