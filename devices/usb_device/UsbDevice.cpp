/*
 * Keeps the link speed, the stream ids and the table of read streams, with their statistics and
 * shutdown. A blocking stop sets the stream's flag, wakes its threads, joins the completion thread
 * and only then takes the record out under the table lock. Statistics lookups hold the same lock,
 * so a record cannot vanish while its counters are read.
 */
#include "usb_device/UsbDevice.h"

#include "usb_device/ReadStreamEngine.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <system_error>

namespace Zelkor {

ReadStreamError SetErrorIfNotSet(std::atomic<ReadStreamError>& error, ReadStreamError value)
{
    ReadStreamError expected = ReadStreamError::None;
    // Only the first caller swaps None out. On failure the exchange loads the stored error into
    // `expected`, so Unknown arriving after ReadTimeout returns ReadTimeout and logs nothing.
    if (!error.compare_exchange_strong(expected, value))
        return expected;
    ZLOG_ERROR(Loggers::usb, "ReadStream Error: {}", value);
    return ReadStreamError::None;
}

namespace {

// Joining from the stream's own thread (a stop inside its callbacks) would wait forever.
void JoinStreamThread(UsbDevice::ReadStream& stream)
{
    if (!stream.thread.joinable())
        return;
    if (stream.thread.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    stream.thread.join();
}

}  // namespace

UsbDevice::UsbDevice(DeviceType type) : mDeviceType(type) {}

UsbDevice::~UsbDevice() = default;

uint64_t UsbDevice::NextStreamId()
{
    static std::atomic<uint64_t> counter{1000};
    return ++counter;
}

UsbSpeed UsbDevice::GetUsbConnectionSpeed() const
{
    const std::optional<std::string> value = Utilities::GetEnvironmentVar("ZELKOR_USB_OVERRIDE_SPEED");
    if (!value)
        return mUsbSpeed;
    ZLOG_INFO(Loggers::usb, "Overriding USB speed to {}", *value);
    return NameToEnum<UsbSpeed>(*value);
}

UsbSpeed UsbDevice::SpeedFromEndpoints(const std::vector<UsbEndpoint>& endpoints)
{
    UsbSpeed speed = UsbSpeed::USB_FULL_SPEED;
    for (const UsbEndpoint& e : endpoints)
    {
        if (e.GetTransferType() != UsbEndpointType::Bulk || e.GetMaxPacketSize() <= 64)
            continue;
        // A bulk endpoint of 1024 bytes settles the answer; one of 512 only raises it to high
        // speed, and the scan goes on because a later endpoint may be larger.
        if (e.GetMaxPacketSize() > 512)
            return UsbSpeed::USB_SUPER_SPEED;
        speed = UsbSpeed::USB_HIGH_SPEED;
    }
    return speed;
}

std::optional<ReadStreamStatistics> UsbDevice::GetReadStreamStatistics(uint64_t streamId) const
{
    std::lock_guard lock(mReadStreamsLock);
    const auto it = mReadStreams.find(streamId);
    if (it == mReadStreams.end())
        return std::nullopt;
    const ReadStream& s = *it->second;
    return ReadStreamStatistics{s.secondsWaitingForMemory.load(), s.transfers.load(), s.bytes.load()};
}

void UsbDevice::StopBulkReadStream(uint64_t streamId, bool blockUntilStopped)
{
    const auto it = mReadStreams.find(streamId);
    if (it == mReadStreams.end())
        return;
    ZLOG_INFO(Loggers::usb, "Stopping bulk read stream {}, block_until_stopped={}", streamId, blockUntilStopped);
    ReadStream& stream = *it->second;
    stream.stop = true;
    StreamDetail::Wake(stream);
    // The record stays in the table, its thread still to be joined by a later blocking stop or by
    // StopAllReadStreams.
    if (!blockUntilStopped)
        return;
    JoinStreamThread(stream);
    // Freed once the lock is let go: the record's options hold the caller's callbacks.
    decltype(mReadStreams)::node_type record;
    std::lock_guard lock(mReadStreamsLock);
    record = mReadStreams.extract(it);
}

void UsbDevice::StopAllReadStreams()
{
    // Flags every stream before joining the first, so that they wind down side by side.
    for (auto& [id, stream] : mReadStreams)
    {
        stream->stop = true;
        StreamDetail::Wake(*stream);
    }
    for (auto& [id, stream] : mReadStreams)
        JoinStreamThread(*stream);
    // Declared before the lock and so destroyed after it: the records are freed with the mutex
    // released.
    decltype(mReadStreams) records;
    std::lock_guard lock(mReadStreamsLock);
    records.swap(mReadStreams);
}

}  // namespace Zelkor
