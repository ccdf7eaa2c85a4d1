/*
 * Two modes share one class, and mInner selects between them: when it is set, calls are noted and
 * passed on, and when it is null, the scripted parts answer. In scripted mode an OUT control
 * transfer runs the responder and parks its bytes in mPending, and the next IN transfer reads them
 * from there, so a request must precede its reply. One mutex guards the recordings and the parked
 * reply. Tests take snapshots through the getters and reset them with Clear between phases.
 */
#pragma once
// A UsbDevice for the device core's tests: it records every command-channel exchange and bulk
// write, and either forwards to a real device (the emulated instrument) or answers from a
// scripted responder. From a recording, the tests compare the sequence of requests and the
// chips they reached against expectations.

#include "usb_device/UsbDevice.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Zelkor::Testing {

struct RecordedRequest
{
    uint8_t request = 0;
    std::vector<uint8_t> payload;
    // For request 217: the chip reached (7-bit address, bus) and the first written byte.
    uint8_t I2cAddress() const { return payload.size() > 0 ? payload[0] / 2 : 0; }
    // A payload too short to hold a bus byte yields 0, which looks the same as bus 0.
    uint8_t I2cBus() const { return payload.size() > 1 ? payload[1] : 0; }
};

class RecordingUsbDevice : public UsbDevice
{
public:
    // The reply bytes of one request ([header][error][u16 length][data]).
    using Responder = std::function<std::vector<uint8_t>(uint8_t request, const std::vector<uint8_t>& payload)>;

    // The inner device is borrowed, not owned, and must outlive this object. Its endpoints are
    // copied so that callers find the same addresses here.
    explicit RecordingUsbDevice(UsbDevice* inner) : UsbDevice(DeviceType::Kez), mInner(inner)
    {
        mEndpoints = inner->GetEndpoints();
    }
    // Leaves mInner null, which is what selects scripted mode. The responder must be callable,
    // since it runs on every OUT control transfer.
    RecordingUsbDevice(std::vector<UsbEndpoint> endpoints, Responder responder)
        : UsbDevice(DeviceType::Kez), mResponder(std::move(responder))
    {
        mEndpoints = std::move(endpoints);
    }

    // Addresses with bit 7 set are IN endpoints, so cmd2 adds one OUT and IN pair, 0x03 and 0x83.
    static std::vector<UsbEndpoint> KezEndpoints(bool cmd2 = true)
    {
        std::vector<UsbEndpoint> e{{0x01, 1024, UsbEndpointType::Bulk},
                                   {0x82, 1024, UsbEndpointType::Bulk},
                                   {0x81, 64, UsbEndpointType::Interrupt}};
        if (cmd2)
        {
            e.emplace_back(0x03, 1024, UsbEndpointType::Bulk);
            e.emplace_back(0x83, 1024, UsbEndpointType::Bulk);
        }
        return e;
    }

