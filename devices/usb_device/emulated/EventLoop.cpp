/*
 * Calls completion callbacks and bulk sources from one thread. Run first empties the queue that
 * PostLocked fills, and with nothing queued lets ServeOneSource ask one source for the oldest read
 * of its endpoint. The mutex is released around both kinds of call, with the slot marked
 * Completing meanwhile, so whatever was read before the call has to be looked at again after it.
 */
#include "usb_device/emulated/EventLoop.h"

#include "usb_device/emulated/EmulatedUsbDevice.h"
#include "usb_device/emulated/Slot.h"

#include <pthread.h>

#include <algorithm>

namespace Zelkor::EmulatedDetail {

// mThread is the last member, so the mutex, the queue and the stop flag exist before Run first
// touches them.
EventLoop::EventLoop() : mThread([this] { Run(); }) {}

EventLoop::~EventLoop()
{
    {
        std::lock_guard lock(mutex);
        mStop = true;
    }
    changed.notify_all();
    if (mThread.get_id() == std::this_thread::get_id())
        mThread.detach();  // the last owner let go inside a completion on this thread
    else
        mThread.join();
}

void EventLoop::PostLocked(Ready ready)
{
    mReady.push_back(ready);
    changed.notify_all();
}

void EventLoop::Run()
{
    pthread_setname_np(pthread_self(), "UsbEmuEvents");
    std::unique_lock lock(mutex);
    while (true)
    {
        // The queue comes before the stop check, so callbacks already posted still run while the
        // loop is shutting down.
        if (!mReady.empty())
        {
            const Ready ready = mReady.front();
            mReady.pop_front();
            ready.slot->state = SlotState::Completing;
            lock.unlock();
            ready.slot->Complete(ready.status, ready.length);
            lock.lock();
            ready.slot->state = SlotState::Idle;
            changed.notify_all();
            continue;
        }
        if (mStop)
            return;
        Clock::time_point wake = Clock::time_point::max();
        if (ServeOneSource(lock, wake))
            continue;
        if (wake == Clock::time_point::max())
            changed.wait(lock);
        else
            changed.wait_until(lock, wake);
    }
}

bool EventLoop::ServeOneSource(std::unique_lock<std::mutex>& lock, Clock::time_point& wake)
{
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < sourced.size(); ++i)
    {
        // The copied pointer keeps the endpoint alive while the lock is released, even if the list
        // changes meanwhile.
        const std::shared_ptr<InEndpoint> ep = sourced[i];
        if (ep->waiting.empty())
            continue;
        if (ep->retryAt > now)
        {
            // The earliest retry wins: endpoints due in 5 ms and 20 ms make Run sleep 5 ms.
            wake = std::min(wake, ep->retryAt);
            continue;
        }
        const PendingRead read = ep->waiting.front();
        ep->waiting.pop_front();
        read.slot->state = SlotState::Completing;
        const std::shared_ptr<EmulatedBulkSource> source = ep->source;
        const uint64_t kicks = ep->kicks;
        lock.unlock();
        Clock::time_point retryAt = Clock::time_point::max();
        const std::optional<EmulatedReadOutcome> outcome = source->Next({read.buffer, read.length}, now, retryAt);
        if (outcome)
            read.slot->Complete(outcome->status, std::min(outcome->length, read.length));
        lock.lock();
        if (outcome)
        {
            read.slot->state = SlotState::Idle;
            if (outcome->removeDevice && ep->device->mPlugged)
                ep->device->UnplugLocked();
        }
        else
        {
            read.slot->state = SlotState::Pending;
            if (!ep->device->mPlugged)
                PostLocked({read.slot, UsbStatus::NoDevice, 0});
            else if (read.slot->cancelRequested)
                PostLocked({read.slot, UsbStatus::Cancelled, 0});
            else
            {
                // Back at the front, the read is still the oldest and gets the next data.
                ep->waiting.push_front(read);
                // A kick that came while the source was asked (a start command, say) may have
                // changed its answer: ask again at once rather than wait for a kick that came.
                ep->retryAt = ep->kicks == kicks ? retryAt : Clock::time_point{};
            }
        }
        changed.notify_all();
        // One source per pass, so that Run gets to newly posted callbacks before it asks another.
        return true;
    }
    return false;
}

}  // namespace Zelkor::EmulatedDetail
