#pragma once
// An in-process USB bus for tests and for running without hardware.
//
//     auto bus = std::make_shared<EmulatedUsbBus>();
//     auto dev = bus->Plug({.portChain = {2, 1}, .vendorId = 0x1234, .productId = 0x5678,
//                           .endpoints = {{0x81, UsbTransferType::Bulk, 1024}}});
//     dev->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(4096, 10));
//     dev->InjectFault(EmulatedOperation::ClaimInterface, UsbStatus::Busy);  // next claim fails
//     bus->Unplug(dev);                                                       // reads end with NoDevice
//
// Devices answer synchronous transfers through handlers (defaults: OUT accepts every byte,
// IN times out at once, control requests stall) and asynchronous IN reads through a bulk
// source or, without one, by hand (WaitForPendingReads, CompleteRead), in any order.
// Completion callbacks run on the bus's own event thread, never inside Submit, as with
// libusb. Every emulated device of a bus shares that thread and one lock.

#include "usb_device/UsbBus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Zelkor {

namespace EmulatedDetail {
class EventLoop;
class Slot;
class Transport;
struct InEndpoint;
}  // namespace EmulatedDetail

// Operations whose next calls can be made to fail.
ZELKOR_ENUM(EmulatedOperation, Open, ClaimInterface, GetInterfaceEndpoints, GetMaximumTransferSize, SetPipePolicy,
            PipeTransfer, ControlTransfer, ClearHalt, ReadDeviceDescriptor, SubmitRead)

struct EmulatedDeviceConfig
{
    uint8_t busNumber = 1;
    std::vector<uint8_t> portChain{1};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;
    std::vector<UsbEndpointDescriptor> endpoints;   // interface 0, alternate setting 0
    uint32_t maximumTransferSize = 4 * 1024 * 1024;  // every endpoint
};

struct EmulatedReadOutcome
{
    UsbStatus status = UsbStatus::Success;
    uint32_t length = 0;
    bool removeDevice = false;  // unplug the device right after this completion
};

// Answers the asynchronous reads of one IN endpoint, oldest first, on the event thread.
class EmulatedBulkSource
{
public:
    using Clock = std::chrono::steady_clock;
    virtual ~EmulatedBulkSource() = default;
    // Fill `buffer` (the read's full length) and return the outcome; or return nothing to
    // hold the read, with `retryAt` set to when to ask again (Clock::time_point::max():
    // only after EmulatedUsbDevice::Kick).
    virtual std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                                    Clock::time_point& retryAt) = 0;
};

class EmulatedUsbDevice
{
public:
    using ControlHandler = std::function<UsbStatus(const UsbSetup& setup, uint8_t* data, uint32_t& transferred)>;
    using PipeHandler = std::function<UsbStatus(uint8_t endpoint, uint8_t* data, uint32_t length,
                                                uint32_t timeoutMs, uint32_t& transferred)>;

    EmulatedUsbDevice(std::shared_ptr<EmulatedDetail::EventLoop> loop, EmulatedDeviceConfig config, uint64_t session);
    ~EmulatedUsbDevice();
    EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

    const EmulatedDeviceConfig& Config() const { return mConfig; }
    UsbBusDevice BusDevice() const;
    bool IsPlugged() const;

    // The next `times` calls of the operation fail with `status` (on any endpoint).
    void InjectFault(EmulatedOperation operation, UsbStatus status, uint32_t times = 1);
    void SetControlHandler(ControlHandler handler);
    void SetPipeHandler(PipeHandler handler);
    // The on-the-wire device descriptor; by default 18 bytes with this device's ids.
    void SetDeviceDescriptor(std::vector<uint8_t> descriptor);

    // Asynchronous reads of an IN endpoint: served by the source, or by hand when null.
    void SetBulkSource(uint8_t endpoint, std::shared_ptr<EmulatedBulkSource> source);
    // Asks the endpoint's source again now (after a hold).
    void Kick(uint8_t endpoint);
    std::size_t PendingReads(uint8_t endpoint) const;
    bool WaitForPendingReads(uint8_t endpoint, std::size_t count, std::chrono::milliseconds timeout) const;
    // Completes the index-th oldest waiting read with `bytes` (cut to the read's length);
    // false when there is no such read.
    bool CompleteRead(uint8_t endpoint, std::size_t index, UsbStatus status, std::span<const uint8_t> bytes = {});

    // What the host did to the device.
    std::optional<uint32_t> GetPipePolicy(uint8_t endpoint, UsbPipePolicy policy) const;
    uint32_t ClearHaltCount(uint8_t endpoint) const;
    uint32_t OpenCount() const;

private:
    friend class EmulatedUsbBus;
    friend class EmulatedDetail::EventLoop;
    friend class EmulatedDetail::Slot;
    friend class EmulatedDetail::Transport;

