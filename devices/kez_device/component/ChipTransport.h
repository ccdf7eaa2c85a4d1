#pragma once
// The narrow seams every chip driver is built on. A driver never reaches the bus itself: it
// is handed the function that performs one transfer, and the clock and sleep its waits use.
// The device interface supplies the real ones; tests pass recording fakes and a virtual
// clock, so the longest waits (the JESD retries, the 35 s chip erase) run in milliseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace Zelkor {

// One I2C transaction with the driver's chip: write the bytes of `write` (may be empty),
// then read exactly `read.size()` bytes into `read` (may be empty). Errors are thrown
// (DeviceError family) and pass through the drivers unchanged.
using I2cTransferFunction = std::function<void(std::span<const uint8_t> write, std::span<uint8_t> read)>;

// Time for the drivers' waits. `now` is a monotonic clock; `sleep` waits at least the given
// time. A default-constructed ChipClock uses std::chrono::steady_clock and this_thread.
struct ChipClock
{
    using TimePoint = std::chrono::steady_clock::time_point;
    std::function<TimePoint()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;

    ChipClock();
    ChipClock(std::function<TimePoint()> nowFn, std::function<void(std::chrono::nanoseconds)> sleepFn);

    TimePoint Now() const { return now(); }
    void Sleep(std::chrono::nanoseconds duration) const { sleep(duration); }
};

}  // namespace Zelkor
