#pragma once
// The USB enumerator: which devices appeared and which disappeared since the previous scan.
// Its owner (the USB manager worker or the device manager) calls Update from one thread of
// its own, pausing up to 100 ms between scans unless ShouldPollAgainImmediately says
// otherwise. Devices come out created but not opened; their owners call Init.

#include "usb_device/UsbDevice.h"

#include "zelkor_base/DeviceType.h"

#include <memory>
#include <vector>

namespace Zelkor {

struct UsbUpdateResult
{
    std::vector<std::shared_ptr<UsbDevice>> added;    // new, unopened device objects
    std::vector<std::shared_ptr<UsbDevice>> removed;  // objects an earlier `added` handed out
};

class BaseUsbManager
{
public:
    virtual ~BaseUsbManager() = default;

    // One scan. Not for two threads at once. Throws UsbConfigurationError for a device
    // filter that cannot be applied (ZELKOR_IGNORE_DEVICE, ZELKOR_ALLOW_BY_PORT).
    virtual UsbUpdateResult Update() = 0;
    // True asks the caller to scan again at once instead of waiting its period.
    virtual bool ShouldPollAgainImmediately() = 0;
    // Makes a question about a device that is waiting for its answer answer no, and every
    // later one too; for the owner's shut-down. Callable from any thread.
    virtual void RequestStop() {}

    // Whether devices of the type are to be left alone, by the process-wide DeviceTypeFilter
    // (asking on the terminal when ZELKOR_PROMPT_FOR_DEVICE is set).
    static bool ShouldIgnoreDeviceType(DeviceType type);
};

}  // namespace Zelkor
