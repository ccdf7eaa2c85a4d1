#pragma once
// Value types a USB device is described and driven with.

#include "zelkor_base/Enum.h"

#include <cstdint>

namespace Zelkor {

ZELKOR_ENUM_TYPED(UsbEndpointType, uint32_t, Bulk = 0, Interrupt = 1)

// One bulk or interrupt endpoint of interface 0 (other types never appear in a device's list).
class UsbEndpoint
{
public:
    UsbEndpoint() = default;
    UsbEndpoint(uint8_t address, uint16_t maxPacketSize, UsbEndpointType type)
        : mAddress(address), mMaxPacketSize(maxPacketSize), mType(type)
    {
    }

    bool In() const { return (mAddress & 0x80) != 0; }
    bool Out() const { return !In(); }
    uint8_t GetAddress() const { return mAddress; }
    uint16_t GetMaxPacketSize() const { return mMaxPacketSize; }
    UsbEndpointType GetTransferType() const { return mType; }
    bool operator==(const UsbEndpoint&) const = default;

private:
    uint8_t mAddress = 0;
    uint16_t mMaxPacketSize = 0;
    UsbEndpointType mType = UsbEndpointType::Bulk;
};

// A control transfer as callers describe it; bmRequestType = direction | requestType | recipient.
struct UsbControlSetupPacket
{
    uint8_t direction = 0;    // 0x00 host to device, 0x80 device to host
    uint8_t requestType = 0;  // 0x40 vendor
    uint8_t recipient = 0;    // 0 device
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
};

ZELKOR_ENUM(UsbSpeed, USB_FULL_SPEED = 0, USB_HIGH_SPEED = 1, USB_SUPER_SPEED = 2)

}  // namespace Zelkor
