#pragma once
// What answers the asynchronous reads of one IN endpoint of an emulated device.

#include "usb_device/UsbStatus.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace Zelkor {

struct EmulatedReadOutcome
{
    UsbStatus status = UsbStatus::Success;
    uint32_t length = 0;
    bool removeDevice = false;  // unplug the device right after this completion
};

// Answers the asynchronous reads of one IN endpoint, oldest first, on the event thread.
class EmulatedBulkSource
{
public:
    using Clock = std::chrono::steady_clock;
    virtual ~EmulatedBulkSource() = default;
    // Fill `buffer` (the read's full length) and return the outcome; or return nothing to
    // hold the read, with `retryAt` set to when to ask again (Clock::time_point::max():
    // only after EmulatedUsbDevice::Kick).
    virtual std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                                    Clock::time_point& retryAt) = 0;
};

}  // namespace Zelkor
