/*
 * Reads the kernel's usbfs memory cap from sysfs and warns when it is set too low for the read
 * streams.
 */
#include "usb_device/UsbfsMemoryLimit.h"

#include "zelkor_base/Logging.h"

#include <fstream>

namespace Zelkor {

std::optional<uint64_t> ReadUsbfsMemoryLimitMb(const std::string& sysfsRoot)
{
    std::ifstream file(sysfsRoot + "/module/usbcore/parameters/usbfs_memory_mb");
    uint64_t value = 0;
    // A file that cannot be opened and text that is not a number both fail this extraction.
    if (!(file >> value))
        return std::nullopt;
    return value;
}

bool CheckUsbfsMemoryLimit(const std::string& sysfsRoot)
{
    const std::optional<uint64_t> limit = ReadUsbfsMemoryLimitMb(sysfsRoot);
    // Zero is tested apart because it means no cap, yet is below 64. A cap of 16 warns; 64 does
    // not.
    if (!limit || *limit == 0 || *limit >= kRecommendedUsbfsMemoryMb)
        return false;
    ZLOG_WARN(Loggers::usb,
              "usbcore.usbfs_memory_mb is {} MiB, too little for the instrument's read streams (the bulk stream "
              "alone queues 16 MiB). Lift the cap: 'echo 0 | sudo tee "
              "/sys/module/usbcore/parameters/usbfs_memory_mb', or boot with usbcore.usbfs_memory_mb=0",
              *limit);
    return true;
}

}  // namespace Zelkor
