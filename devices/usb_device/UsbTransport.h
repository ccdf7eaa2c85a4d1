#pragma once
// The transport: one opened USB device, as the device classes need it. A backend (libusb
// or the emulated bus) implements it; UsbBus::Open hands one out.
//
// Every operation reports a UsbStatus and never throws for a device condition; the device
// classes turn statuses into their own exceptions and texts. Synchronous transfers block
// the caller for at most their time-out (0 means none). Transfers are not serialised
// here: callers serialise their use of one endpoint.
//
// Asynchronous IN reads go through UsbAsyncTransfer slots, each created once and reused:
// Submit queues one read; its completion callback runs later on the backend's event
// thread, never inside Submit; Cancel asks for an early completion; the slot's destructor
// cancels a read in flight and waits until its callback has returned.

#include "usb_device/UsbStatus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Zelkor {

// bmAttributes bits 1..0 of an endpoint descriptor.
ZELKOR_ENUM_TYPED(UsbTransferType, uint8_t, Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3)

struct UsbEndpointDescriptor
{
    uint8_t address = 0;  // bit 7 set: IN
    UsbTransferType type = UsbTransferType::Bulk;
    uint16_t maxPacketSize = 0;
    bool operator==(const UsbEndpointDescriptor&) const = default;
};

// Per-endpoint settings the device classes keep on every pipe. Linux has no such policies:
// the libusb backend records them without effect, the emulated one records them for tests.
ZELKOR_ENUM_TYPED(UsbPipePolicy, uint8_t, IgnoreShortPackets, RawIo)

struct UsbSetup
{
    uint8_t requestType = 0;  // bmRequestType; bit 7 set: device to host
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;  // wLength
    bool operator==(const UsbSetup&) const = default;
};

// Called once per accepted Submit with the outcome and the bytes received.
using UsbCompletion = std::function<void(UsbStatus status, uint32_t actualLength)>;

class UsbAsyncTransfer
{
public:
    // Cancels a read in flight and waits for its completion callback to return.
    virtual ~UsbAsyncTransfer() = default;
    // Queues one read of up to `length` bytes into `buffer`, which must stay valid until the
    // completion. Refused (with a status, no completion) while a read is in flight.
    virtual UsbStatus Submit(uint8_t* buffer, uint32_t length) = 0;
    // Asks for the read in flight to end early (completion status Cancelled, or the outcome
    // that won the race); returns at once, does nothing when idle.
    virtual void Cancel() = 0;
    // Blocks until no read is in flight and no completion callback is running.
    virtual void WaitUntilIdle() = 0;
};

class UsbTransport
{
public:
    // Releases the interface and closes the device; the caller has destroyed its slots first.
    virtual ~UsbTransport() = default;

    // Claims interface 0 (detaching a kernel driver where there is one).
    virtual UsbStatus ClaimInterface() = 0;
    // Endpoints of alternate setting 0 of interface 0, in descriptor order, every type.
    virtual UsbStatus GetInterfaceEndpoints(std::vector<UsbEndpointDescriptor>& endpoints) = 0;
    // Largest single transfer the host accepts on the endpoint.
    virtual UsbStatus GetMaximumTransferSize(uint8_t endpoint, uint32_t& bytes) = 0;
    virtual UsbStatus SetPipePolicy(uint8_t endpoint, UsbPipePolicy policy, uint32_t value) = 0;

    // Bulk or interrupt transfer on a non-control endpoint (the endpoint's type decides);
    // the direction is bit 7 of the address. `transferred` is set also on failure.
    virtual UsbStatus PipeTransfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                                   uint32_t& transferred) = 0;
    // Control transfer on the default pipe; `data` holds setup.length bytes.
    virtual UsbStatus ControlTransfer(const UsbSetup& setup, uint8_t* data, uint32_t timeoutMs,
                                      uint32_t& transferred) = 0;
    // Clears a halt and resets the endpoint's data toggle.
    virtual UsbStatus ClearHalt(uint8_t endpoint) = 0;
    // GET_DESCRIPTOR(DEVICE) sent to the device itself, not a cached copy.
    virtual UsbStatus ReadDeviceDescriptor(uint8_t* buffer, uint32_t length, uint32_t& transferred) = 0;

    // A reusable read slot on an IN endpoint.
    virtual std::unique_ptr<UsbAsyncTransfer> CreateAsyncInTransfer(uint8_t endpoint, UsbCompletion onComplete) = 0;
};

}  // namespace Zelkor
