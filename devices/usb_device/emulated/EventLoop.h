#pragma once
// The one lock and the one thread that every device of an emulated bus shares.
//
// The thread runs completion callbacks, oldest first, and asks the bulk sources of IN
// endpoints for the reads waiting on them; it never holds the lock while a callback or a
// source runs. Every state change notifies `changed`: the thread and any test waiting for
// reads wait on it. The loop's destructor stops and joins the thread (or detaches it when
// the last owner lets go inside a completion on that very thread).

#include "usb_device/UsbStatus.h"
#include "usb_device/emulated/Ring.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Zelkor {

class EmulatedBulkSource;
class EmulatedUsbDevice;

namespace EmulatedDetail {

using Clock = std::chrono::steady_clock;

class Slot;

// A submitted read waiting for its data.
struct PendingRead
{
    Slot* slot;
    uint8_t* buffer;
    uint32_t length;
};

// A read's outcome waiting for the thread to call its callback.
struct Ready
{
    Slot* slot;
    UsbStatus status;
    uint32_t length;
};

// The reads waiting on one IN endpoint of a device and what answers them.
struct InEndpoint
{
    uint8_t address = 0;
    EmulatedUsbDevice* device = nullptr;  // owns this endpoint
    Ring<PendingRead> waiting;            // submitted, oldest first
    std::shared_ptr<EmulatedBulkSource> source;
    Clock::time_point retryAt{};
    uint64_t kicks = 0;  // a kick while the source is asked must not be lost
};

class EventLoop
{
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Queues a callback for the thread; the caller holds `mutex`.
    void PostLocked(Ready ready);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<InEndpoint>> sourced;  // endpoints with a bulk source

private:
    void Run();
    bool ServeOneSource(std::unique_lock<std::mutex>& lock, Clock::time_point& wake);

    Ring<Ready> mReady;
    bool mStop = false;
    std::thread mThread;
};

}  // namespace EmulatedDetail
}  // namespace Zelkor
