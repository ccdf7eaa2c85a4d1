// Replies of the instrument's controller firmware (and the requests, which the emulated
// instrument decodes the same way), decoded through their one serializer per message.
// The bytes are the device's: a message that does not fit or fails a check makes the
// serializer return false, and nothing may end the process. A message that decodes is
// encoded again, and that encoding decodes and encodes to the same bytes.
//
// Input: byte 0 picks the message, the rest are its bytes.
#include "kez_device/protocol/FirmwareMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Zelkor::Fuzz {
namespace {

using namespace KezFirmware;

template <class Message>
void RoundTrip(bool (*serialize)(ByteBuffer*, Message*), const std::uint8_t* data, std::size_t size)
{
    Message message{};
    ByteBuffer reader(data, static_cast<std::uint32_t>(size));
    if (!serialize(&reader, &message))
        return;
    if (reader.position > size)
        __builtin_trap();
    const auto encode = [&](Message value) {
        std::vector<std::uint8_t> bytes(4096);
        ByteBuffer writer(ByteBufferMode_Write, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        if (!serialize(&writer, &value))
            bytes.clear();
        else
            bytes.resize(writer.position);
        return bytes;
    };
    const std::vector<std::uint8_t> once = encode(message);
    if (once.empty())
        return;  // a decoded value the encoder refuses (a lenient text, a count it checks)
    Message again{};
    ByteBuffer second(once.data(), static_cast<std::uint32_t>(once.size()));
    if (!serialize(&second, &again) || encode(again) != once)
        __builtin_trap();
}

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    using namespace Zelkor::Fuzz;
    if (size == 0 || size > 8192)
        return 0;
    const std::uint8_t* bytes = data + 1;
    const std::size_t count = size - 1;
    switch (data[0] % 22)
    {
    case 0: RoundTrip(SerializeCmdResponse, bytes, count); break;
    case 1: RoundTrip(SerializeErrorResponse, bytes, count); break;
    case 2: RoundTrip(SerializeVersion, bytes, count); break;
    case 3: RoundTrip(SerializeI2cTransfer, bytes, count); break;
    case 4: RoundTrip(SerializeSpiFlashTransfer, bytes, count); break;
    case 5: RoundTrip(SerializePdUvdmTransfer, bytes, count); break;
    case 6: RoundTrip(SerializeScState, bytes, count); break;
    case 7: RoundTrip(SerializeTemperatureState, bytes, count); break;
    case 8: RoundTrip(SerializeScPdProcessingEnable, bytes, count); break;
    case 9: RoundTrip(SerializeHeartbeatDetectionTimer, bytes, count); break;
    case 10: RoundTrip(SerializeSystemMonitorState, bytes, count); break;
    case 11: RoundTrip(SerializeFanControlState, bytes, count); break;
    case 12: RoundTrip(SerializeGpioConfigure, bytes, count); break;
    case 13: RoundTrip(SerializeVSysEnable, bytes, count); break;
    case 14: RoundTrip(SerializePdState, bytes, count); break;
    case 15: RoundTrip(SerializeEventEnable, bytes, count); break;
    case 16: RoundTrip(SerializeWakeReason, bytes, count); break;
    case 17: RoundTrip(SerializePmicShutdownSource, bytes, count); break;
    case 18: RoundTrip(SerializeLpmEnable, bytes, count); break;
    case 19: RoundTrip(SerializePeekDebugWord, bytes, count); break;
    case 20: RoundTrip(SerializeDebugWordValue, bytes, count); break;
    default:
        RoundTrip(SerializePokeDebugWord, bytes, count);
        RoundTrip(SerializePredicateResponse, bytes, count);
        break;
    }
    return 0;
}
