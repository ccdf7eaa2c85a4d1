#pragma once
// Linux caps the memory of all in-flight usbfs transfers of the machine at
// usbcore.usbfs_memory_mb (16 MiB by default; 0 means no cap). The instrument's bulk
// stream alone keeps 16 MiB of reads queued, so a capped machine fails its reads.

#include <cstdint>
#include <optional>
#include <string>

namespace Zelkor {

// Below this cap (in MiB) a warning is logged when a device opens.
inline constexpr uint64_t kRecommendedUsbfsMemoryMb = 64;

// The cap from <sysfsRoot>/module/usbcore/parameters/usbfs_memory_mb; empty when unreadable.
std::optional<uint64_t> ReadUsbfsMemoryLimitMb(const std::string& sysfsRoot);

// Logs a warning on the usb logger, with the fix, when the cap is set and below the
// recommended value; returns whether it warned.
bool CheckUsbfsMemoryLimit(const std::string& sysfsRoot = "/sys");

}  // namespace Zelkor
