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
// never holds the program after its result. A device that fails stops with Backlog::Deliver:
// the task first delivers and publishes the buffers that had reached the path, for at most
// kBacklogDelivery, and only then does the stop above follow.
//
// What the device sent (DeliverWhatWasSent): a caller that must have what the stream brought
// up to now (a recording whose instrument failed) waits until the task has delivered and
// published every buffer that had reached the path before the call and the one after it (which
// completes a packet the last one began), and then the stream up to a GPIF time-out word cut
// after those (the device had nothing more to send: what it made before is in) - or until the
// caller's own test says it has enough, the path stops or fails, or its deadline passes.
// What arrived (DeliverWhatArrived) is the same wait without the one for the device to go idle:
// for a caller that must have what had reached the host by now (the first waveform of a capture,
// behind the cables' packets), from a device that may never quiet (a stream without pace, busy
// cables). The callers' tests are asked whenever the task has published something, also at the
// flushes within a run.
//
// Threads: HandleBulkData on the stream's completion thread; Process on one executor worker at
// a time; Start and Stop on the device's mailbox thread (and Stop in its destructor);
// DeliverWhatWasSent, DeliverWhatArrived, the subscriber registrations and GetStatistics from
// any thread (the stream id is published atomically, the USB device guards its stream table for
// the lookup). Locks of its own: the cutter's queue mutex, and mHeldMutex, under which the task
// counts what it delivered and the waits of DeliverWhatWasSent, DeliverWhatArrived and of a
// delivering stop read it; neither is held while a packet is delivered. The caller's test of
// those two waits runs under mHeldMutex (order: mHeldMutex -> what the test takes); the task
// takes mHeldMutex under no other lock. `deliver` and `flush` take the
// instrument table's lock. A stop that delivers (on the device's mailbox, one of the executor's
// workers) waits for the task on another worker: with a single worker it lets the backlog go
// at once, as a stop that does not deliver.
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
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

    // How long a stop with Backlog::Deliver waits for what had reached the host.
    static constexpr std::chrono::milliseconds kBacklogDelivery{5000};
    enum class Backlog
    {
        LetGo,    // what is queued is let go undecoded
        Deliver,  // what reached the host goes out first, within kBacklogDelivery
    };

    void Start(const UsbEndpoint& endpoint, Tasks::TaskExecutor& executor);
    // Ends the decoding at once (see above), stops the read stream (waiting for it when
    // `blockUntilStopped`), cancels the task and lets go of what is still queued; with
    // Backlog::Deliver the buffers queued at the call are delivered and published before that.
    void Stop(bool blockUntilStopped, Backlog backlog = Backlog::LetGo);
    // Waits until what the device sent before the call is delivered and published (see above),
    // or `enough` (may be empty) answers true: it is asked whenever the task has delivered
    // something. False when `deadline` passed first; true at once when the path does not run.
    bool DeliverWhatWasSent(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough);
    // The same up to the buffers that had reached the path (see above), without waiting for the
    // device to go idle after them.
    bool DeliverWhatArrived(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough);

    // The read stream's data callback (after the raw subscribers): queues the buffer and
    // wakes the task. While what waits to be decoded holds the backlog bound or more, it first
    // waits until the task has decoded below it (or the path stopped or failed): the stream's reads
    // wait meanwhile, so data that the host does not decode in time waits at the device, which
    // drops what it cannot send, rather than in the host's memory.
    void HandleBulkData(UsbDevice::Buffer buffer);
    // The most read buffers' bytes that wait to be decoded before the reads wait, a bound of the
    // stream's own below the read stream's pool (kBulkMemoryBytes, the default). Any thread, any
    // time: a capture gives the backlog its share of what it may hold.
    void SetBacklogBound(uint64_t bytes);
    static constexpr uint64_t kBulkMemoryBytes = 1'073'741'824;
    // The bytes that wait to be decoded now, and how long the reads have waited for the backlog
    // bound so far. Any thread.
    uint64_t BacklogBytes() const { return mCutter.QueuedBytes(); }
    std::chrono::steady_clock::duration BacklogWaited() const;
    // Whether a read waits for the backlog bound now. Any thread.
    bool ReadsWaitForBacklog() const;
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
    // Under no lock: wakes the waits for what was delivered.
    void WakeHeldWaits();
    // Waits until the packets of the first `buffers` buffers are delivered, the path stopped
    // or failed, or `deadline` passed; false for the deadline.
    bool WaitDelivered(uint64_t buffers, std::chrono::steady_clock::time_point deadline);
    // DeliverWhatWasSent (UntilIdle::Yes) and DeliverWhatArrived (UntilIdle::No).
    enum class UntilIdle
    {
        No,
        Yes,
    };
    bool DeliverWhatCame(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough,
                         UntilIdle untilIdle);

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
    // Buffers queued since Start: counted once their bytes are in the cutter's queue.
    std::atomic<uint64_t> mBuffersIn{0};
    // Lock order: mHeldMutex, then the cutter's own (a leaf).
    mutable std::mutex mHeldMutex;
    std::condition_variable mHeldCondition;
    uint64_t mBuffersDelivered = 0;  // mHeldMutex: every packet of the first this-many buffers went out
    uint64_t mIdleDelivered = 0;     // mHeldMutex: every packet before the first this-many time-out words went out
    bool mRunning = false;           // mHeldMutex: started, and not yet stopped
    bool mOneWorker = false;         // the executor of the task has a single worker (set by Start)
    std::atomic<uint64_t> mBacklogBound{kBulkMemoryBytes};
    std::chrono::steady_clock::duration mBacklogWaited{};  // mHeldMutex
    bool mReadWaits = false;                               // mHeldMutex
};

}  // namespace Zelkor
