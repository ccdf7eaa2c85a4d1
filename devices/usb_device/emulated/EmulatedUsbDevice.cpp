/*
 * Holds an emulated device's state and lets a test steer it while the host side uses it. Reads
 * wait in a queue per endpoint until a source serves them, CompleteRead ends one by hand, or
 * unplugging ends them all; the last two post completions to the event loop. The loop's mutex
 * guards the changing state, and its condition variable announces changes. Methods ending in
 * Locked expect the caller to hold that mutex.
 */
#include "usb_device/emulated/EmulatedUsbDevice.h"

#include "usb_device/emulated/EventLoop.h"

#include <algorithm>
#include <cstring>

namespace Zelkor {

using namespace EmulatedDetail;

namespace {
// A fault injected this many times never runs out.
constexpr uint32_t kEveryCall = UINT32_MAX;

// A USB 2.0 device descriptor: 18 bytes, type 1, class defined by the interface, 64-byte
// control pipe, the ids, device release 1.00, string indexes 1 to 3, one configuration.
std::vector<uint8_t> DefaultDeviceDescriptor(uint16_t vendorId, uint16_t productId)
{
    // The descriptor stores 16-bit values low byte first: an id of 0x1234 becomes 0x34, 0x12.
    const auto low = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
    const auto high = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, low(vendorId), high(vendorId), low(productId), high(productId),
            0,  1, 1,    2,    3, 1};
}
}  // namespace

// One fault entry per operation is allocated up front, so an operation's value can index mFaults
// directly.
EmulatedUsbDevice::EmulatedUsbDevice(std::shared_ptr<EventLoop> loop, EmulatedDeviceConfig config, uint64_t session)
    : mLoop(std::move(loop)), mConfig(std::move(config)), mSession(session), mFaults(EnumCount<EmulatedOperation>())
{
    mDescriptor = DefaultDeviceDescriptor(mConfig.vendorId, mConfig.productId);
}

// Endpoints point back to their device with a raw pointer, and the loop's list can keep them alive
// longer. Removing them under the lock keeps the loop from reaching a destroyed device through
// that list.
EmulatedUsbDevice::~EmulatedUsbDevice()
{
    std::lock_guard lock(mLoop->mutex);
    auto& sourced = mLoop->sourced;
    sourced.erase(std::remove_if(sourced.begin(), sourced.end(), [&](const auto& ep) { return ep->device == this; }),
                  sourced.end());
}

// Takes no lock because it reads only const members, which is why callers already holding the
// mutex can use it.
UsbBusDevice EmulatedUsbDevice::BusDevice() const
{
    return {mConfig.busNumber, mConfig.portChain, mConfig.vendorId, mConfig.productId, mConfig.serial, mSession};
}

bool EmulatedUsbDevice::IsPlugged() const
{
    std::lock_guard lock(mLoop->mutex);
    return mPlugged;
}

bool EmulatedUsbDevice::IsPluggedLocked() const { return mPlugged; }

// Replaces any earlier fault of the same operation; times = 0 clears it.
void EmulatedUsbDevice::InjectFault(EmulatedOperation operation, UsbStatus status, uint32_t times)
{
    std::lock_guard lock(mLoop->mutex);
    mFaults[static_cast<std::size_t>(operation)] = {status, times};
}

// Uses up one injected failure per call: with 2 remaining, two calls get the status and the third
// gets Success. A count of UINT32_MAX is never lowered.
UsbStatus EmulatedUsbDevice::TakeFaultLocked(EmulatedOperation operation)
{
    Fault& fault = mFaults[static_cast<std::size_t>(operation)];
    if (fault.remaining == 0)
        return UsbStatus::Success;
    if (fault.remaining != kEveryCall)
        --fault.remaining;
    return fault.status;
}

void EmulatedUsbDevice::SetControlHandler(ControlHandler handler)
{
    std::lock_guard lock(mLoop->mutex);
    mControlHandler = std::move(handler);
}

void EmulatedUsbDevice::SetPipeHandler(PipeHandler handler)
{
    std::lock_guard lock(mLoop->mutex);
    mPipeHandler = std::move(handler);
}

void EmulatedUsbDevice::SetDeviceDescriptor(std::vector<uint8_t> descriptor)
{
    std::lock_guard lock(mLoop->mutex);
    mDescriptor = std::move(descriptor);
}

// Creates the endpoint's record on first use, so even a const query such as PendingReads may add
// one; mEndpoints is mutable for that. The address is not checked against the configured
// endpoints.
std::shared_ptr<InEndpoint> EmulatedUsbDevice::EndpointLocked(uint8_t endpoint) const
{
    for (const auto& ep : mEndpoints)
        if (ep->address == endpoint)
            return ep;
    auto ep = std::make_shared<InEndpoint>();
    ep->address = endpoint;
    ep->device = const_cast<EmulatedUsbDevice*>(this);
    mEndpoints.push_back(ep);
    return ep;
}

