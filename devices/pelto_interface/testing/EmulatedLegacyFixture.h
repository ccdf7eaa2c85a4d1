#pragma once
// An emulated legacy device on a bus of its own, with a host-side USB device opened on it, for
// the tests and benchmarks of the legacy models (link pelto_interface_testing):
//
//     EmulatedLegacyFixture f(LegacyOptions(DeviceType::Pelto16, 7));
//     Pelto16Device model(f.host);          // talks to f.device over the bus

#include "pelto_interface/emulated/EmulatedLegacyDevice.h"

#include "usb_device/LinuxUsbDevice.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Zelkor::Testing {

// Options of the type's own endpoints with the given device id and faults.
inline EmulatedLegacyOptions LegacyOptions(DeviceType type, uint64_t deviceId = 0x1234,
                                           std::vector<EmulatedLegacyFault> faults = {})
{
    EmulatedLegacyOptions options;
    options.type = type;
    options.deviceId = deviceId;
    options.faults = std::move(faults);
    return options;
}

struct EmulatedLegacyFixture
{
    explicit EmulatedLegacyFixture(EmulatedLegacyOptions options)
        : bus(std::make_shared<EmulatedUsbBus>()), device(EmulatedLegacyDevice::Plug(bus, std::move(options)))
    {
        host = Open();
    }

    // A new host device on the emulated device's present incarnation, opened with Init.
    std::shared_ptr<LinuxUsbDevice> Open()
    {
        auto opened = std::make_shared<LinuxUsbDevice>("emulated-legacy", device->Options().type, bus,
                                                       device->UsbDevice()->BusDevice());
        opened->Init();
        return opened;
    }

    std::shared_ptr<EmulatedUsbBus> bus;
    std::shared_ptr<EmulatedLegacyDevice> device;
    std::shared_ptr<LinuxUsbDevice> host;
};

}  // namespace Zelkor::Testing
