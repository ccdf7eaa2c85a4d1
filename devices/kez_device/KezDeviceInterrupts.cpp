// The data callbacks of the interrupt and asynchronous read streams. They run on the streams'
// completion threads and touch nothing of the device but its mailbox.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"

namespace Zelkor {

void KezDevice::HandleInterruptData(UsbDevice::Buffer buffer)
{
    if (buffer.size == 0 || !buffer.data)
        return;
    const uint64_t size = buffer.size;
    KezInterruptMessage message;
    try
    {
        message = ParseKezInterruptMessage(std::move(buffer));
    }
    catch (const SerializationError&)
    {
        ZLOG_WARN(Loggers::kez__firmware, "Received invalid interrupt data of length {}", size);
        return;
    }
    if (message.kind == kKezLogLineKind)
    {
        LogKezFirmwareLine(message);
        return;
    }
    FirmwareInterruptMessage event;
    event.type = message.type;
    event.thread = message.thread;
    event.kind = message.kind;
    event.parameter = message.parameter;
    event.payload = message.payload;
    event.buffer = std::move(message.buffer);
    mMailbox.Post(std::move(event), true);
}

void KezDevice::HandleAsyncData(UsbDevice::Buffer buffer)
{
    HandleKezAsyncFrame(std::span<const uint8_t>(buffer.data.get(), buffer.data ? buffer.size : 0));
}

}  // namespace Zelkor
