/*
 * Turns the firmware's two small message channels into log lines. ParseKezInterruptMessage splits
 * one read into header fields and a payload view, the form LogKezFirmwareLine takes;
 * HandleKezAsyncFrame parses and logs its frame by itself. Short input surfaces as ByteReader's
 * SerializationError, which the parser lets through and the async handler catches.
 */
#include "kez_device/KezInterruptMessages.h"

#include "zelkor_base/ByteReader.h"
#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <string_view>

namespace Zelkor {

KezInterruptMessage ParseKezInterruptMessage(UsbDevice::Buffer buffer)
{
    // A null data pointer gives an empty span whatever size says, so the first Read throws.
    const std::span<const uint8_t> bytes(buffer.data.get(), buffer.data ? buffer.size : 0);
    ByteReader reader(bytes);
    KezInterruptMessage message;
    message.type = reader.Read<uint8_t>();
    message.thread = reader.Read<uint8_t>();
    message.kind = static_cast<int16_t>(reader.Read<uint16_t>());
    message.parameter = reader.Read<uint32_t>();
    // The reads above took 1 + 1 + 2 + 4 = 8 bytes, so this cannot start past the end; an 8-byte
    // message has an empty payload.
    message.payload = bytes.subspan(8);
    // The move hands over ownership and leaves the bytes in place, so the payload span stays
    // valid.
    message.buffer = std::move(buffer);
    return message;
}

void LogKezFirmwareLine(const KezInterruptMessage& message)
{
    // Parameter 0 still gives n = 2, which a 1-byte payload fails. The check precedes the switch,
    // so even type 8 can warn.
    const uint64_t n = std::max<uint64_t>(message.parameter, 2);
    if (n > message.payload.size())
    {
        ZLOG_WARN(Loggers::kez__firmware,
                  "Received data with size that is larger than size of buffer: parameter={}, msg_size={}",
                  message.parameter, message.payload.size());
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(message.payload.data()), n);
    const auto& log = Loggers::kez__firmware;
    switch (message.type)
    {
    case 1: ZLOG_CRITICAL(log, "[fw_thread {}] [FatalLog] {}", message.thread, text); break;
    case 2: ZLOG_CRITICAL(log, "[fw_thread {}] [Log] {}", message.thread, text); break;
    case 3: ZLOG_ERROR(log, "[fw_thread {}] [Log] {}", message.thread, text); break;
    case 4: ZLOG_WARN(log, "[fw_thread {}] [Log] {}", message.thread, text); break;
    case 5: ZLOG_INFO(log, "[fw_thread {}] [Log] {}", message.thread, text); break;
    case 7: ZLOG_DEBUG(log, "[fw_thread {}] [Log] {}", message.thread, text); break;
    case 8: break;
    default: ZLOG_WARN(log, "[fw_thread {}] [Log] Invalid log level {}. {}", message.thread, message.type, text); break;
    }
}

void HandleKezAsyncFrame(std::span<const uint8_t> frame)
{
    try
    {
        ByteReader reader(frame);
        const uint32_t token = reader.Read<uint32_t>();
        if (token != kKezAsyncToken)
        {
            ZLOG_ERROR(Loggers::kez, "Received KEZ async message with invalid token: {}", token);
            return;
        }
        const uint8_t type = reader.Read<uint8_t>();
        const uint32_t length = reader.Read<uint32_t>();
        if (type == 1)
        {
            // Read only for the bounds check: a length beyond the frame throws and is logged
            // below.
            reader.ReadSpan(length);
            return;
        }
        if (type != 2)
        {
            ZLOG_ERROR(Loggers::kez, "Received KEZ async message with invalid type: {}", type);
            return;
        }
        const auto bytes = reader.ReadSpan(length);
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // One line feed at most is removed.
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        ZLOG_DEBUG(Loggers::kez__firmware, "{}", text);
    }
    catch (const SerializationError& error)
    {
        ZLOG_ERROR(Loggers::kez, "Serialization error while parsing async data: {}", error.message());
    }
}

}  // namespace Zelkor
