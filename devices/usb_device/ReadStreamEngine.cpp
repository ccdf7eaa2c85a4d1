#include "usb_device/ReadStreamEngine.h"

#include "usb_device/MemoryPool.h"
#include "usb_device/UsbErrors.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/MemoryStatus.h"
#include "zelkor_base/RepeatLimiter.h"
#include "zelkor_base/Utilities.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <limits>

namespace Zelkor::StreamDetail {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
constexpr auto kWaitStep = std::chrono::milliseconds(200);
// Reads queued at once on one endpoint, however much memory the pool may hold.
constexpr uint64_t kMaxQueuedReads = 128;
// While the completion thread finds no read queued, one warning per this many wait steps
// (the first included): once a second.
constexpr uint64_t kQueueWaitStepsPerWarning = 5;
// While the request thread waits for memory, one warning per this many waits for memory
// (the first wait is only reported when memory is short): once every 10 s. A stream whose
// consumer keeps falling behind runs short again and again, and each time the count starts
// anew: those warnings go through a repeat limiter as well.
constexpr uint64_t kMemoryWaitsPerWarning = 50;

// Takes and drops the lock before waking a waiter, so that a waiter that has just tested its
// condition under the lock is already waiting and cannot miss the notification.
void NotifyUnderLock(std::mutex& mutex, std::condition_variable& waiter, bool all = false)
{
    {
        std::lock_guard lock(mutex);
    }
    if (all)
        waiter.notify_all();
    else
        waiter.notify_one();
}

// The completion thread delivers data; it should win over ordinary work. Raising the
// priority needs privileges; without them the thread keeps its default.
void RaisePriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20); }

bool SkipsPipeReset(UsbHostControllerVendor vendor)
{
    return vendor == UsbHostControllerVendor::Etron || vendor == UsbHostControllerVendor::Via;
}

struct Slot
{
    std::unique_ptr<UsbAsyncTransfer> transfer;  // allocated once for the stream's life
    std::shared_ptr<uint8_t[]> chunk;            // the memory the read fills
    // Guarded by the stream mutex.
    bool done = false;
    UsbStatus status = UsbStatus::Success;
    uint32_t length = 0;
};

class Engine
{
public:
    Engine(UsbTransport& transport, UsbEndpoint endpoint, UsbHostController host, UsbDevice::ReadStream& stream)
        : mTransport(transport), mEndpoint(endpoint), mHost(std::move(host)), mStream(stream), mOptions(stream.options),
          mShared(stream.shared)
    {
    }

    void Run();

private:
    void Prepare();
    void RequestThread();
    bool ShouldEnd() const { return mStream.stop.load() || mError.load() != ReadStreamError::None; }
    void OnComplete(uint32_t index, UsbStatus status, uint32_t length);
    void ResetPipe(bool atEnd);
    void AbortPipe();
    // The owner's last callback; what it throws is logged, never let out of the thread.
    void ReportEnd(ReadStreamError error);
    // The owner's onSpooled; false also when it throws (logged).
    bool Spooled();
    // Waits for the head read; false when the stream is to end.
    bool DeliverHead();
    // What a "Waiting for memory" line reports of a wait: the queue size and whether the pool
    // had memory, as the wait saw them.
    struct MemoryWait
    {
        uint32_t queueSize = 0;
        bool memory = false;
    };
    void WarnWaitingForMemory(uint64_t repeats, MemoryWait wait);
    // Counts one wait for memory: written at once, or held back by the limiter until a later
    // wait or WriteDueMemoryWaits writes it.
    void OccurWaitingForMemory(MemoryWait wait);
    // Writes the waits held back once the limiter's interval has passed, with the state they
    // were seen in, so that they are not left for the stream's end. Called whenever the
    // request thread wakes; under the stream mutex.
    void WriteDueMemoryWaits();

    UsbTransport& mTransport;
    const UsbEndpoint mEndpoint;
    const UsbHostController mHost;
    UsbDevice::ReadStream& mStream;
    const UsbDevice::ReadStreamOptions& mOptions;
    const std::shared_ptr<Shared> mShared;

    uint32_t mCapacity = 0;
    std::vector<Slot> mSlots;
    // Guarded by the stream mutex.
    uint32_t mHead = 0;
    uint32_t mSize = 0;
    uint32_t mIssued = 0;
    RepeatLimiter mMemoryWaitLog;  // "Waiting for memory ..."; the request thread's
    MemoryWait mHeldMemoryWait;    // the state of the last wait the limiter holds back

