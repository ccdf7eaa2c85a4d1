#include "kez_device/KezBulkDataPath.h"

#include "zelkor_base/Logging.h"

#include <algorithm>

namespace Zelkor {

namespace {
constexpr uint32_t kBulkTransferBytes = 131'072;
constexpr uint32_t kBulkTimeoutMs = 2000;
// Idle read buffers kept: the read queue's worth (128 reads). A returned buffer is queued
// again at once while the queue has room, so more pile up only when a backlog drains; kept,
// they would hold its peak for the stream's whole life.
constexpr uint64_t kBulkIdleMemoryBytes = 16'777'216;
// The instruments publish at least every this many packets: while data keeps coming the
// queue may never drain, and their batches would grow unseen.
constexpr uint64_t kPacketsPerFlush = 256;

// Counted, so that the stream path skips the registry's lock while nobody listens.
template <class F>
Graph::RegistrationHandle RegisterCounted(const Graph::CallbackProvider<F>& provider,
                                          typename Graph::CallbackProvider<F>::Function f,
                                          std::shared_ptr<std::atomic<int>> subscribers)
{
    auto registration = std::make_shared<Graph::RegistrationHandle>(provider.RegisterCallback(std::move(f)));
    subscribers->fetch_add(1, std::memory_order_relaxed);
    return Graph::RegistrationHandle([registration, subscribers = std::move(subscribers)] {
        registration->Unregister();
        subscribers->fetch_sub(1, std::memory_order_relaxed);
    });
}

}  // namespace

KezBulkDataPath::KezBulkDataPath(UsbDevice* usb, Hooks hooks) : mUsb(usb), mHooks(std::move(hooks)) {}

Graph::RegistrationHandle KezBulkDataPath::RegisterStreamPacketCallback(
    std::function<void(uint8_t, KezDataHeader, SharedSpanList)> f)
{
    return RegisterCounted(mStreamPacket, std::move(f), mStreamPacketSubscribers);
}

Graph::RegistrationHandle KezBulkDataPath::RegisterRawBulkDataCallback(std::function<void(std::span<const uint8_t>)> f)
{
    return RegisterCounted(mRawBulkData, std::move(f), mRawBulkDataSubscribers);
}

void KezBulkDataPath::SetBacklogBound(uint64_t bytes)
{
    mBacklogBound.store(bytes, std::memory_order_release);
    WakeHeldWaits();
}

bool KezBulkDataPath::ReadsWaitForBacklog() const
{
    std::lock_guard lock(mHeldMutex);
    return mReadWaits;
}

std::chrono::steady_clock::duration KezBulkDataPath::BacklogWaited() const
{
    std::lock_guard lock(mHeldMutex);
    return mBacklogWaited;
}

void KezBulkDataPath::HandleBulkData(UsbDevice::Buffer buffer)
{
    const auto ended = [this] {
        return mFailed.load(std::memory_order_acquire) || mStopped.load(std::memory_order_acquire);
    };
    if (ended())
        return;
    if (mCutter.QueuedBytes() >= mBacklogBound.load(std::memory_order_acquire))
    {
        // The task wakes this as it decodes (WakeHeldWaits), Stop and Fail as they end the path.
        const auto started = std::chrono::steady_clock::now();
        std::unique_lock lock(mHeldMutex);
        mReadWaits = true;
        mHeldCondition.wait(lock, [&] {
            return ended() || !mRunning || mCutter.QueuedBytes() < mBacklogBound.load(std::memory_order_acquire);
        });
        mReadWaits = false;
        mBacklogWaited += std::chrono::steady_clock::now() - started;
        if (ended())
            return;
    }
    try
    {
        mCutter.Push(std::move(buffer));
    }
    catch (const DeviceError& error)
    {
        Fail(error);
        return;
    }
    mBuffersIn.fetch_add(1, std::memory_order_release);
    mProcessTask.EnableTask();
}

void KezBulkDataPath::Process(Tasks::TaskHandle& task)
{
    // Disabled first: a push while this run cuts enables it again, so nothing is missed.
    task.DisableTask();
    const auto stopped = [this] { return mStopped.load(std::memory_order_acquire); };
    if (mFailed.load(std::memory_order_acquire) || stopped())
        return;
    // Every buffer counted by now is in the queue: a run that ends with the queue drained has
    // delivered each of their whole packets.
    const uint64_t buffers = mBuffersIn.load(std::memory_order_acquire);
    try
    {
        uint64_t delivered = 0;
        mCutter.ProcessBatches(
            [this, &delivered, &stopped](std::span<const KezStreamCutter::CutPacket> packets) {
                if (mStreamPacketSubscribers->load(std::memory_order_relaxed) != 0)
                    for (const auto& packet : packets)
                        mStreamPacket.Invoke(packet.header.mInstrumentId, packet.header, packet.payload);
                mHooks.deliver(packets);
                const uint64_t before = delivered;
                delivered += packets.size();
                if (delivered / kPacketsPerFlush != before / kPacketsPerFlush && !stopped())
                {
                    mHooks.flush();
                    // A wait's own test may hold by now: a run may go on for long on a stream
                    // that never quiets.
                    WakeHeldWaits();
                }
            },
            stopped);
        // Stopped: nobody waits for what the instruments still hold.
        if (stopped())
            return;
        mHooks.flush();
    }
    catch (const DeviceError& error)
    {
        Fail(error);
        return;
    }
    {
        std::lock_guard lock(mHeldMutex);
        mBuffersDelivered = std::max(mBuffersDelivered, buffers);
        mIdleDelivered = mCutter.GpifTimeouts();
    }
    mHeldCondition.notify_all();
}

void KezBulkDataPath::WakeHeldWaits()
{
    // Taken once after the change they wait for: a wait either sees it or is asleep already.
    {
        std::lock_guard lock(mHeldMutex);
    }
    mHeldCondition.notify_all();
}

bool KezBulkDataPath::WaitDelivered(uint64_t buffers, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mHeldMutex);
    return mHeldCondition.wait_until(lock, deadline, [&] {
        return !mRunning || mFailed.load(std::memory_order_acquire) || mBuffersDelivered >= buffers;
    });
}

