#pragma once
// The host's handle on one emulated device (UsbTransport). Every call fails with NoDevice
// once the device is unplugged, then with an injected fault when one is due, then with
// NotFound for an endpoint the device does not have. Synchronous transfers go to the
// device's handlers, called outside the loop's lock. One transport at a time may hold the
// device's interface claim; it lets the claim go when destroyed.

#include "usb_device/UsbTransport.h"
#include "usb_device/emulated/EmulatedUsbDevice.h"
#include "usb_device/emulated/EventLoop.h"

#include <memory>
#include <optional>

namespace Zelkor::EmulatedDetail {

class Transport : public UsbTransport
{
public:
    Transport(std::shared_ptr<EmulatedUsbDevice> device, std::shared_ptr<EventLoop> loop);
    // Takes the loop's lock: never destroy a transport while holding it.
    ~Transport() override;

    UsbStatus ClaimInterface() override;
    UsbStatus GetInterfaceEndpoints(std::vector<UsbEndpointDescriptor>& endpoints) override;
    UsbStatus GetMaximumTransferSize(uint8_t endpoint, uint32_t& bytes) override;
    UsbStatus SetPipePolicy(uint8_t endpoint, UsbPipePolicy policy, uint32_t value) override;
    UsbStatus PipeTransfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                           uint32_t& transferred) override;
    UsbStatus ControlTransfer(const UsbSetup& setup, uint8_t* data, uint32_t timeoutMs, uint32_t& transferred) override;
    UsbStatus ClearHalt(uint8_t endpoint) override;
    UsbStatus ReadDeviceDescriptor(uint8_t* buffer, uint32_t length, uint32_t& transferred) override;
    std::unique_ptr<UsbAsyncTransfer> CreateAsyncInTransfer(uint8_t endpoint, UsbCompletion onComplete) override;

private:
    // The checks every call starts with; the caller holds the loop's lock.
    UsbStatus Prologue(EmulatedOperation operation, std::optional<uint8_t> endpoint = std::nullopt);

    std::shared_ptr<EmulatedUsbDevice> mDevice;
    std::shared_ptr<EventLoop> mLoop;
    bool mClaimed = false;  // guarded by the loop's lock
};

}  // namespace Zelkor::EmulatedDetail
