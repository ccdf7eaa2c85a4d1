#pragma once
// System memory status, read from /proc/meminfo (physical memory and swap) and from the
// process's own address-space limit and size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zelkor::Utilities {

// All sizes in bytes; all zero when the system query fails.
struct SystemMemoryUsage
{
    std::uint64_t mMemoryLoad = 0;         // per cent of physical memory in use
    std::uint64_t mTotalPhysical = 0;      // MemTotal
    std::uint64_t mAvailablePhysical = 0;  // MemAvailable (MemFree on kernels without it)
    std::uint64_t mTotalPageFile = 0;      // MemTotal + SwapTotal: what can be committed
    std::uint64_t mAvailablePageFile = 0;  // available physical + SwapFree
    std::uint64_t mTotalVirtual = 0;       // the process's address-space limit
    std::uint64_t mAvailableVirtual = 0;   // that limit less the process's current size
    bool operator==(const SystemMemoryUsage&) const = default;
};

// The value of "<key>:" in a /proc text of "Key:   1234 kB" lines, in bytes; none when absent
// or unreadable.
std::optional<std::uint64_t> ParseProcSize(std::string_view text, std::string_view key);

// The load, physical and page-file figures from the text of /proc/meminfo (the virtual
// figures stay 0); all zero when MemTotal is missing or zero.
SystemMemoryUsage ParseMemoryInfo(std::string_view meminfo);

SystemMemoryUsage GetSystemMemoryUsage();

// "Load(<n>) PhysAvail(<n> MB) PhysTotal(<n> MB) PageAvail(<n> MB) PageTotal(<n> MB)
// VirtAvail(<n> MB) VirtTotal(<n> MB) " on one line: sizes in whole mebibytes, ends with a space.
std::string FormatSystemMemoryUsage(const SystemMemoryUsage& usage);
std::string GetSystemMemoryUsageString();

}  // namespace Zelkor::Utilities
