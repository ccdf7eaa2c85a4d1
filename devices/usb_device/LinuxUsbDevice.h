#pragma once
// The UsbDevice over the transport seam: one device of a bus (libusb or emulated), opened
// and claimed by Init. A failure text names the transfer that failed by the name the
// system's messages give it ("WinUsb_ReadPipe failed; ..."), the same on every bus, so that
// callers and log readers match one text; the error part is the libusb error name and text.
//
// Synchronous transfers are not serialised here: callers serialise their use of a pipe.
// Read streams use only their own IN endpoint and run beside them.

#include "usb_device/UsbBus.h"
#include "usb_device/UsbDevice.h"
#include "usb_device/UsbHostController.h"

#include <memory>
#include <string>

namespace Zelkor {

class LinuxUsbDevice : public UsbDevice
{
public:
    // `devicePath` names the device in logs and to its owner; `where` is the device on `bus`.
    LinuxUsbDevice(std::string devicePath, DeviceType type, std::shared_ptr<UsbBus> bus, UsbBusDevice where,
                   HostControllerLookup hostLookup = {});
    // Stops every read stream, then closes the device.
    ~LinuxUsbDevice() override;

    // Opens and claims the device. Called again, it stops every read stream and opens anew.
    void Init() override;
    void Write(const UsbEndpoint& endpoint, const uint8_t* data, uint32_t length, const char* description) override;
    void Read(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, const char* description) override;
    uint32_t SendControlTransfer(const UsbControlSetupPacket& setup, uint8_t* data, uint32_t length,
                                 uint64_t timeoutMs) override;
    uint32_t BulkRead(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, uint64_t timeoutMs) override;
    void BulkWrite(const UsbEndpoint& endpoint, const uint8_t* data, uint32_t length, uint64_t timeoutMs) override;
    void ResetEndpoint(const UsbEndpoint& endpoint) override;
    // Refuses (UsbUnknownError, before any thread starts) a transfer size of 0 or above the
    // host's limit, a memory limit that holds no transfer or too many, a missing onError, and
    // a second running stream on the endpoint. A stream stopped without blocking on that
    // endpoint is waited for first.
    uint64_t StartReadStream(const UsbEndpoint& endpoint, ReadStreamOptions options) override;
    void SendVendorRequestOut(const std::vector<uint8_t>& payload, uint8_t request, uint8_t value,
                              uint8_t index) override;
    std::vector<uint8_t> SendVendorRequestIn(uint16_t length, uint8_t request, uint8_t value, uint8_t index) override;

    uint32_t GetMaximumTransferSize() const { return mMaximumTransferSize; }
    // Whether the device still answers a device-descriptor request; the reason otherwise.
    bool CheckConnection(std::string* error);
    void GetVendorProductIds(uint16_t& vendorId, uint16_t& productId);
    void SetPipePolicy(uint8_t pipeId, UsbPipePolicy policy, uint32_t value);

    const std::string& GetDevicePath() const { return mDevicePath; }
    const UsbBusDevice& GetBusDevice() const { return mWhere; }
    UsbHostControllerVendor GetHostControllerVendor() const { return mHostControllerVendor; }
    const std::string& GetHostControllerName() const { return mHostControllerName; }

private:
    UsbTransport& Transport();
    UsbStatus PipeTransfer(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, uint64_t timeoutMs,
                           uint32_t& transferred);
    uint32_t VendorRequest(uint8_t direction, uint8_t* data, uint16_t length, uint8_t request, uint8_t value,
                           uint8_t index);

    const std::string mDevicePath;
    const std::shared_ptr<UsbBus> mBus;
    const UsbBusDevice mWhere;
    const HostControllerLookup mHostLookup;
    std::unique_ptr<UsbTransport> mTransport;
    uint32_t mMaximumTransferSize = 0;
    UsbHostControllerVendor mHostControllerVendor = UsbHostControllerVendor::UnknownOther;
    std::string mHostControllerName;
    // Time-out of every control transfer from the last SendControlTransfer on; the default
    // pipe starts with 5 s.
    uint32_t mControlTimeoutMs = 5000;
};

}  // namespace Zelkor
