#pragma once
// One device on an EmulatedUsbBus: what it is (its configuration), how it answers the host
// (control and pipe handlers, bulk sources, or reads completed by hand), which of the host's
// next calls fail (injected faults), and what the host did to it (pipe policies, pipe
// resets, opens). Every method may be called from any thread; the bus's one lock guards
// the state. Handlers and sources run without that lock held.

#include "usb_device/UsbBus.h"
#include "usb_device/emulated/EmulatedBulkSource.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Zelkor {

namespace EmulatedDetail {
class EventLoop;
class Slot;
class Transport;
struct InEndpoint;

// The next `remaining` calls of an operation fail with `status` (UINT32_MAX: every call).
struct Fault
{
    UsbStatus status = UsbStatus::Success;
    uint32_t remaining = 0;
};

// The last value the host set for a policy of a pipe.
struct PipePolicySetting
{
    uint8_t endpoint = 0;
    UsbPipePolicy policy{};
    uint32_t value = 0;
};

// How often the host cleared a halt on a pipe.
struct ClearHaltRecord
{
    uint8_t endpoint = 0;
    uint32_t count = 0;
};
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
    std::vector<UsbEndpointDescriptor> endpoints;    // interface 0, alternate setting 0
    uint32_t maximumTransferSize = 4 * 1024 * 1024;  // every endpoint
};

class EmulatedUsbDevice
{
public:
    using ControlHandler = std::function<UsbStatus(const UsbSetup& setup, uint8_t* data, uint32_t& transferred)>;
    using PipeHandler = std::function<UsbStatus(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                                                uint32_t& transferred)>;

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
    std::vector<EmulatedDetail::Fault> mFaults;  // by EmulatedOperation
    ControlHandler mControlHandler;
    PipeHandler mPipeHandler;
    std::vector<uint8_t> mDescriptor;
    mutable std::vector<std::shared_ptr<EmulatedDetail::InEndpoint>> mEndpoints;
    std::vector<EmulatedDetail::PipePolicySetting> mPolicies;
    std::vector<EmulatedDetail::ClearHaltRecord> mClearHalts;
};

}  // namespace Zelkor
