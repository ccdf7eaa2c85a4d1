/*
 * Puts a read on its endpoint's queue and takes it back, under the loop's mutex. Submit makes an
 * Idle slot Pending; the event thread brings it back to Idle, after a cancel too, so the callback
 * runs on that thread either way.
 */
#include "usb_device/emulated/Slot.h"

#include "usb_device/emulated/EmulatedUsbDevice.h"

namespace Zelkor::EmulatedDetail {

Slot::Slot(std::shared_ptr<EmulatedUsbDevice> device, std::shared_ptr<EventLoop> loop, std::shared_ptr<InEndpoint> ep,
           UsbCompletion onComplete)
    : mDevice(std::move(device)), mLoop(std::move(loop)), mEndpoint(std::move(ep)), mOnComplete(std::move(onComplete))
{
}

Slot::~Slot()
{
    Cancel();
    WaitUntilIdle();
}

void Slot::WaitUntilIdle()
{
    std::unique_lock lock(mLoop->mutex);
    mLoop->changed.wait(lock, [&] { return state == SlotState::Idle; });
}

UsbStatus Slot::Submit(uint8_t* buffer, uint32_t length)
{
    std::unique_lock lock(mLoop->mutex);
    mLoop->changed.wait(lock, [&] { return state != SlotState::Completing; });
    if (state == SlotState::Pending)
        return UsbStatus::Busy;
    if (!mDevice->IsPluggedLocked())
        return UsbStatus::NoDevice;
    if (const UsbStatus fault = mDevice->TakeFaultLocked(EmulatedOperation::SubmitRead); fault != UsbStatus::Success)
        return fault;
    // A flag left from an earlier cancel would end this read as soon as its source held it back.
    cancelRequested = false;
    state = SlotState::Pending;
    mEndpoint->waiting.push_back({this, buffer, length});
    mLoop->changed.notify_all();
    return UsbStatus::Success;
}

void Slot::Cancel()
{
    std::lock_guard lock(mLoop->mutex);
    if (state == SlotState::Idle)
        return;
    // While the event thread has the read out to ask its source, the search below finds nothing;
    // the flag then makes the loop cancel the read if the source has no answer yet.
    cancelRequested = true;
    auto& waiting = mEndpoint->waiting;
    for (std::size_t i = 0; i < waiting.size(); ++i)
    {
        if (waiting[i].slot == this)
        {
            waiting.erase(i);
            mLoop->PostLocked({this, UsbStatus::Cancelled, 0});
            return;
        }
    }
}

}  // namespace Zelkor::EmulatedDetail
