#pragma once
// The firmware's two event streams beside the bulk data: the interrupt endpoint (0x81: log
// lines and firmware events) and the asynchronous endpoint (0x84: text and binary frames).
// The byte layouts are in KezInterruptMessages.h.
//
// What it promises: log lines and asynchronous text are logged at once on the stream's own
// thread; every other interrupt message becomes a FirmwareInterruptMessage handed to `post`
// (the device's mailbox), sharing the read's buffer. A frame that cannot be read is a log line,
// never an error of the device. A failed read stream goes to `streamError` with the log prefix
// "USB Interrupt Stream Error: " or "USB Async Message Stream Error: ".
//
// Threads: the data callbacks run on the read streams' completion threads and touch nothing but
// `post`; Start and Stop run on the device's mailbox thread (Stop also in its destructor);
// InterruptTransfers from any thread. No lock of its own: the stream ids are changed by the
// mailbox thread (and the destructor) and published atomically, and the USB device guards its
// stream table for the lookup.

#include "kez_device/KezDeviceMessages.h"

#include "usb_device/UsbDevice.h"

#include <atomic>
#include <functional>
#include <optional>

namespace Zelkor {

class KezEventStreams
{
public:
    using Post = std::function<void(FirmwareInterruptMessage)>;
    using StreamError = std::function<void(const char* prefix, ReadStreamError error)>;
    // `usb` may be null (a simulated device never starts the streams).
    KezEventStreams(UsbDevice* usb, Post post, StreamError streamError);
    KezEventStreams(const KezEventStreams&) = delete;
    KezEventStreams& operator=(const KezEventStreams&) = delete;

    // Each starts its stream unless it runs already; true when it started one now.
    bool StartInterruptStream(const UsbEndpoint& endpoint);
    bool StartAsyncStream(const UsbEndpoint& endpoint);
    bool InterruptStreamRunning() const { return mInterruptStreamId.load(std::memory_order_acquire) != 0; }
    bool AsyncStreamRunning() const { return mAsyncStreamId.load(std::memory_order_acquire) != 0; }
    // Stop the stream (waiting for it when `blockUntilStopped`; only then is it forgotten).
    void StopInterruptStream(bool blockUntilStopped);
    void StopAsyncStream(bool blockUntilStopped);
    // The interrupt stream's transfer count; absent while it has no statistics.
    std::optional<uint64_t> InterruptTransfers() const;

    // The data callbacks of the two streams.
    void HandleInterruptData(UsbDevice::Buffer buffer);
    void HandleAsyncData(UsbDevice::Buffer buffer);

private:
    UsbDevice* mUsb;
    Post mPost;
    StreamError mStreamError;
    // The streams' ids, 0 while there is none (the USB device's ids start above 1000).
    std::atomic<uint64_t> mInterruptStreamId{0};
    std::atomic<uint64_t> mAsyncStreamId{0};
};

}  // namespace Zelkor
