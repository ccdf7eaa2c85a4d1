// The device's side of its three read streams: the bulk data path wired to the instrument
// table, the board and the mailbox; the event streams started by the initialisation; and the
// public entry points, which forward to the parts.
#include "kez_device/KezDevice.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Logging.h"

namespace Zelkor {

// Builds the callbacks through which the bulk data path reaches the rest of the device, so that it
// needs no knowledge of the table, the board or the mailbox. They capture `this` and must not be
// called once the device is gone.
KezBulkDataPath::Hooks KezDevice::BulkDataHooks()
{
    KezBulkDataPath::Hooks hooks;
    hooks.deliver = [this](std::span<const KezStreamCutter::CutPacket> packets) { mInstruments.Deliver(packets); };
    hooks.flush = [this] { mInstruments.Flush(); };
    hooks.logBoardState = [this] {
        // Checked at each call, not when the hooks are built; without USB there is no board to
        // read.
        if (!mUsb)
            return;
        try
        {
            // Held for the status and the register dump together, so no other holder of the
            // interface lock can come between the two.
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
            // Swallowed on purpose: this hook gathers diagnostics, and an exception from it would
            // disturb the caller's handling of the error that led here.
            ZLOG_ERROR(Loggers::kez, "Could not read the FPGA state: {}", e.what());
        }
    };
    hooks.fail = [this](const DeviceError& error) {
        Analytics::EmitEvent("kezBadData", {{"msg", std::string(error.message())}, {"deviceId", mDeviceId.id}});
        // The error travels as a message with both the machine-readable record from
        // ToKezStateError and a text for people.
        mMailbox.Post(
            StateMessage{ToKezStateError(error), fmt::format("Error while processing KEZ data: {}", error.message())},
            true);
    };
    // The data path supplies only prefix and error; the kind that marks them as a bulk stream
    // failure is added here.
    hooks.streamError = [this](const char* prefix, ReadStreamError error) {
        OnStreamError(prefix, KezStateErrorKind::BulkStreamError, error);
    };
    return hooks;
}

// --- bulk stream ---------------------------------------------------------------------------------

Graph::RegistrationHandle KezDevice::RegisterStreamPacketCallback(
    std::function<void(uint8_t, KezDataHeader, SharedSpanList)> f)
{
    return mBulk.RegisterStreamPacketCallback(std::move(f));
}

Graph::RegistrationHandle KezDevice::RegisterRawBulkDataCallback(std::function<void(std::span<const uint8_t>)> f)
{
    return mBulk.RegisterRawBulkDataCallback(std::move(f));
}

void KezDevice::HandleBulkData(UsbDevice::Buffer buffer) { mBulk.HandleBulkData(std::move(buffer)); }

void KezDevice::ProcessStreamData(Tasks::TaskHandle& task) { mBulk.Process(task); }

// Endpoint and executor are dereferenced unchecked, so both must be set before the stream is
// started.
void KezDevice::StartBulkStream() { mBulk.Start(*mBulkEndpoint, *mExecutor); }

void KezDevice::SetBulkBacklogBound(uint64_t bytes) { mBulk.SetBacklogBound(bytes); }

uint64_t KezDevice::BulkBacklogBytes() const { return mBulk.BacklogBytes(); }

std::chrono::steady_clock::duration KezDevice::BulkBacklogWaited() const { return mBulk.BacklogWaited(); }

void KezDevice::StopBulkReadStream(bool blockUntilStopped) { mBulk.Stop(blockUntilStopped); }

bool KezDevice::DeliverWhatWasSent(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough)
{
    return mBulk.DeliverWhatWasSent(deadline, enough);
}

bool KezDevice::DeliverWhatArrived(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough)
{
    return mBulk.DeliverWhatArrived(deadline, enough);
}

KezDevice::StreamStatistics KezDevice::GetStreamStatistics() const
{
    StreamStatistics statistics;
    const KezBulkDataPath::Statistics bulk = mBulk.GetStatistics();
    // Packet and timeout counts are there even without a stream. The fields that depend on a
    // stream keep their defaults when its statistics are absent, so a default there does not prove
    // that a running stream moved nothing.
    statistics.packets = bulk.packets;
    statistics.gpifTimeouts = bulk.gpifTimeouts;
    if (bulk.stream)
    {
        statistics.bulkTransfers = static_cast<int64_t>(bulk.stream->transfers);
        statistics.bulkBytes = bulk.stream->bytes;
        statistics.secondsWaitingForMemory = bulk.stream->secondsWaitingForMemory;
    }
    if (const auto transfers = mEvents.InterruptTransfers())
        statistics.interruptTransfers = static_cast<int64_t>(*transfers);
    return statistics;
}

// Gives 0 while no bulk endpoint is known, so callers must not divide by the result unchecked.
uint16_t KezDevice::GetBulkMaxPacketSize() const { return mBulkEndpoint ? mBulkEndpoint->GetMaxPacketSize() : 0; }

bool KezDevice::IsBelowSuperSpeed() const { return mUsb && mUsb->GetUsbConnectionSpeed() != UsbSpeed::USB_SUPER_SPEED; }

// --- event streams -------------------------------------------------------------------------------

void KezDevice::StartEventStreams()
{
    // Events are enabled only after the read stream has started, so that a reader is in place for
    // the first one. StartInterruptStream gives false when the stream runs already, and a repeated
    // call then does not enable them again. The interrupt endpoint must be set unless the switch
    // disables it.
    if (!mSwitches.disableInterruptEp && mEvents.StartInterruptStream(*mInterruptEndpoint))
        mInterface->EnableEvents(2);
    // The asynchronous stream is limited to firmware 1.0 from patch 40 on: 1.0.40 qualifies,
    // 1.0.39 does not, and neither does 1.1.0, because major and minor are compared for equality.
    // The endpoint is optional, and without it nothing is started.
    const auto& version = mFirmwareVersion.version;
    if (mAsyncEndpoint && version.major == 1 && version.minor == 0 && version.patch >= 40 && !mSwitches.disableAsyncEp)
        mEvents.StartAsyncStream(*mAsyncEndpoint);
}

void KezDevice::HandleInterruptData(UsbDevice::Buffer buffer) { mEvents.HandleInterruptData(std::move(buffer)); }

void KezDevice::HandleAsyncData(UsbDevice::Buffer buffer) { mEvents.HandleAsyncData(std::move(buffer)); }

void KezDevice::StopInterruptReadStream(bool blockUntilStopped) { mEvents.StopInterruptStream(blockUntilStopped); }

void KezDevice::StopAsyncReadStream(bool blockUntilStopped) { mEvents.StopAsyncStream(blockUntilStopped); }

}  // namespace Zelkor