    bool IsPluggedLocked() const;

    std::shared_ptr<EmulatedDetail::InEndpoint> EndpointLocked(uint8_t endpoint) const;
    UsbStatus TakeFaultLocked(EmulatedOperation operation);
    void UnplugLocked();

    std::shared_ptr<EmulatedDetail::EventLoop> mLoop;
    const EmulatedDeviceConfig mConfig;
    const uint64_t mSession;
    // Guarded by the loop's lock.
    bool mPlugged = true;
    bool mClaimed = false;
    uint32_t mOpenCount = 0;
    std::vector<std::pair<UsbStatus, uint32_t>> mFaults;  // by EmulatedOperation
    ControlHandler mControlHandler;
    PipeHandler mPipeHandler;
    std::vector<uint8_t> mDescriptor;
    mutable std::vector<std::shared_ptr<EmulatedDetail::InEndpoint>> mEndpoints;
    std::vector<std::pair<std::pair<uint8_t, UsbPipePolicy>, uint32_t>> mPolicies;
    std::vector<std::pair<uint8_t, uint32_t>> mClearHalts;
};

class EmulatedUsbBus : public UsbBus
{
public:
    EmulatedUsbBus();
    ~EmulatedUsbBus() override;

    // The bus that GetUsbBus() gives for ZELKOR_USB_BACKEND=emulated.
    static std::shared_ptr<EmulatedUsbBus> Instance();

    std::shared_ptr<EmulatedUsbDevice> Plug(EmulatedDeviceConfig config);
    // Ends the device's waiting reads with NoDevice; every later operation on its transports
    // fails with NoDevice and it is no longer listed.
    void Unplug(const std::shared_ptr<EmulatedUsbDevice>& device);
    // Unplugs the device and plugs a new one at the same place with a new session, as a
    // device does after receiving new firmware.
    std::shared_ptr<EmulatedUsbDevice> ReEnumerate(const std::shared_ptr<EmulatedUsbDevice>& device,
                                                   EmulatedDeviceConfig config);
    // The next `times` ListDevices calls throw.
    void InjectListFault(UsbStatus status, uint32_t times = 1);

    std::vector<UsbBusDevice> ListDevices() override;
    UsbStatus Open(const UsbBusDevice& device, std::unique_ptr<UsbTransport>& transport) override;
    const char* BackendName() const override { return "emulated"; }

private:
    std::shared_ptr<EmulatedDetail::EventLoop> mLoop;
    std::vector<std::shared_ptr<EmulatedUsbDevice>> mDevices;  // plugged, in plug order; guarded by the loop's lock
    uint64_t mNextSession = 1;
    std::pair<UsbStatus, uint32_t> mListFault{UsbStatus::Success, 0};
};

// A bulk source played from a script of steps, each for a number of reads. Every data read
// starts with its running read number (8 bytes, little-endian; fewer when shorter); with
// FillPayload the rest holds (read number + offset) & 0xFF. After the last step reads are
// held until the stream ends.
class ScriptedBulkSource : public EmulatedBulkSource, public std::enable_shared_from_this<ScriptedBulkSource>
{
public:
    static constexpr uint64_t kForever = UINT64_MAX;

    std::shared_ptr<ScriptedBulkSource> Data(uint32_t size, uint64_t count = 1);
    std::shared_ptr<ScriptedBulkSource> Error(UsbStatus status, uint64_t count = 1);
    // Holds the next read until Release() and EmulatedUsbDevice::Kick.
    std::shared_ptr<ScriptedBulkSource> Hold();
    // Unplugs the device with the next read, which ends with NoDevice.
    std::shared_ptr<ScriptedBulkSource> Remove();
    // At most this many bytes per second (0: no limit).
    std::shared_ptr<ScriptedBulkSource> Rate(uint64_t bytesPerSecond);
    std::shared_ptr<ScriptedBulkSource> FillPayload(bool fill = true);

    void Release();
    uint64_t ReadsServed() const { return mServed.load(); }

    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                            Clock::time_point& retryAt) override;

    // Decodes the read number a data read starts with.
    static uint64_t ReadNumber(const uint8_t* data, uint64_t size);

private:
    enum class Kind { Data, Error, Hold, Remove };
    struct Step
    {
        Kind kind;
        uint64_t count;
        uint32_t size = 0;
        UsbStatus status = UsbStatus::Success;
    };
    std::shared_ptr<ScriptedBulkSource> Add(Step step);

    std::vector<Step> mSteps;  // set up before use; read on the event thread afterwards
    std::size_t mStep = 0;
    uint64_t mDoneInStep = 0;
    uint64_t mRate = 0;
    bool mFill = false;
    Clock::time_point mNextAt{};
    std::atomic<bool> mReleased{false};
    std::atomic<uint64_t> mServed{0};
};

}  // namespace Zelkor