bool KezBulkDataPath::DeliverWhatWasSent(std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& enough)
{
    return DeliverWhatCame(deadline, enough, UntilIdle::Yes);
}

bool KezBulkDataPath::DeliverWhatArrived(std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& enough)
{
    return DeliverWhatCame(deadline, enough, UntilIdle::No);
}

bool KezBulkDataPath::DeliverWhatCame(std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool()>& enough, UntilIdle untilIdle)
{
    std::unique_lock lock(mHeldMutex);
    const uint64_t buffers = mBuffersIn.load(std::memory_order_acquire) + 1;
    // Chosen once those buffers are out: a time-out word in them may be older than the call.
    std::optional<uint64_t> idle;
    return mHeldCondition.wait_until(lock, deadline, [&] {
        if (!mRunning || mFailed.load(std::memory_order_acquire) || (enough && enough()))
            return true;
        if (mBuffersDelivered < buffers)
            return false;
        if (untilIdle == UntilIdle::No)
            return true;
        if (!idle)
            idle = mCutter.GpifTimeouts() + 1;
        return mIdleDelivered >= *idle;
    });
}

void KezBulkDataPath::Fail(const DeviceError& error)
{
    if (mFailed.exchange(true))
        return;
    WakeHeldWaits();
    // Whoever acts on the error hears of it first: what follows (the board's registers over
    // USB, the dump of the data) is for a later reader and may take a while. A stop it sets
    // off waits for this run, so the dump still sees what was queued.
    mHooks.fail(error);
    ZLOG_CRITICAL(Loggers::kez, "Error while processing KEZ data: {}", error.what());
    if (mHooks.logBoardState)
        mHooks.logBoardState();
    mCutter.DumpOnError();
}

