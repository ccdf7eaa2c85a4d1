// The bulk stream's data path of the device: buffers in, packets routed to the instruments.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

namespace Zelkor {

namespace {
constexpr uint32_t kBulkTransferBytes = 131'072;
// Sizes below are in bytes: kBulkMemoryBytes has room for 1,073,741,824 / 131,072 = 8192 full
// transfers, against 128 for the idle buffers.
constexpr uint32_t kBulkTimeoutMs = 2000;
constexpr uint64_t kBulkMemoryBytes = 1'073'741'824;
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
    // The shared pointer lets the closure below be copied without copying the registration. The
    // counter rises only after registering, so a packet arriving between the two steps may still
    // be skipped for this callback.
    auto registration = std::make_shared<Graph::RegistrationHandle>(provider.RegisterCallback(std::move(f)));
    subscribers->fetch_add(1, std::memory_order_relaxed);
    // Unregisters before counting down, so the counter does not reach zero while this callback is
    // still registered. The closure holds its own share of the counter, which therefore stays
    // valid even if the handle outlives the device.
    return Graph::RegistrationHandle([registration, subscribers = std::move(subscribers)] {
        registration->Unregister();
        subscribers->fetch_sub(1, std::memory_order_relaxed);
    });
}

}  // namespace

Graph::RegistrationHandle KezDevice::RegisterStreamPacketCallback(
    std::function<void(uint8_t, KezDataHeader, SharedSpanList)> f)
{
    return RegisterCounted(mStreamPacket, std::move(f), mStreamPacketSubscribers);
}

Graph::RegistrationHandle KezDevice::RegisterRawBulkDataCallback(std::function<void(std::span<const uint8_t>)> f)
{
    return RegisterCounted(mRawBulkData, std::move(f), mRawBulkDataSubscribers);
}

// Entry point of the data path: stores the buffer in the cutter and wakes the processing task,
// which does the cutting later. Once the stream has failed, further buffers are dropped.
void KezDevice::HandleBulkData(UsbDevice::Buffer buffer)
{
    if (mStreamFailed.load(std::memory_order_acquire))
        return;
    try
    {
        mCutter.Push(std::move(buffer));
    }
    catch (const DeviceError& error)
    {
        FailStream(error);
        return;
    }
    // Enabled after the push, so that the run it triggers finds the buffer in the cutter.
    mProcessTask.EnableTask();
}

// Makes the occupied slots' instruments publish what they have gathered. It takes the device mutex
// itself; ProcessStreamData calls it only after a batch's own hold of that mutex has ended.
void KezDevice::FlushInstruments()
{
    std::lock_guard lock(mDeviceMutex);
    for (InstrumentSlot& slot : mSlots)
        if (slot.occupied)
            slot.instrument->FlushPendingData();
}

void KezDevice::ProcessStreamData(Tasks::TaskHandle& task)
{
    // Disabled first: a push while this run cuts enables it again, so nothing is missed.
    task.DisableTask();
    // After a failure the task stays disabled, since HandleBulkData no longer enables it either.
    if (mStreamFailed.load(std::memory_order_acquire))
        return;
    try
    {
        uint64_t delivered = 0;
        // Packet callbacks run first and without the device mutex, so a slow listener delays this
        // task but does not block other users of the instrument table.
        mCutter.ProcessBatches([this, &delivered](std::span<const KezStreamCutter::CutPacket> packets) {
            if (mStreamPacketSubscribers->load(std::memory_order_relaxed) != 0)
                for (const auto& packet : packets)
                    mStreamPacket.Invoke(packet.header.mInstrumentId, packet.header, packet.payload);
            {
                // One hold of the device mutex per batch: the table cannot change under a batch.
                std::lock_guard lock(mDeviceMutex);
                // A packet whose id matches no occupied slot is dropped here, as happens to data
                // still queued when its instrument is removed.
                for (const auto& packet : packets)
                    for (InstrumentSlot& slot : mSlots)
                        if (slot.occupied && slot.id == packet.header.mInstrumentId)
                        {
                            slot.instrument->HandleData(packet.header, packet.payload);
                            break;
                        }
            }
            // Flushes whenever the running count crosses a multiple of 256, whatever the batch
            // sizes: going from 200 to 300 changes the quotient from 0 to 1 and flushes, going
            // from 300 to 400 leaves it at 1 and does not.
            const uint64_t before = delivered;
            delivered += packets.size();
            if (delivered / kPacketsPerFlush != before / kPacketsPerFlush)
                FlushInstruments();
        });
        // Publishes the remainder that crossed no multiple of 256, so a short burst does not wait
        // for later data.
        FlushInstruments();
    }
    catch (const DeviceError& error)
    {
        FailStream(error);
    }
}

