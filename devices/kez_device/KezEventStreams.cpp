/*
 * Runs the USB read streams for interrupt and asynchronous data and sorts what they bring.
 * Starting a stream stores its id, and a nonzero id marks it as running and turns a second start
 * away. Interrupt buffers are parsed and then either logged or posted as events, while
 * asynchronous frames go straight to their handler. A stop clears the id only when it waits for
 * the stream.
 */
#include "kez_device/KezEventStreams.h"

#include "kez_device/KezInterruptMessages.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"

namespace Zelkor {

namespace {

// One MiB, which is room for 256 asynchronous transfers of 4096 bytes.
constexpr uint32_t kEventStreamMemoryBytes = 0x100000;
constexpr uint32_t kAsyncTransferBytes = 4096;

}  // namespace

KezEventStreams::KezEventStreams(UsbDevice* usb, Post post, StreamError streamError)
    : mUsb(usb), mPost(std::move(post)), mStreamError(std::move(streamError))
{
}

bool KezEventStreams::StartInterruptStream(const UsbEndpoint& endpoint)
{
    // The false result matters to the caller, which enables the firmware's events only after a
    // fresh start. Starting needs a USB device; the pointer is not checked here.
    if (mInterruptStreamId.load(std::memory_order_relaxed) != 0)
        return false;
    ZLOG_INFO(Loggers::kez, "Starting interrupt read stream for ep {:x} {:x}", endpoint.GetAddress(),
              endpoint.GetMaxPacketSize());
    UsbDevice::ReadStreamOptions options;
    // A read of one maximum packet completes with that packet, so a message does not wait for
    // others to fill a larger buffer.
    options.transferSize = endpoint.GetMaxPacketSize();
    options.timeoutMs = 1000;
    options.maxMemoryBytes = kEventStreamMemoryBytes;
    options.onData = [this](UsbDevice::Buffer buffer) { HandleInterruptData(std::move(buffer)); };
    options.onError = [this](ReadStreamError error) { mStreamError("USB Interrupt Stream Error: ", error); };
    // Data may arrive before the id is stored, so the data handlers must not rely on it.
    mInterruptStreamId.store(mUsb->StartReadStream(endpoint, std::move(options)), std::memory_order_release);
    return true;
}

bool KezEventStreams::StartAsyncStream(const UsbEndpoint& endpoint)
{
    if (mAsyncStreamId.load(std::memory_order_relaxed) != 0)
        return false;
    ZLOG_INFO(Loggers::kez, "Starting async read stream for ep {:x} {:x}", endpoint.GetAddress(),
              endpoint.GetMaxPacketSize());
    UsbDevice::ReadStreamOptions options;
    options.transferSize = kAsyncTransferBytes;
    options.timeoutMs = 2000;
    options.maxMemoryBytes = kEventStreamMemoryBytes;
    options.onData = [this](UsbDevice::Buffer buffer) { HandleAsyncData(std::move(buffer)); };
    options.onError = [this](ReadStreamError error) { mStreamError("USB Async Message Stream Error: ", error); };
    mAsyncStreamId.store(mUsb->StartReadStream(endpoint, std::move(options)), std::memory_order_release);
    return true;
}

void KezEventStreams::StopInterruptStream(bool blockUntilStopped)
{
    ZLOG_INFO(Loggers::kez, "Stopping Interrupt Read Stream");
    const uint64_t id = mInterruptStreamId.load(std::memory_order_relaxed);
    if (id != 0 && mUsb)
        mUsb->StopBulkReadStream(id, blockUntilStopped);
    // After a stop that does not wait, the id remains: the stream still counts as running and
    // cannot be started again until a waiting stop has cleared it.
    if (blockUntilStopped)
        mInterruptStreamId.store(0, std::memory_order_release);
}

void KezEventStreams::StopAsyncStream(bool blockUntilStopped)
{
    ZLOG_INFO(Loggers::kez, "Stopping Async Read Stream");
    const uint64_t id = mAsyncStreamId.load(std::memory_order_relaxed);
    if (id != 0 && mUsb)
        mUsb->StopBulkReadStream(id, blockUntilStopped);
    if (blockUntilStopped)
        mAsyncStreamId.store(0, std::memory_order_release);
}

std::optional<uint64_t> KezEventStreams::InterruptTransfers() const
{
    if (const uint64_t id = mInterruptStreamId.load(std::memory_order_acquire); id != 0 && mUsb)
        if (const auto stream = mUsb->GetReadStreamStatistics(id))
            return stream->transfers;
    return std::nullopt;
}

void KezEventStreams::HandleInterruptData(UsbDevice::Buffer buffer)
{
    if (buffer.size == 0 || !buffer.data)
        return;
    // Kept for the warning, because the parser takes the buffer over.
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
    // The buffer travels with the event, so the bytes that were read live as long as the event
    // does.
    event.buffer = std::move(message.buffer);
    mPost(std::move(event));
}

void KezEventStreams::HandleAsyncData(UsbDevice::Buffer buffer)
{
    // Without data the span is empty, whatever size the buffer states.
    HandleKezAsyncFrame(std::span<const uint8_t>(buffer.data.get(), buffer.data ? buffer.size : 0));
}

}  // namespace Zelkor