    static std::vector<uint8_t> Reply(std::vector<uint8_t> data, bool error = false)
    {
        // The length goes low byte first: 300 data bytes give 0x2C, 0x01. Two bytes can express at
        // most 65535.
        std::vector<uint8_t> bytes{0, static_cast<uint8_t>(error ? 1 : 0), static_cast<uint8_t>(data.size() & 0xFF),
                                   static_cast<uint8_t>(data.size() >> 8)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    }
    static std::vector<uint8_t> ErrorReply(uint8_t code, const std::string& text)
    {
        // The code is followed by nine zero bytes, then the text and its terminator: "abc" makes
        // 10 + 3 + 1 = 14 data bytes, 18 with the reply header.
        std::vector<uint8_t> data{code, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        data.insert(data.end(), text.begin(), text.end());
        data.push_back(0);
        return Reply(data, true);
    }

    void Init() override {}
    void Write(const UsbEndpoint&, const uint8_t*, uint32_t, const char*) override { throw std::logic_error("unused"); }
    void Read(const UsbEndpoint&, uint8_t*, uint32_t, const char*) override { throw std::logic_error("unused"); }

    uint32_t SendControlTransfer(const UsbControlSetupPacket& setup, uint8_t* data, uint32_t length,
                                 uint64_t timeoutMs) override
    {
        {
            // The lock ends with this block: the mutex is not recursive and is taken again below,
            // and a forwarded transfer should not hold up the getters.
            std::lock_guard lock(mMutex);
            if (setup.direction == 0)
            {
                mRequests.push_back({setup.request, std::vector<uint8_t>(data, data + length)});
                mLengths.push_back(length);
            }
        }
        if (mInner != nullptr)
            return mInner->SendControlTransfer(setup, data, length, timeoutMs);
        if (setup.direction == 0)
        {
            std::lock_guard lock(mMutex);
            // The responder runs with the mutex held, so it must not call Requests, Lengths,
            // BulkWrites or Clear on this device.
            mPending = mResponder(setup.request, mRequests.back().payload);
            return length;
        }
        std::lock_guard lock(mMutex);
        // The reply is not consumed: a 4-byte read followed by a longer one gets the same first
        // four bytes again. A short reply shortens the returned count.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, mPending.size()));
        std::copy_n(mPending.begin(), n, data);
        return n;
    }
    uint32_t BulkRead(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, uint64_t timeoutMs) override
    {
        if (mInner != nullptr)
            return mInner->BulkRead(endpoint, data, length, timeoutMs);
        if (mBulkReader)
            return mBulkReader(endpoint.GetAddress(), data, length);
        return 0;
    }
    void BulkWrite(const UsbEndpoint& endpoint, const uint8_t* data, uint32_t length, uint64_t timeoutMs) override
    {
        {
            std::lock_guard lock(mMutex);
            // Only the address and length are kept, not the data, and they are noted before
            // forwarding, so a write that throws is still recorded.
            mBulkWrites.push_back({endpoint.GetAddress(), length});
        }
        if (mInner != nullptr)
            mInner->BulkWrite(endpoint, data, length, timeoutMs);
    }
    void ResetEndpoint(const UsbEndpoint&) override {}
    uint64_t StartReadStream(const UsbEndpoint& endpoint, ReadStreamOptions options) override
    {
        if (mInner != nullptr)
            return mInner->StartReadStream(endpoint, std::move(options));
        throw std::logic_error("no streams on the scripted device");
    }
    void SendVendorRequestOut(const std::vector<uint8_t>&, uint8_t, uint8_t, uint8_t) override {}
    std::vector<uint8_t> SendVendorRequestIn(uint16_t, uint8_t, uint8_t, uint8_t) override { return {}; }

    std::vector<RecordedRequest> Requests() const
    {
        std::lock_guard lock(mMutex);
        return mRequests;
    }
    std::vector<uint32_t> Lengths() const
    {
        std::lock_guard lock(mMutex);
        return mLengths;
    }
    struct BulkWriteRecord
    {
        uint8_t endpoint;
        uint32_t length;
    };
    std::vector<BulkWriteRecord> BulkWrites() const
    {
        std::lock_guard lock(mMutex);
        return mBulkWrites;
    }
    // mPending is left alone, so a reply already produced can still be read after clearing.
    void Clear()
    {
        std::lock_guard lock(mMutex);
        mRequests.clear();
        mLengths.clear();
        mBulkWrites.clear();
    }

    // Consulted only in scripted mode; while it is empty, bulk reads return 0 bytes. It is read
    // without the mutex, so set it before traffic starts.
    std::function<uint32_t(uint8_t endpoint, uint8_t* data, uint32_t length)> mBulkReader;

private:
    UsbDevice* mInner = nullptr;
    Responder mResponder;
    mutable std::mutex mMutex;
    std::vector<RecordedRequest> mRequests;
    std::vector<uint32_t> mLengths;
    std::vector<BulkWriteRecord> mBulkWrites;
    std::vector<uint8_t> mPending;
};

}  // namespace Zelkor::Testing