// Ends the data path after an error: logs it, records the board's state, dumps the cutter and
// posts the error state to the mailbox. Both HandleBulkData and the processing task can arrive
// here; the atomic exchange lets the first one through and turns the others away.
void KezDevice::FailStream(const DeviceError& error)
{
    if (mStreamFailed.exchange(true))
        return;
    ZLOG_CRITICAL(Loggers::kez, "Error while processing KEZ data: {}", error.what());
    if (mUsb)
    {
        // The register readout is only diagnostic. A failure in it is logged and swallowed, so
        // that the error state below is still posted.
        try
        {
            std::lock_guard lock(mInterfaceLock);
            const auto jesd = mInterface->GetFpga().GetJesdStatus();
            ZLOG_INFO(Loggers::kez,
                      "FPGA JESD lock=0x{:x} synced=0x{:x} error=0x{:x} power_good={} init_done={} sync_err={}, "
                      "lane_0-3_pll={}, lane_4-7_pll={}, smpl_pll={}",
                      jesd.lock, jesd.synced, jesd.error, jesd.power_good, jesd.init_done, jesd.sync_err,
                      jesd.lane_0_3_pll, jesd.lane_4_7_pll, jesd.smpl_pll);
            mInterface->GetFpga().PrintAllRegisters();
        }
        catch (const std::exception& e)
        {
            ZLOG_ERROR(Loggers::kez, "Could not read the FPGA state: {}", e.what());
        }
    }
    mCutter.DumpOnError();
    Analytics::EmitEvent("kezBadData", {{"msg", std::string(error.message())}, {"deviceId", mDeviceId.id}});
    mMailbox.Post(StateMessage{ToKezStateError(error)}, true);
}

// Needs mUsb, mBulkEndpoint and mExecutor to be set. The task is created before the stream because
// the first buffer may arrive at once, and HandleBulkData then enables mProcessTask.
void KezDevice::StartBulkStream()
{
    mProcessTask = mExecutor->CreateRepeatingTask([this](Tasks::TaskHandle& task) { ProcessStreamData(task); },
                                                  "KezProcessUsbData", 0, 0);
    UsbDevice::ReadStreamOptions options;
    options.transferSize = kBulkTransferBytes;
    options.timeoutMs = kBulkTimeoutMs;
    options.maxMemoryBytes = kBulkMemoryBytes;
    options.maxIdleMemoryBytes = kBulkIdleMemoryBytes;
    options.onData = [this](UsbDevice::Buffer buffer) {
        // Raw listeners get a view of the buffer, not a copy, and must not keep it after the call:
        // ownership moves on to the cutter in the next step.
        if (buffer.data && mRawBulkDataSubscribers->load(std::memory_order_relaxed) != 0)
            mRawBulkData.Invoke(std::span<const uint8_t>(buffer.data.get(), buffer.size));
        HandleBulkData(std::move(buffer));
    };
    options.onError = [this](ReadStreamError error) {
        OnStreamError("USB Bulk ReadStream Error: ", KezStateErrorKind::BulkStreamError, error);
    };
    mBulkStreamId = mUsb->StartReadStream(*mBulkEndpoint, std::move(options));
}

void KezDevice::StopBulkReadStream(bool blockUntilStopped)
{
    ZLOG_INFO(Loggers::kez, "Stopping Bulk Read Stream");
    // Takes the steps of the start in reverse: first the source of buffers, then the task that
    // consumes them.
    if (mBulkStreamId && mUsb)
        mUsb->StopBulkReadStream(*mBulkStreamId, blockUntilStopped);
    mProcessTask.Cancel();
    // Without blocking, the stream may still be winding down, so its id is kept for a later call
    // that waits for it.
    if (blockUntilStopped)
        mBulkStreamId.reset();
}

KezDevice::StreamStatistics KezDevice::GetStreamStatistics() const
{
    StreamStatistics statistics;
    // The cutter's counts are there with or without USB. The transfer figures keep their defaults
    // when there is no stream or the USB device has no statistics for it.
    statistics.packets = mCutter.Packets();
    statistics.gpifTimeouts = mCutter.GpifTimeouts();
    if (mUsb && mBulkStreamId)
        if (const auto stream = mUsb->GetReadStreamStatistics(*mBulkStreamId))
        {
            statistics.bulkTransfers = static_cast<int64_t>(stream->transfers);
            statistics.bulkBytes = stream->bytes;
            statistics.secondsWaitingForMemory = stream->secondsWaitingForMemory;
        }
    if (mUsb && mInterruptStreamId)
        if (const auto stream = mUsb->GetReadStreamStatistics(*mInterruptStreamId))
            statistics.interruptTransfers = static_cast<int64_t>(stream->transfers);
    return statistics;
}

uint16_t KezDevice::GetBulkMaxPacketSize() const { return mBulkEndpoint ? mBulkEndpoint->GetMaxPacketSize() : 0; }

bool KezDevice::IsBelowSuperSpeed() const
{
    // Without a USB device, as in a simulation, the answer is false.
    return mUsb && mUsb->GetUsbConnectionSpeed() != UsbSpeed::USB_SUPER_SPEED;
}

}  // namespace Zelkor
