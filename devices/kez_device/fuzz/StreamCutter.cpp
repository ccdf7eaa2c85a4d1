// The instrument's raw bulk stream: buffers of any size, ignoring packet boundaries, pushed
// into the packet cutter, which cuts packets by their 4-byte headers and hands each payload
// on; each payload is parsed as the oscilloscope would. The bytes are the device's: a bad
// buffer length, packet type or length is a DeviceError (then the error dump runs and the
// stream ends, as on the device), a bad payload a KezSerializationError, and nothing may end
// the process.
//
// Input: a list of buffers, each a 2-byte head (little-endian: bits 0-13 the buffer length,
// bit 14 marks a buffer cut to a length that is no multiple of 4, bit 15 processes the queue
// after the push) and then its bytes.
#include "kez_device/KezStreamCutter.h"

#include "base_device/DeviceErrors.h"
#include "kez_device/models/KezStreamPayloads.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Zelkor::Fuzz {
namespace {

void Deliver(const KezDataHeader& header, const SharedSpanList& payload)
{
    if (payload.Size() + 4 != header.mLength || header.mLength > KezStreamCutter::kMaxPacketBytes)
        __builtin_trap();
    try
    {
        if (header.mType == KezDataType::Waveform)
            ParseKezWaveformData(payload);
        else if (header.mType == KezDataType::Digital)
            ParseKezDigitalMessage(payload);
        else
            __builtin_trap();  // time-out words are only counted, invalid types refused
    }
    catch (const KezSerializationError&)
    {
    }
}

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    using namespace Zelkor::Fuzz;
    KezStreamCutter cutter;
    std::size_t position = 0;
    try
    {
        while (position + 2 <= size)
        {
            const auto head = static_cast<std::uint16_t>(data[position] | (data[position + 1] << 8));
            position += 2;
            std::size_t length = std::min<std::size_t>(head & 0x3FFF, size - position);
            if ((head & 0x4000) == 0)
                length -= length % 4;
            // Exactly the buffer's bytes, in an allocation of their own, so that AddressSanitizer
            // sees a read one byte past the end.
            UsbDevice::Buffer buffer{std::shared_ptr<std::uint8_t[]>(std::make_unique<std::uint8_t[]>(length)), length};
            std::memcpy(buffer.data.get(), data + position, length);
            position += length;
            cutter.Push(std::move(buffer));
            if (head & 0x8000)
                cutter.Process(Deliver);
        }
        cutter.Process(Deliver);
        if (cutter.QueuedBytes() % 4 != 0)
            __builtin_trap();
    }
    catch (const DeviceError&)
    {
        cutter.DumpOnError();
    }
    return 0;
}
