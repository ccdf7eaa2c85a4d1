/*
 * Answers the host's calls from the state of the shared emulated device. Except for creating a
 * transfer, a call takes the loop's mutex and passes Prologue before it touches that state.
 * Settings and counters are kept on the device, so they outlive the transport, while the claim is
 * noted on both sides. Asynchronous reads are handed over to a Slot, which makes its own checks
 * when it is submitted.
 */
#include "usb_device/emulated/Transport.h"

#include "usb_device/emulated/Slot.h"

#include <algorithm>
#include <cstring>

namespace Zelkor::EmulatedDetail {

namespace {
// Bit 7 of an endpoint address: the pipe carries data to the host.
constexpr uint8_t kDirectionIn = 0x80;
}  // namespace

Transport::Transport(std::shared_ptr<EmulatedUsbDevice> device, std::shared_ptr<EventLoop> loop)
    : mDevice(std::move(device)), mLoop(std::move(loop))
{
}

// Only the transport that holds the claim clears the device's flag; one that was told Busy must
// leave it alone.
Transport::~Transport()
{
    std::lock_guard lock(mLoop->mutex);
    if (mClaimed)
        mDevice->mClaimed = false;
}

UsbStatus Transport::ClaimInterface()
{
    std::lock_guard lock(mLoop->mutex);
    if (const UsbStatus s = Prologue(EmulatedOperation::ClaimInterface); s != UsbStatus::Success)
        return s;
    // Claiming again through the same transport succeeds. This test has to come before the
    // device's flag, which is set by our own claim too and would give Busy.
    if (mClaimed)
        return UsbStatus::Success;
    if (mDevice->mClaimed)
        return UsbStatus::Busy;
    mDevice->mClaimed = mClaimed = true;
    return UsbStatus::Success;
}

UsbStatus Transport::GetInterfaceEndpoints(std::vector<UsbEndpointDescriptor>& endpoints)
{
    std::lock_guard lock(mLoop->mutex);
    if (const UsbStatus s = Prologue(EmulatedOperation::GetInterfaceEndpoints); s != UsbStatus::Success)
        return s;
    endpoints = mDevice->mConfig.endpoints;
    return UsbStatus::Success;
}

UsbStatus Transport::GetMaximumTransferSize(uint8_t endpoint, uint32_t& bytes)
{
    std::lock_guard lock(mLoop->mutex);
    // The endpoint is only checked for existence; the size is one value for the whole device. On
    // failure the caller's variable stays as it was.
    if (const UsbStatus s = Prologue(EmulatedOperation::GetMaximumTransferSize, endpoint); s != UsbStatus::Success)
        return s;
    bytes = mDevice->mConfig.maximumTransferSize;
    return UsbStatus::Success;
}

UsbStatus Transport::SetPipePolicy(uint8_t endpoint, UsbPipePolicy policy, uint32_t value)
{
    std::lock_guard lock(mLoop->mutex);
    if (const UsbStatus s = Prologue(EmulatedOperation::SetPipePolicy, endpoint); s != UsbStatus::Success)
        return s;
    auto& policies = mDevice->mPolicies;
    // One entry is kept for each pair of endpoint and policy: setting the same pair to 1 and then
    // to 0 leaves a single entry with 0.
    const auto it = std::find_if(policies.begin(), policies.end(),
                                 [&](const auto& p) { return p.endpoint == endpoint && p.policy == policy; });
    if (it == policies.end())
        policies.push_back({endpoint, policy, value});
    else
        it->value = value;
    return UsbStatus::Success;
}

UsbStatus Transport::PipeTransfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                                  uint32_t& transferred)
{
    transferred = 0;
    EmulatedUsbDevice::PipeHandler handler;
    {
        std::lock_guard lock(mLoop->mutex);
        if (const UsbStatus s = Prologue(EmulatedOperation::PipeTransfer, endpoint); s != UsbStatus::Success)
            return s;
        // The handler is copied under the lock and called without it, so a slow handler does not
        // hold up the event thread, and replacing it meanwhile does not disturb this call.
        handler = mDevice->mPipeHandler;
    }
    if (handler)
        return handler(endpoint, data, length, timeoutMs, transferred);
    // Without a handler, an IN pipe such as 0x81 has nothing to give and times out at once,
    // without waiting timeoutMs; an OUT pipe such as 0x01 takes all the bytes.
    if (endpoint & kDirectionIn)
        return UsbStatus::Timeout;
    transferred = length;
    return UsbStatus::Success;
}

UsbStatus Transport::ControlTransfer(const UsbSetup& setup, uint8_t* data, uint32_t /*timeoutMs*/,
                                     uint32_t& transferred)
{
    transferred = 0;
    EmulatedUsbDevice::ControlHandler handler;
    {
        std::lock_guard lock(mLoop->mutex);
        if (const UsbStatus s = Prologue(EmulatedOperation::ControlTransfer); s != UsbStatus::Success)
            return s;
        handler = mDevice->mControlHandler;
    }
    // With no handler the request is refused the way a stalled control pipe would refuse it.
    if (!handler)
        return UsbStatus::Pipe;
    return handler(setup, data, transferred);
}

UsbStatus Transport::ClearHalt(uint8_t endpoint)
{
    std::lock_guard lock(mLoop->mutex);
    if (const UsbStatus s = Prologue(EmulatedOperation::ClearHalt, endpoint); s != UsbStatus::Success)
        return s;
    auto& counts = mDevice->mClearHalts;
    const auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.endpoint == endpoint; });
    if (it == counts.end())
        counts.push_back({endpoint, 1});
    else
        ++it->count;
    return UsbStatus::Success;
}

UsbStatus Transport::ReadDeviceDescriptor(uint8_t* buffer, uint32_t length, uint32_t& transferred)
{
    transferred = 0;
    std::lock_guard lock(mLoop->mutex);
    if (const UsbStatus s = Prologue(EmulatedOperation::ReadDeviceDescriptor); s != UsbStatus::Success)
        return s;
    const auto& d = mDevice->mDescriptor;
    // The shorter side decides: with 18 descriptor bytes, a length of 8 copies 8 and a length of
    // 64 copies 18.
    transferred = std::min<uint32_t>(length, static_cast<uint32_t>(d.size()));
    if (transferred > 0)  // an empty descriptor has no data pointer to copy from
        std::memcpy(buffer, d.data(), transferred);
    return UsbStatus::Success;
}

std::unique_ptr<UsbAsyncTransfer> Transport::CreateAsyncInTransfer(uint8_t endpoint, UsbCompletion onComplete)
{
    // No Prologue here: a null pointer could not say which check failed, so the plug state and
    // faults are looked at in Submit.
    std::lock_guard lock(mLoop->mutex);
    return std::make_unique<Slot>(mDevice, mLoop, mDevice->EndpointLocked(endpoint), std::move(onComplete));
}

// The order matters for fault counts: a call on an unplugged device uses up no fault, while a call
// with an unknown endpoint does, because the fault is taken before the endpoint is looked up.
UsbStatus Transport::Prologue(EmulatedOperation operation, std::optional<uint8_t> endpoint)
{
    if (!mDevice->mPlugged)
        return UsbStatus::NoDevice;
    if (const UsbStatus fault = mDevice->TakeFaultLocked(operation); fault != UsbStatus::Success)
        return fault;
    if (endpoint)
    {
        const auto& eps = mDevice->mConfig.endpoints;
        if (std::none_of(eps.begin(), eps.end(), [&](const auto& e) { return e.address == *endpoint; }))
            return UsbStatus::NotFound;
    }
    return UsbStatus::Success;
}

}  // namespace Zelkor::EmulatedDetail