    std::atomic<ReadStreamError> mError{ReadStreamError::None};
    std::atomic<int64_t> mLastEmptyPoolNs{kNever};  // steady-clock nanoseconds
    std::shared_ptr<MemoryPool> mPool;
};

void Engine::OnComplete(uint32_t index, UsbStatus status, uint32_t length)
{
    {
        std::lock_guard lock(mShared->mutex);
        Slot& slot = mSlots[index];
        slot.done = true;
        slot.status = status;
        slot.length = length;
    }
    mShared->queued.notify_one();
}

void Engine::ResetPipe(bool atEnd)
{
    const auto level = atEnd ? spdlog::level::info : spdlog::level::debug;
    if (SkipsPipeReset(mHost.vendor))
    {
        ZLOG(Loggers::usb, level, "Etron or VIA host detected, skipping pipe reset");
        return;
    }
    if (!atEnd)
        ZLOG_DEBUG(Loggers::usb, "Neither ETRON or VIA in use, resetting pipe.");
    if (mTransport.ClearHalt(mEndpoint.GetAddress()) == UsbStatus::Success)
        ZLOG(Loggers::usb, level, "WinUsb_ResetPipe worked.");
    else
        ZLOG(Loggers::usb, atEnd ? spdlog::level::err : spdlog::level::warn, "WinUsb_ResetPipe failed.");
}

void Engine::AbortPipe()
{
    for (Slot& slot : mSlots)
        slot.transfer->Cancel();
    for (Slot& slot : mSlots)
        slot.transfer->WaitUntilIdle();
}

void Engine::Prepare()
{
    const uint8_t address = mEndpoint.GetAddress();
    const uint64_t chunks = mOptions.maxMemoryBytes / mOptions.transferSize;
    const uint32_t queue_capacity = static_cast<uint32_t>(std::min<uint64_t>(chunks, kMaxQueuedReads));
    ZELKOR_ASSERT(queue_capacity > 0);
    mCapacity = queue_capacity;
    mSlots.resize(mCapacity);
    for (uint32_t i = 0; i < mCapacity; ++i)
        mSlots[i].transfer = mTransport.CreateAsyncInTransfer(
            address, [this, i](UsbStatus status, uint32_t length) { OnComplete(i, status, length); });

    MemoryPool::Configuration config;
    config.mChunkSizeBytes = mOptions.transferSize;
    config.mMaxChunks = chunks;
    config.mMaxIdleChunks = mOptions.maxIdleMemoryBytes / mOptions.transferSize;
    config.mReleaseIdleChunks = true;
    // A chunk may come back after the stream has ended: reach its state only while it exists.
    config.mOnChunkAvailable = [weak = std::weak_ptr<Shared>(mShared)] {
        if (const auto shared = weak.lock())
            NotifyUnderLock(shared->mutex, shared->room);
    };
    mPool = std::make_shared<MemoryPool>(std::move(config));
}

void Engine::Run()
{
    const uint8_t address = mEndpoint.GetAddress();
    Utilities::SetThreadName(fmt::format("BulkRead_Ep{:x}", address));
    RaisePriority();
    ResetPipe(false);
    ZLOG_INFO(Loggers::usb, "Starting bulk read thread, transfer_size={}, timeout={}", mOptions.transferSize,
              mOptions.timeoutMs);

    try
    {
        Prepare();
    }
    catch (const std::exception& e)
    {
        // Only resources can fail here (a transfer slot or the pool); the stream ends at once.
        ZLOG_ERROR(Loggers::usb, "Read stream could not start: {}", e.what());
        mSlots.clear();
        mPool.reset();
        mStream.finished = true;
        ReportEnd(ReadStreamError::Unknown);
        return;
    }

    std::thread request([this] { RequestThread(); });

    while (DeliverHead())
    {
    }

    NotifyUnderLock(mShared->mutex, mShared->room);
    request.join();
    AbortPipe();

    const ReadStreamError error = mError.load();
    if (error != ReadStreamError::None)
    {
        ZLOG_ERROR(Loggers::usb, "Capture failure: {}",
                   fmt::format(" Transfers({}) TransferSize({}) HostVendor({}) HostName({}) {}",
                               mStream.transfers.load(), mOptions.transferSize,
                               UsbHostInfo::VendorToString(mHost.vendor), mHost.name,
                               Utilities::GetSystemMemoryUsageString()));
        ResetPipe(true);
    }
    // Finished for the device's bookkeeping before the owner hears of the end, so that it
    // may start the next stream on this endpoint at once.
    mStream.finished = true;
    ReportEnd(error);
    ZLOG_INFO(Loggers::usb, "Done with usb stream");
    mSlots.clear();  // every slot is idle: no callback can reach this engine any more
    mPool.reset();
}

