#pragma once
// The bulk stream's data path (endpoint 0x82): buffers in from the read stream, cut into
// packets, handed to the instruments by id.
//
// Flow: Start opens the read stream and creates the "KezProcessUsbData" task. Each buffer the
// stream completes goes first to the raw subscribers (whole, in arrival order), then into the
// cutter's queue (HandleBulkData), which wakes the task. The task (Process) cuts every queued
// packet, gives it to the packet subscribers, then hands each batch to `deliver`; it calls
// `flush` every 256 packets and when the queue is drained, so the instruments publish while
// data keeps coming.
//
// Stop: the stop comes first. A run of the task under way ends after the batch it is
// delivering (at most KezStreamCutter::kBatchPackets packets), and flushes no more; buffers
// that still arrive are dropped; then the read stream stops and the task is cancelled (which
// waits for that run), and the bytes still queued are let go undecoded. A capture's backlog
// never holds the program after its result.
//
// Threads: HandleBulkData on the stream's completion thread; Process on one executor worker at
// a time; Start and Stop on the device's mailbox thread (and Stop in its destructor); the
// subscriber registrations and GetStatistics from any thread (the stream id is published
// atomically, the USB device guards its stream table for the lookup). The cutter's queue mutex
// is the only lock of its own; `deliver` and `flush` take the instrument table's lock.
//
// Errors: bad data (the cutter's DeviceError, or one an instrument throws) fails the path once:
// `fail` first, then a critical log line (the message and the stack's addresses),
// `logBoardState` and the cutter's dump; later buffers are dropped. A read-stream failure goes to `streamError` with
// the log prefix "USB Bulk ReadStream Error: ".

#include "kez_device/KezStreamCutter.h"

#include "base_device/DeviceErrors.h"
#include "task_executor/TaskExecutor.h"
#include "usb_device/UsbDevice.h"
#include "zelkor_base/CallbackProvider.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace Zelkor {

class KezBulkDataPath
{
public:
    struct Hooks
    {
        // A batch of cut packets for the instruments.
        std::function<void(std::span<const KezStreamCutter::CutPacket>)> deliver;
        // The instruments publish what they hold.
        std::function<void()> flush;
        // After bad data and `fail`: logs what the board knows of its data link (may be empty).
        std::function<void()> logBoardState;
        // After bad data, once, before anything is logged: reports the failure (the device's
        // error state).
        std::function<void(const DeviceError&)> fail;
        // A failed read stream (never ReadStreamError::None).
        std::function<void(const char* prefix, ReadStreamError error)> streamError;
    };
    // `usb` may be null (a simulated device never starts the stream).
    KezBulkDataPath(UsbDevice* usb, Hooks hooks);
    KezBulkDataPath(const KezBulkDataPath&) = delete;
    KezBulkDataPath& operator=(const KezBulkDataPath&) = delete;

    void Start(const UsbEndpoint& endpoint, Tasks::TaskExecutor& executor);
    // Ends the decoding at once (see above), stops the read stream (waiting for it when
    // `blockUntilStopped`), cancels the task and lets go of what is still queued.
    void Stop(bool blockUntilStopped);

    // The read stream's data callback (after the raw subscribers): queues the buffer and
    // wakes the task.
    void HandleBulkData(UsbDevice::Buffer buffer);
    // One run of the "KezProcessUsbData" task.
    void Process(Tasks::TaskHandle& task);

    Graph::RegistrationHandle RegisterStreamPacketCallback(
        std::function<void(uint8_t, KezDataHeader, SharedSpanList)> f);
    Graph::RegistrationHandle RegisterRawBulkDataCallback(std::function<void(std::span<const uint8_t>)> f);

    struct Statistics
    {
        uint64_t packets = 0;
        uint64_t gpifTimeouts = 0;
        // Absent while the stream has no statistics (not started, or stopped).
        std::optional<ReadStreamStatistics> stream;
    };
    Statistics GetStatistics() const;

private:
    void Fail(const DeviceError& error);

    UsbDevice* mUsb;
    Hooks mHooks;
    Graph::CallbackProvider<void(uint8_t, KezDataHeader, SharedSpanList)> mStreamPacket;
    std::shared_ptr<std::atomic<int>> mStreamPacketSubscribers = std::make_shared<std::atomic<int>>(0);
    Graph::CallbackProvider<void(std::span<const uint8_t>)> mRawBulkData;
    std::shared_ptr<std::atomic<int>> mRawBulkDataSubscribers = std::make_shared<std::atomic<int>>(0);
    KezStreamCutter mCutter;
    Tasks::TaskHandle mProcessTask;
    std::atomic<bool> mFailed{false};
    // Set by Stop before anything else, cleared by Start; read between packets by the task.
    std::atomic<bool> mStopped{false};
    // The running stream's id, 0 while there is none (the USB device's ids start above 1000).
    std::atomic<uint64_t> mStreamId{0};
};

}  // namespace Zelkor
