#pragma once
// The bus: what is plugged in, and a way to open one device. Below the enumerator.
//
//     std::shared_ptr<UsbBus> bus = GetUsbBus();          // chosen by ZELKOR_USB_BACKEND
//     for (const UsbBusDevice& d : bus->ListDevices())    // every device, no filtering
//         if (d.vendorId == wanted) {
//             std::unique_ptr<UsbTransport> t;
//             if (bus->Open(d, t) == UsbStatus::Success) ...
//         }
//
// A device is identified by its bus number, port chain and session: the session changes
// whenever the device enumerates anew (unplug and plug, or re-enumeration after new
// firmware), so an old UsbBusDevice never opens a newer incarnation. Both backends
// are safe to use from several threads.

#include "usb_device/UsbTransport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zelkor {

struct UsbBusDevice
{
    uint8_t busNumber = 0;
    std::vector<uint8_t> portChain;  // ports from the root hub down; empty for a root hub
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;  // iSerialNumber exactly as the device sent it; empty when none or unreadable
    uint64_t session = 0;

    // The sysfs form "B-P.P.P" (bus number, then the port chain joined by '.'); "B-0" for a root hub.
    std::string Location() const;
    bool operator==(const UsbBusDevice&) const = default;
};

class UsbBus
{
public:
    virtual ~UsbBus() = default;

    // Every device present now, root hubs excluded. Throws RecoverableException when the
    // bus cannot be listed at all.
    virtual std::vector<UsbBusDevice> ListDevices() = 0;

    // Opens the device (not yet claimed). NoDevice when that incarnation is gone, Access
    // without permission to open it.
    virtual UsbStatus Open(const UsbBusDevice& device, std::unique_ptr<UsbTransport>& transport) = 0;

    // "libusb" or "emulated".
    virtual const char* BackendName() const = 0;
};

// The process-wide bus of ZELKOR_USB_BACKEND: "libusb" (also when unset) or "emulated"
// (the process-wide EmulatedUsbBus::Instance()); any other value throws RecoverableException.
std::shared_ptr<UsbBus> GetUsbBus();

}  // namespace Zelkor
