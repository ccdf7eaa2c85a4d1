/*
 * Builds the firmware's messages as byte vectors and serves them to endpoint reads in order of due
 * time. Every push goes through PushAt, which inserts under the queue's mutex and then kicks the
 * attached device. Next takes the front message once it is due, or reports the time at which
 * asking again makes sense.
 */
#include "kez_device/emulated/EmulatedMessages.h"

#include "kez_device/emulated/WireWriter.h"

#include <algorithm>

namespace Zelkor {

std::vector<uint8_t> InterruptEvent(int16_t kind, uint32_t parameter, uint8_t thread)
{
    WireWriter w;
    w.U8(0).U8(thread).Put(kind).U32(parameter);
    return w.Take();
}

std::vector<uint8_t> InterruptLogLine(uint8_t level, std::string_view text, uint8_t thread)
{
    WireWriter w;
    w.U8(level).U8(thread).Put(KezEventKind::kLogLine).U32(static_cast<uint32_t>(text.size()));
    w.Bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return w.Take();
}

std::vector<uint8_t> AsyncFrame(uint8_t type, std::span<const uint8_t> payload)
{
    WireWriter w;
    w.U32(kAsyncToken).U8(type).U32(static_cast<uint32_t>(payload.size())).Bytes(payload);
    return w.Take();
}

std::vector<uint8_t> AsyncText(std::string_view text)
{
    return AsyncFrame(2, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void EmulatedMessageQueue::Attach(std::weak_ptr<EmulatedUsbDevice> device, uint8_t endpoint)
{
    std::lock_guard lock(mMutex);
    mDevice = std::move(device);
    mEndpoint = endpoint;
}

// The smallest time point is due at once, so the message goes ahead of all those with a later due
// time, but behind earlier plain pushes.
void EmulatedMessageQueue::Push(std::vector<uint8_t> message) { PushAt(std::move(message), Clock::time_point::min()); }

void EmulatedMessageQueue::Clear()
{
    std::lock_guard lock(mMutex);
    mQueue.clear();
}

void EmulatedMessageQueue::PushAt(std::vector<uint8_t> message, Clock::time_point due)
{
    std::shared_ptr<EmulatedUsbDevice> device;
    uint8_t endpoint = 0;
    {
        std::lock_guard lock(mMutex);
        // Ordered by due time; messages due at once keep their push order.
        const auto at = std::upper_bound(mQueue.begin(), mQueue.end(), due,
                                         [](Clock::time_point t, const auto& queued) { return t < queued.first; });
        mQueue.emplace(at, due, std::move(message));
        // The shared pointer keeps the device alive through the kick below. With no device
        // attached, or one already destroyed, the message just stays queued.
        device = mDevice.lock();
        endpoint = mEndpoint;
    }
    // Kicked only after the lock is released, so a device that calls Next from inside Kick does
    // not lock mMutex twice on one thread.
    if (device)
        device->Kick(endpoint);
}

std::size_t EmulatedMessageQueue::Queued() const
{
    std::lock_guard lock(mMutex);
    return mQueue.size();
}

std::optional<EmulatedReadOutcome> EmulatedMessageQueue::Next(std::span<uint8_t> buffer, Clock::time_point now,
                                                              Clock::time_point& retryAt)
{
    std::lock_guard lock(mMutex);
    if (mQueue.empty())
    {
        retryAt = Clock::time_point::max();
        return std::nullopt;
    }
    // The front holds the earliest due time, so when it is not due, nothing behind it is.
    if (mQueue.front().first > now)
    {
        retryAt = mQueue.front().first;
        return std::nullopt;
    }
    const std::vector<uint8_t> message = std::move(mQueue.front().second);
    mQueue.pop_front();
    // A 10-byte message read into a 4-byte buffer delivers 4 bytes; the other 6 are lost, since
    // the message has already left the queue.
    const std::size_t n = std::min(message.size(), buffer.size());
    std::copy_n(message.begin(), n, buffer.begin());
    return EmulatedReadOutcome{UsbStatus::Success, static_cast<uint32_t>(n), false};
}

}  // namespace Zelkor