void KezBulkDataPath::Start(const UsbEndpoint& endpoint, Tasks::TaskExecutor& executor)
{
    mStopped.store(false, std::memory_order_release);
    {
        std::lock_guard lock(mHeldMutex);
        mRunning = true;
    }
    mOneWorker = executor.ThreadCount() < 2;
    mProcessTask =
        executor.CreateRepeatingTask([this](Tasks::TaskHandle& task) { Process(task); }, "KezProcessUsbData", 0, 0);
    UsbDevice::ReadStreamOptions options;
    options.transferSize = kBulkTransferBytes;
    options.timeoutMs = kBulkTimeoutMs;
    options.maxMemoryBytes = kBulkMemoryBytes;
    options.maxIdleMemoryBytes = kBulkIdleMemoryBytes;
    options.onData = [this](UsbDevice::Buffer buffer) {
        if (buffer.data && mRawBulkDataSubscribers->load(std::memory_order_relaxed) != 0)
            mRawBulkData.Invoke(std::span<const uint8_t>(buffer.data.get(), buffer.size));
        HandleBulkData(std::move(buffer));
    };
    options.onError = [this](ReadStreamError error) { mHooks.streamError("USB Bulk ReadStream Error: ", error); };
    mStreamId.store(mUsb->StartReadStream(endpoint, std::move(options)), std::memory_order_release);
}

void KezBulkDataPath::Stop(bool blockUntilStopped, Backlog backlog)
{
    ZLOG_INFO(Loggers::kez, "Stopping Bulk Read Stream");
    const uint64_t id = mStreamId.load(std::memory_order_relaxed);
    if (backlog == Backlog::Deliver && !mOneWorker && !mStopped.load(std::memory_order_acquire) &&
        !mFailed.load(std::memory_order_acquire))
    {
        // What came goes out before the decoding ends (the read stream goes on meanwhile: a
        // stop would let go of the reads it holds done).
        const auto started = std::chrono::steady_clock::now();
        const bool delivered = WaitDelivered(mBuffersIn.load(std::memory_order_acquire), started + kBacklogDelivery);
        ZLOG_INFO(
            Loggers::kez, "Delivering what had reached the host of the bulk stream took {} ms{}",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
            delivered ? "" : "; the rest is let go");
    }
    // First of all: a run of the task under way stops between packets, whatever is queued
    // (the cancel below waits for it), and buffers that still complete are dropped.
    mStopped.store(true, std::memory_order_release);
    WakeHeldWaits();  // a read that waits for the backlog bound
    if (id != 0 && mUsb)
        mUsb->StopBulkReadStream(id, blockUntilStopped);
    mProcessTask.Cancel();
    // Data that waits to be decoded holds its read buffers: tools that measure memory read this.
    ZLOG_INFO(Loggers::kez, "up to {:.1f} MB of the bulk stream waited to be decoded",
              static_cast<double>(mCutter.MostQueuedBytes()) / (1 << 20));
    if (const uint64_t dropped = mCutter.DropQueued(); dropped != 0)
        ZLOG_DEBUG(Loggers::kez, "Bulk stream stopped with {} bytes queued; they are not decoded", dropped);
    if (blockUntilStopped)
        mStreamId.store(0, std::memory_order_release);
    {
        std::lock_guard lock(mHeldMutex);
        mRunning = false;
    }
    mHeldCondition.notify_all();
}

KezBulkDataPath::Statistics KezBulkDataPath::GetStatistics() const
{
    Statistics statistics;
    statistics.packets = mCutter.Packets();
    statistics.gpifTimeouts = mCutter.GpifTimeouts();
    // An id whose stream a blocking stop has just erased finds nothing: no statistics.
    if (const uint64_t id = mStreamId.load(std::memory_order_acquire); id != 0 && mUsb)
        statistics.stream = mUsb->GetReadStreamStatistics(id);
    return statistics;
}

}  // namespace Zelkor
