#pragma once
// One asynchronous IN transfer of an emulated device (UsbAsyncTransfer): Submit queues the
// read on its endpoint, where a bulk source or the test (CompleteRead) answers it, and its
// callback runs on the loop's thread. A slot is Idle, Pending (queued, at most once) or
// Completing (its callback is running); destroying it cancels and waits until it is Idle.

#include "usb_device/UsbTransport.h"
#include "usb_device/emulated/EventLoop.h"

#include <memory>

namespace Zelkor::EmulatedDetail {

enum class SlotState
{
    Idle,
    Pending,
    Completing
};

class Slot : public UsbAsyncTransfer
{
public:
    Slot(std::shared_ptr<EmulatedUsbDevice> device, std::shared_ptr<EventLoop> loop, std::shared_ptr<InEndpoint> ep,
         UsbCompletion onComplete);
    ~Slot() override;

    UsbStatus Submit(uint8_t* buffer, uint32_t length) override;
    void Cancel() override;
    void WaitUntilIdle() override;

    // Runs the owner's callback; the loop calls it without holding its lock.
    void Complete(UsbStatus status, uint32_t length) { mOnComplete(status, length); }

    // Guarded by the loop's lock.
    SlotState state = SlotState::Idle;
    bool cancelRequested = false;

private:
    std::shared_ptr<EmulatedUsbDevice> mDevice;
    std::shared_ptr<EventLoop> mLoop;
    std::shared_ptr<InEndpoint> mEndpoint;
    UsbCompletion mOnComplete;
};

}  // namespace Zelkor::EmulatedDetail
