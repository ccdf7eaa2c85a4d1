#pragma once
// The engine behind UsbDevice::StartReadStream, written once over the transport seam.
//
// Threads of one stream: the completion thread (RunCompletionThread) owns the ring of
// read slots and the pool, delivers reads in queue order and ends the stream; its request
// thread keeps reads queued while the pool has memory and the ring has room.
//
// Lock order: the stream mutex, then the pool's mutex (the request thread allocates under
// the stream mutex); a chunk's return takes the pool's mutex, releases it, then takes the
// stream mutex briefly. Transfer slots take their own lock inside Submit, below the stream
// mutex; their completion callbacks take the stream mutex with no slot lock held.

#include "usb_device/UsbDevice.h"
#include "usb_device/UsbHostController.h"
#include "usb_device/UsbTransport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace Zelkor {

namespace StreamDetail {

// The part of a stream that others may still reach after its threads end: the stopper, and
// the pool's availability callback (through a weak reference).
struct Shared
{
    std::mutex mutex;
    std::condition_variable room;    // wakes the request thread
    std::condition_variable queued;  // wakes the completion thread
};

}  // namespace StreamDetail

// The record of a running or finished stream, owned by the device's table. The owner's thread
// sets `stop`; the stream's threads read it and keep the counts.
struct UsbDevice::ReadStream
{
    uint64_t id = 0;
    uint8_t endpoint = 0;
    std::thread thread;  // the completion thread; it joins its request thread
    ReadStreamOptions options;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<double> secondsWaitingForMemory{0};
    std::atomic<uint64_t> transfers{0};
    std::atomic<uint64_t> bytes{0};
    std::shared_ptr<StreamDetail::Shared> shared;  // wakes the stream's threads on a stop
};

namespace StreamDetail {

// Wakes both threads of the stream so they notice its stop flag at once.
void Wake(UsbDevice::ReadStream& stream);

// Throws UsbUnknownError for options no stream can run with (checked before any thread starts).
void ValidateOptions(const UsbDevice::ReadStreamOptions& options, uint32_t maximumTransferSize);

// The body of the completion thread; returns when the stream has ended and onError ran.
void RunCompletionThread(UsbTransport& transport, UsbEndpoint endpoint, UsbHostController host,
                         UsbDevice::ReadStream& stream);

}  // namespace StreamDetail
}  // namespace Zelkor