void Engine::ReportEnd(ReadStreamError error)
{
    try
    {
        mOptions.onError(error);
    }
    catch (const std::exception& e)
    {
        ZLOG_ERROR(Loggers::usb, "Read stream error callback failed: {}", e.what());
    }
}

bool Engine::DeliverHead()
{
    std::unique_lock lock(mShared->mutex);
    uint64_t steps = 0;
    while (mSize == 0 && !ShouldEnd())
    {
        if (!mShared->queued.wait_for(lock, kWaitStep, [&] { return mSize > 0 || ShouldEnd(); }))
            if (steps++ % kQueueWaitStepsPerWarning == 0)
                ZLOG_WARN(Loggers::usb, "BulkReadThread: Waiting for read requests to be queued");
    }
    // A stop ends the stream at once. An error ends it once every read that completed before
    // it has been delivered: the head is the oldest, so only a head already done goes out.
    if (mStream.stop.load() || mSize == 0)
        return false;
    Slot& head = mSlots[mHead];
    if (!head.done && mError.load() != ReadStreamError::None)
        return false;

    const auto timeout = std::chrono::milliseconds(mOptions.timeoutMs);
    while (!head.done)
    {
        // A stop or an error stored by the request thread ends the wait at once, also when
        // waiting forever.
        if (mShared->queued.wait_for(lock, timeout, [&] { return head.done || ShouldEnd(); }))
        {
            if (head.done)
                break;
            return false;
        }
        if (mOptions.waitForeverOnTimeout)
            continue;
        const int64_t lastEmpty = mLastEmptyPoolNs.load();
        const int64_t now = Clock::now().time_since_epoch().count();
        const bool emptyPool =
            lastEmpty != kNever && static_cast<uint64_t>(now - lastEmpty) <= mOptions.emptyPoolWindowNs;
        SetErrorIfNotSet(mError, emptyPool ? ReadStreamError::ReadTimeoutWithEmptyPool : ReadStreamError::ReadTimeout);
        ZLOG_ERROR(Loggers::usb, "Got error while waiting for overlapped event: result={}, last_error={}", "timeout",
                   UsbStatusText(UsbStatus::Timeout));
        return false;
    }

    if (head.status != UsbStatus::Success)
    {
        ZLOG_ERROR(Loggers::usb, "Got error while waiting for overlapped event: ep=0x{:x}, result={}, last_error={}",
                   mEndpoint.GetAddress(), 0, UsbStatusText(head.status));
        SetErrorIfNotSet(mError, ReadStreamError::Unknown);
        return false;
    }
    ++mStream.transfers;
    mStream.bytes += head.length;
    UsbDevice::Buffer buffer{std::move(head.chunk), head.length};
    head.done = false;
    mHead = (mHead + 1) % mCapacity;
    --mSize;
    lock.unlock();
    mShared->room.notify_one();
    if (mOptions.onData)
    {
        try
        {
            mOptions.onData(std::move(buffer));
        }
        catch (const std::exception& e)
        {
            ZLOG_ERROR(Loggers::usb, "Read stream data callback failed: {}", e.what());
            SetErrorIfNotSet(mError, ReadStreamError::Unknown);
            return false;
        }
    }
    return true;
}

bool Engine::Spooled()
{
    try
    {
        return mOptions.onSpooled();
    }
    catch (const std::exception& e)
    {
        ZLOG_ERROR(Loggers::usb, "Read stream spooled callback failed: {}", e.what());
        return false;
    }
}

void Engine::WarnWaitingForMemory(uint64_t repeats, MemoryWait wait)
{
    ZLOG_WARN(Loggers::usb,
              "BulkReadThread: Waiting for memory to be available and for the queue to have availability. "
              "queue_size={}, queue_capacity={}, memory_available={}{}",
              wait.queueSize, mCapacity, wait.memory, RepeatSuffix(repeats));
}

void Engine::OccurWaitingForMemory(MemoryWait wait)
{
    if (const auto repeats = mMemoryWaitLog.Occur())
        WarnWaitingForMemory(*repeats, wait);
    else
        mHeldMemoryWait = wait;
}

void Engine::WriteDueMemoryWaits()
{
    if (const uint64_t held = mMemoryWaitLog.TakeDue())
        WarnWaitingForMemory(held, mHeldMemoryWait);
}

