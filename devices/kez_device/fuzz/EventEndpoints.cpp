// The instrument's two event endpoints: interrupt messages (firmware log lines and events)
// and asynchronous frames. The bytes are the device's: a message too short for its header is
// a SerializationError, everything else a log line at most, and nothing may end the process.
//
// Input: one byte choosing the endpoint (even: interrupt, odd: asynchronous), then the read.
#include "kez_device/KezInterruptMessages.h"

#include "zelkor_base/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Zelkor;
    if (size == 0)
        return 0;
    const bool interrupt = (data[0] & 1) == 0;
    ++data;
    --size;
    if (!interrupt)
    {
        HandleKezAsyncFrame(std::span<const uint8_t>(data, size));
        return 0;
    }
    UsbDevice::Buffer buffer;
    // Exactly the read's bytes, in an allocation of their own, so that AddressSanitizer sees a
    // read one byte past the end.
    buffer.data = std::shared_ptr<uint8_t[]>(std::make_unique<uint8_t[]>(size));
    if (size != 0)
        std::memcpy(buffer.data.get(), data, size);
    buffer.size = size;
    try
    {
        const KezInterruptMessage message = ParseKezInterruptMessage(buffer);
        // The payload must lie inside the read, right after the 8 header bytes.
        if (message.payload.data() != buffer.data.get() + 8 || message.payload.size() != size - 8)
            __builtin_trap();
        if (message.kind == kKezLogLineKind)
            LogKezFirmwareLine(message);
    }
    catch (const SerializationError&)
    {
        if (size >= 8)
            __builtin_trap();  // a full header is always readable
    }
    return 0;
}
