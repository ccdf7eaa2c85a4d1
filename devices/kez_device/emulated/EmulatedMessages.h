#pragma once
// The firmware's messages on the interrupt endpoint (0x81) and the asynchronous endpoint
// (0x84), and the queue that serves each endpoint's reads, one message per read.
//
// Interrupt message: u8 type (log level for log lines), u8 firmware thread, i16 kind
// (-1 log line, 1 wall power, 3 cable plugged, 4 cable unplugged), u32 parameter (text
// length, or the event's parameter), then the payload.
// Asynchronous frame: u32 token 0x499602D2, u8 type (1 binary, 2 text), u32 length, payload.

#include "usb_device/EmulatedUsbBus.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace Zelkor {

namespace KezEventKind {
constexpr int16_t kLogLine = -1;
constexpr int16_t kWallPower = 1;
constexpr int16_t kCablePlugged = 3;
constexpr int16_t kCableUnplugged = 4;
}  // namespace KezEventKind

namespace KezWallPower {
constexpr uint32_t kUnplugged = 0x400;
constexpr uint32_t kBeforeContract = 0x500;
constexpr uint32_t kInsufficient = 0x600;
constexpr uint32_t kContract = 0x700;
}  // namespace KezWallPower

constexpr uint32_t kAsyncToken = 0x499602D2;

std::vector<uint8_t> InterruptEvent(int16_t kind, uint32_t parameter, uint8_t thread = 1);
// Level: 1 fatal, 2..5 critical to info, 7 debug, 8 not logged.
std::vector<uint8_t> InterruptLogLine(uint8_t level, std::string_view text, uint8_t thread = 1);
std::vector<uint8_t> AsyncFrame(uint8_t type, std::span<const uint8_t> payload);
std::vector<uint8_t> AsyncText(std::string_view text);

// Messages waiting for the host's reads. A read longer than the message gets the message
// (a shorter one is cut); with nothing queued the read waits until Push.
class EmulatedMessageQueue : public EmulatedBulkSource
{
public:
    // Where to kick after a push; may be set after construction (the device comes later).
    void Attach(std::weak_ptr<EmulatedUsbDevice> device, uint8_t endpoint);
    void Push(std::vector<uint8_t> message);
    // Served once `due` has come, after every message due earlier.
    void PushAt(std::vector<uint8_t> message, Clock::time_point due);
    void Clear();
    std::size_t Queued() const;

    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                            Clock::time_point& retryAt) override;

private:
    mutable std::mutex mMutex;
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> mQueue;
    std::weak_ptr<EmulatedUsbDevice> mDevice;
    uint8_t mEndpoint = 0;
};

}  // namespace Zelkor