void Engine::RequestThread()
{
    Utilities::SetThreadName(fmt::format("BulkReq_Ep{}", mEndpoint.GetAddress()));
    bool firstBatch = true;
    while (true)
    {
        std::unique_lock lock(mShared->mutex);
        auto batchStart = Clock::now();
        uint64_t counter = 0;
        const auto ready = [&] { return mPool->HasMemoryAvailable() && mSize < mCapacity; };
        WriteDueMemoryWaits();
        while (!ready() && !ShouldEnd())
        {
            mShared->room.wait_for(lock, kWaitStep);
            // A full queue wakes this thread at least every wait step while the stream runs.
            WriteDueMemoryWaits();
            if (ready() || ShouldEnd())
                break;
            const bool memory = mPool->HasMemoryAvailable();
            const auto now = Clock::now();
            if (!memory)
                mLastEmptyPoolNs = now.time_since_epoch().count();
            if (counter % kMemoryWaitsPerWarning == 0 && !(counter == 0 && memory))
                OccurWaitingForMemory({mSize, memory});
            if (!memory && mSize < mCapacity)
            {
                ++counter;
                mStream.secondsWaitingForMemory += std::chrono::duration<double>(now - batchStart).count();
                batchStart = now;
            }
        }
        if (ShouldEnd())
        {
            if (const uint64_t held = mMemoryWaitLog.TakeHeld())
                WarnWaitingForMemory(held, mHeldMemoryWait);
            return;
        }
        const uint32_t queue_size = mSize;
        const uint32_t queue_capacity = mCapacity;
        ZELKOR_ASSERT(queue_size < queue_capacity);
        try
        {
            while (mPool->HasMemoryAvailable() && mSize < mCapacity)
            {
                Slot& slot = mSlots[(mHead + mSize) % mCapacity];
                std::shared_ptr<uint8_t[]> xfer_buffer = mPool->Allocate();
                ZELKOR_ASSERT(xfer_buffer != nullptr);
                slot.chunk = std::move(xfer_buffer);
                slot.done = false;
                const UsbStatus status = slot.transfer->Submit(slot.chunk.get(), mOptions.transferSize);
                if (status != UsbStatus::Success)
                    throw UsbUnknownError("WinUsb_ReadPipe failed; " + UsbStatusText(status));
                ++mSize;
                ++mIssued;
            }
        }
        catch (const std::exception&)
        {
            ZLOG_ERROR(Loggers::usb, "failure queueing reads. {} transfers queued, of size {}", mIssued,
                       mOptions.transferSize);
            SetErrorIfNotSet(mError, ReadStreamError::Unknown);
            lock.unlock();
            mShared->queued.notify_one();
            return;
        }
        lock.unlock();
        mShared->queued.notify_one();
        if (std::exchange(firstBatch, false) && mOptions.onSpooled && !Spooled())
        {
            SetErrorIfNotSet(mError, ReadStreamError::OnSpooledError);
            NotifyUnderLock(mShared->mutex, mShared->queued);
            return;
        }
    }
}

}  // namespace

void Wake(UsbDevice::ReadStream& stream)
{
    NotifyUnderLock(stream.shared->mutex, stream.shared->room, true);
    stream.shared->queued.notify_all();
}

void ValidateOptions(const UsbDevice::ReadStreamOptions& options, uint32_t maximumTransferSize)
{
    if (options.transferSize > maximumTransferSize)
        throw UsbUnknownError(fmt::format("Transfer size exceeds host's limit. limit: {} xfer size: {}",
                                          maximumTransferSize, options.transferSize));
    if (options.transferSize == 0)
        throw UsbUnknownError("Read stream transfer size must be at least 1");
    const uint64_t chunks = options.maxMemoryBytes / options.transferSize;
    if (chunks < 1 || chunks >= MemoryPool::MaxAvailableChunks)
        throw UsbUnknownError(
            fmt::format("Read stream memory must hold 1 to {} transfers. max memory: {} xfer size: {}",
                        MemoryPool::MaxAvailableChunks - 1, options.maxMemoryBytes, options.transferSize));
    if (!options.onError)
        throw UsbUnknownError("Read stream needs an error callback");
}

void RunCompletionThread(UsbTransport& transport, UsbEndpoint endpoint, UsbHostController host,
                         UsbDevice::ReadStream& stream)
{
    Engine engine(transport, endpoint, std::move(host), stream);
    engine.Run();
}

}  // namespace Zelkor::StreamDetail