void EmulatedUsbDevice::SetBulkSource(uint8_t endpoint, std::shared_ptr<EmulatedBulkSource> source)
{
    std::lock_guard lock(mLoop->mutex);
    const auto ep = EndpointLocked(endpoint);
    ep->source = std::move(source);
    // Clears a hold left by the previous source, so the new one is not kept waiting for the old
    // retry time.
    ep->retryAt = {};
    ++ep->kicks;
    auto& sourced = mLoop->sourced;
    // Erasing first keeps the endpoint in the list at most once when a source is replaced. A null
    // source leaves it out, and its reads then wait for CompleteRead.
    sourced.erase(std::remove(sourced.begin(), sourced.end(), ep), sourced.end());
    if (ep->source)
        sourced.push_back(ep);
    mLoop->changed.notify_all();
}

void EmulatedUsbDevice::Kick(uint8_t endpoint)
{
    std::lock_guard lock(mLoop->mutex);
    const auto ep = EndpointLocked(endpoint);
    // Resetting the time also ends a hold set to time_point::max(), which would otherwise never
    // fall due.
    ep->retryAt = {};
    ++ep->kicks;
    mLoop->changed.notify_all();
}

std::size_t EmulatedUsbDevice::PendingReads(uint8_t endpoint) const
{
    std::lock_guard lock(mLoop->mutex);
    return EndpointLocked(endpoint)->waiting.size();
}

bool EmulatedUsbDevice::WaitForPendingReads(uint8_t endpoint, std::size_t count,
                                            std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mLoop->mutex);
    const auto ep = EndpointLocked(endpoint);
    // The wait releases the mutex, so reads can be queued meanwhile, and checks the count again at
    // each wake-up. The result is false if the count is still short at the time-out.
    return mLoop->changed.wait_for(lock, timeout, [&] { return ep->waiting.size() >= count; });
}

bool EmulatedUsbDevice::CompleteRead(uint8_t endpoint, std::size_t index, UsbStatus status,
                                     std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mLoop->mutex);
    auto& waiting = EndpointLocked(endpoint)->waiting;
    if (index >= waiting.size())
        return false;
    // Copied before the erase, which removes the entry. Later reads then move up: after completing
    // index 0, the former index 1 is the new 0.
    const PendingRead read = waiting[index];
    waiting.erase(index);
    // A 512-byte read given 600 bytes receives 512; given 100 it receives 100 and reports that
    // length.
    const auto length = std::min<uint32_t>(read.length, static_cast<uint32_t>(bytes.size()));
    if (length > 0)
        std::memcpy(read.buffer, bytes.data(), length);
    // The completion is queued on the loop instead of being called here, where the mutex is held.
    mLoop->PostLocked({read.slot, status, length});
    return true;
}

std::optional<uint32_t> EmulatedUsbDevice::GetPipePolicy(uint8_t endpoint, UsbPipePolicy policy) const
{
    std::lock_guard lock(mLoop->mutex);
    for (const PipePolicySetting& setting : mPolicies)
        if (setting.endpoint == endpoint && setting.policy == policy)
            return setting.value;
    // Empty means the host never set this policy on the endpoint, as distinct from setting it to
    // 0.
    return std::nullopt;
}

uint32_t EmulatedUsbDevice::ClearHaltCount(uint8_t endpoint) const
{
    std::lock_guard lock(mLoop->mutex);
    for (const EmulatedDetail::ClearHaltRecord& clears : mClearHalts)
        if (clears.endpoint == endpoint)
            return clears.count;
    return 0;
}

uint32_t EmulatedUsbDevice::OpenCount() const
{
    std::lock_guard lock(mLoop->mutex);
    return mOpenCount;
}

// Ends the waiting reads of every endpoint, sourced or not, with NoDevice and zero bytes. The
// slots are read from the queue, so it is cleared only after all completions are posted.
void EmulatedUsbDevice::UnplugLocked()
{
    mPlugged = false;
    for (const auto& ep : mEndpoints)
    {
        for (std::size_t i = 0; i < ep->waiting.size(); ++i)
            mLoop->PostLocked({ep->waiting[i].slot, UsbStatus::NoDevice, 0});
        ep->waiting.clear();
    }
    // Wakes the threads waiting on the shared condition so that they see the unplugged state and
    // the emptied queues.
    mLoop->changed.notify_all();
}

}  // namespace Zelkor
