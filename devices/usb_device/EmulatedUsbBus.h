#pragma once
// An in-process USB bus for tests and for running without hardware.
//
//     auto bus = std::make_shared<EmulatedUsbBus>();
//     auto dev = bus->Plug({.portChain = {2, 1}, .vendorId = 0x1234, .productId = 0x5678,
//                           .endpoints = {{0x81, UsbTransferType::Bulk, 1024}}});
//     dev->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(4096, 10));
//     dev->InjectFault(EmulatedOperation::ClaimInterface, UsbStatus::Busy);  // next claim fails
//     bus->Unplug(dev);                                                       // reads end with NoDevice
//
// Devices answer synchronous transfers through handlers (defaults: OUT accepts every byte,
// IN times out at once, control requests stall) and asynchronous IN reads through a bulk
// source or, without one, by hand (WaitForPendingReads, CompleteRead), in any order.
// Completion callbacks run on the bus's own event thread, never inside Submit, as with
// libusb. Every emulated device of a bus shares that thread and one lock.
//
// The pieces sit in emulated/: the device (EmulatedUsbDevice.h), bulk sources
// (EmulatedBulkSource.h, ScriptedBulkSource.h), and inside, the event loop, the transfer
// slots and the transport.

#include "usb_device/UsbBus.h"
#include "usb_device/emulated/EmulatedBulkSource.h"
#include "usb_device/emulated/EmulatedUsbDevice.h"
#include "usb_device/emulated/ScriptedBulkSource.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Zelkor {

class EmulatedUsbBus : public UsbBus
{
public:
    EmulatedUsbBus();
    ~EmulatedUsbBus() override;

    // The bus that GetUsbBus() gives for ZELKOR_USB_BACKEND=emulated.
    static std::shared_ptr<EmulatedUsbBus> Instance();

    std::shared_ptr<EmulatedUsbDevice> Plug(EmulatedDeviceConfig config);
    // Ends the device's waiting reads with NoDevice; every later operation on its transports
    // fails with NoDevice and it is no longer listed.
    void Unplug(const std::shared_ptr<EmulatedUsbDevice>& device);
    // Unplugs the device and plugs a new one at the same place with a new session, as a
    // device does after receiving new firmware.
    std::shared_ptr<EmulatedUsbDevice> ReEnumerate(const std::shared_ptr<EmulatedUsbDevice>& device,
                                                   EmulatedDeviceConfig config);
    // The next `times` ListDevices calls throw.
    void InjectListFault(UsbStatus status, uint32_t times = 1);

    std::vector<UsbBusDevice> ListDevices() override;
    UsbStatus Open(const UsbBusDevice& device, std::unique_ptr<UsbTransport>& transport) override;
    const char* BackendName() const override { return "emulated"; }

private:
    std::shared_ptr<EmulatedDetail::EventLoop> mLoop;
    std::vector<std::shared_ptr<EmulatedUsbDevice>> mDevices;  // plugged, in plug order; guarded by the loop's lock
    uint64_t mNextSession = 1;
    EmulatedDetail::Fault mListFault;
};

}  // namespace Zelkor
