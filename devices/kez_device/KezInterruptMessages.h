#pragma once
// The firmware's two event endpoints besides the bulk data stream.
//
// Interrupt endpoint 0x81, one read = one message (little-endian):
//     u8 type (the log level of a log line), u8 firmware thread, i16 kind (-1 log line, any
//     other value a firmware event), u32 parameter (a log line's text length, else the
//     event's parameter), then the payload.
// Asynchronous endpoint 0x84, one read = one frame:
//     u32 token 0x499602D2, u8 type (1 binary data, dropped; 2 text), u32 length, payload.
//
// Both are outside input: nothing here throws past its caller or ends the process. A frame
// that cannot be read is a log line; the device's own state is never touched.

#include "usb_device/UsbDevice.h"

#include <cstdint>
#include <span>

namespace Zelkor {

inline constexpr int16_t kKezLogLineKind = -1;
inline constexpr uint32_t kKezAsyncToken = 0x499602D2;

struct KezInterruptMessage
{
    UsbDevice::Buffer buffer;  // shares the read's memory
    uint8_t type = 0;
    uint8_t thread = 0;
    int16_t kind = 0;
    uint32_t parameter = 0;
    std::span<const uint8_t> payload;  // into `buffer`, after the 8 header bytes
};

// Throws SerializationError "Read: Reached end of data, position={}, size={}" for a buffer
// shorter than the 8 header bytes.
KezInterruptMessage ParseKezInterruptMessage(UsbDevice::Buffer buffer);

// A firmware log line (kind -1), logged on kez.firmware at the level its type names:
// 1 critical "[FatalLog]", 2 critical, 3 error, 4 warning, 5 info, 7 debug, 8 not logged,
// any other type a warning naming the invalid level. The text is the first
// max(parameter, 2) payload bytes; a longer stated text than the payload is a warning.
void LogKezFirmwareLine(const KezInterruptMessage& message);

// One asynchronous frame: text is logged at debug on kez.firmware (a final line feed
// dropped), binary data is read and dropped; a bad token, type or length is an error line
// on kez.
void HandleKezAsyncFrame(std::span<const uint8_t> frame);

}  // namespace Zelkor
