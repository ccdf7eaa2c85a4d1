#pragma once
// One enumerated USB device of a DeviceType: its endpoints and link speed, synchronous
// transfers, and any number of bulk read streams, each on a pair of threads of its own.
// LinuxUsbDevice implements it over the transport seam (UsbTransport.h).
//
// Streams: StartReadStream hands every completed read, in queue order, to `onData` as a
// Buffer whose bytes stay valid while any copy of it lives, and reports the stream's end
// once through `onError` (None after a stop). A stream that ends on an error first delivers,
// in order, every read that completed before it; a stop may drop them. An exception from a
// callback is logged and caught: from onData it ends the stream with Unknown, from onSpooled
// with OnSpooledError. At most one stream runs per endpoint.
// Starting and stopping streams of one device must be serialised by its owner;
// GetReadStreamStatistics may be called from any thread meanwhile.

#include "usb_device/UsbEndpoint.h"

#include "zelkor_base/DeviceType.h"
#include "zelkor_base/Enum.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Zelkor {

ZELKOR_ENUM(ReadStreamError, None = 0, ReadTimeout = 1, ReadTimeoutWithEmptyPool = 2, TransferSubmissionFailure = 3,
            OnSpooledError = 4, Unknown = 5)

struct ReadStreamStatistics
{
    double secondsWaitingForMemory = 0;
    uint64_t transfers = 0;
    uint64_t bytes = 0;
};

// Keeps the first error: compare-exchanges None to `value` and logs "ReadStream Error: {}";
// returns None then, or the earlier error (unchanged) when one was already stored.
ReadStreamError SetErrorIfNotSet(std::atomic<ReadStreamError>& error, ReadStreamError value);

class UsbDevice
{
public:
    using ReadStreamError = Zelkor::ReadStreamError;

    // One completed read: `size` bytes (0 to transferSize) at `data`. The chunk goes back to
    // the stream's pool when the last copy of `data` is released.
    struct Buffer
    {
        std::shared_ptr<uint8_t[]> data;
        uint64_t size = 0;
    };

    struct ReadStreamOptions
    {
        // 1 GiB: the default bound of the memory a stream's pool holds, and of the idle part of it.
        static constexpr uint64_t kDefaultMemoryBytes = 1ULL << 30;

        uint32_t transferSize = 0;                          // bytes per read and per pool chunk
        uint32_t timeoutMs = 550;                           // wait for the oldest queued read
        uint64_t maxMemoryBytes = kDefaultMemoryBytes;      // pool: at most this / transferSize chunks
        uint64_t maxIdleMemoryBytes = kDefaultMemoryBytes;  // idle chunks beyond this / transferSize are freed
        bool waitForeverOnTimeout = true;                   // a time-out is no error; wait again
        uint64_t emptyPoolWindowNs = 5000000000ULL;         // time-out this soon after an empty pool: ...WithEmptyPool
        std::function<bool()> onSpooled;                    // after the first batch of reads; false ends the stream
        std::function<void(Buffer)> onData;                 // each completed read, in order (completion thread)
        std::function<void(ReadStreamError)> onError;       // once, last (completion thread); required
    };

    // The record of a running or finished stream, owned by the device's table; defined beside
    // the stream engine (ReadStreamEngine.h), which alone reaches inside it.
    struct ReadStream;

    explicit UsbDevice(DeviceType type);
    // Implementations call StopAllReadStreams before releasing their handles.
    virtual ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    virtual void Init() = 0;
    // All bytes within 1000 ms, else RecoverableException naming the description.
    virtual void Write(const UsbEndpoint& endpoint, const uint8_t* data, uint32_t length, const char* description) = 0;
    // Exactly `length` bytes within 200 ms, else RecoverableException naming the description.
    virtual void Read(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, const char* description) = 0;
    virtual uint32_t SendControlTransfer(const UsbControlSetupPacket& setup, uint8_t* data, uint32_t length,
                                         uint64_t timeoutMs) = 0;
    virtual uint32_t BulkRead(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, uint64_t timeoutMs) = 0;
    virtual void BulkWrite(const UsbEndpoint& endpoint, const uint8_t* data, uint32_t length, uint64_t timeoutMs) = 0;
    virtual void ResetEndpoint(const UsbEndpoint& endpoint) = 0;
    virtual uint64_t StartReadStream(const UsbEndpoint& endpoint, ReadStreamOptions options) = 0;
    virtual void SendVendorRequestOut(const std::vector<uint8_t>& payload, uint8_t request, uint8_t value,
                                      uint8_t index) = 0;
    virtual std::vector<uint8_t> SendVendorRequestIn(uint16_t length, uint8_t request, uint8_t value,
                                                     uint8_t index) = 0;

    DeviceType GetDeviceType() const { return mDeviceType; }
    std::vector<UsbEndpoint> GetEndpoints() const { return mEndpoints; }
    // ZELKOR_USB_OVERRIDE_SPEED (read at every call) or the speed Init derived.
    UsbSpeed GetUsbConnectionSpeed() const;
    std::optional<ReadStreamStatistics> GetReadStreamStatistics(uint64_t streamId) const;
    // Sets the stream's stop flag; with blocking, joins its thread and erases its record.
    void StopBulkReadStream(uint64_t streamId, bool blockUntilStopped);
    void StopAllReadStreams();

    // The link speed from the endpoint list: a bulk endpoint above 512 bytes makes it super
    // speed, one above 64 high speed, none full speed.
    static UsbSpeed SpeedFromEndpoints(const std::vector<UsbEndpoint>& endpoints);

protected:
    // The next id of the process-wide counter (the first is 1001).
    static uint64_t NextStreamId();

    std::vector<UsbEndpoint> mEndpoints;
    UsbSpeed mUsbSpeed = UsbSpeed::USB_FULL_SPEED;
    DeviceType mDeviceType;
    // Held to insert or take out a record and by the statistics lookups, which may come from
    // any thread: never across a join or a callback, and no other lock is taken under it. The
    // owner's thread reads the table without it (its own changes are serialised).
    mutable std::mutex mReadStreamsLock;
    std::unordered_map<uint64_t, std::unique_ptr<ReadStream>> mReadStreams;
};

}  // namespace Zelkor
