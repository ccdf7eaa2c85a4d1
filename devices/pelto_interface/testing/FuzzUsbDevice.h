#pragma once
// A legacy controller whose every answer comes from the fuzz input: each read of the reply
// endpoint takes the next `length` bytes, or fails as a time-out does (RecoverableException)
// when the next control byte says so or the input has ended. Writes succeed. A read stream
// is served at once on the caller's thread: spooled, then one buffer per input chunk, then
// its end.
#include "base_device/DeviceErrors.h"
#include "usb_device/UsbDevice.h"
#include "zelkor_base/DeviceType.h"
#include "zelkor_base/testing/FuzzInput.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Zelkor::Fuzz {

class FuzzUsbDevice : public UsbDevice
{
public:
    FuzzUsbDevice(DeviceType type, Input& input, bool streamWriteEndpoint) : UsbDevice(type), mInput(input)
    {
        mEndpoints = {UsbEndpoint(0x01, 512, UsbEndpointType::Bulk), UsbEndpoint(0x81, 512, UsbEndpointType::Bulk),
                      UsbEndpoint(0x82, 512, UsbEndpointType::Bulk)};
        if (streamWriteEndpoint)
            mEndpoints.emplace_back(0x06, 512, UsbEndpointType::Bulk);
        mUsbSpeed = UsbSpeed::USB_HIGH_SPEED;
    }

    void Init() override {}
    void Write(const UsbEndpoint&, const std::uint8_t*, std::uint32_t, const char*) override {}
    void Read(const UsbEndpoint&, std::uint8_t* data, std::uint32_t length, const char* description) override
    {
        // Control byte: 0xEE is a time-out; anything else is answered.
        if (mInput.Empty() || mInput.Byte() == 0xEE)
            throw RecoverableException(description ? description : "read");
        if (mInput.Take(data, length) != length)
            throw RecoverableException(description ? description : "read");
    }
    std::uint32_t SendControlTransfer(const UsbControlSetupPacket&, std::uint8_t*, std::uint32_t,
                                      std::uint64_t) override
    {
        return 0;
    }
    std::uint32_t BulkRead(const UsbEndpoint&, std::uint8_t* data, std::uint32_t length, std::uint64_t) override
    {
        return static_cast<std::uint32_t>(mInput.Take(data, length));
    }
    void BulkWrite(const UsbEndpoint&, const std::uint8_t*, std::uint32_t, std::uint64_t) override {}
    void ResetEndpoint(const UsbEndpoint&) override {}
    std::uint64_t StartReadStream(const UsbEndpoint&, ReadStreamOptions options) override
    {
        ReadStreamError error = ReadStreamError::None;
        if (options.onSpooled && !options.onSpooled())
            error = ReadStreamError::Unknown;
        // Chunks: a 2-byte length (below the transfer size plus one), then the bytes; a
        // transfer never holds more than its size.
        while (error == ReadStreamError::None && !mInput.Empty())
        {
            const std::uint32_t size = std::max<std::uint32_t>(options.transferSize, 1);
            const std::uint32_t length = (mInput.Byte() | (mInput.Byte() << 8)) % (size + 1);
            // Only the received bytes are allocated, so that AddressSanitizer sees a model read
            // one byte further.
            std::vector<std::uint8_t> bytes(length);
            bytes.resize(mInput.Take(bytes.data(), length));
            Buffer buffer{std::shared_ptr<std::uint8_t[]>(std::make_unique<std::uint8_t[]>(bytes.size())),
                          bytes.size()};
            std::copy(bytes.begin(), bytes.end(), buffer.data.get());
            mDelivered.push_back(std::move(bytes));
            options.onData(std::move(buffer));
        }
        options.onError(error == ReadStreamError::None ? ReadStreamError::ReadTimeout : error);
        return NextStreamId();
    }
    void SendVendorRequestOut(const std::vector<std::uint8_t>&, std::uint8_t, std::uint8_t, std::uint8_t) override {}
    std::vector<std::uint8_t> SendVendorRequestIn(std::uint16_t length, std::uint8_t, std::uint8_t,
                                                  std::uint8_t) override
    {
        std::vector<std::uint8_t> bytes(length);
        bytes.resize(mInput.Take(bytes.data(), length));
        return bytes;
    }

    // The stream buffers as they were received, before any model touched them.
    std::vector<std::vector<std::uint8_t>> mDelivered;

private:
    Input& mInput;
};

}  // namespace Zelkor::Fuzz
