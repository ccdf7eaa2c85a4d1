/*
 * Fills the two callables behind the chip waits, either with steady time and a thread sleep or
 * with the caller's own pair.
 */
#include "kez_device/component/ChipTransport.h"

#include <thread>

namespace Zelkor {

ChipClock::ChipClock()
    : now([] { return std::chrono::steady_clock::now(); }),
      sleep([](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); })
{
}

ChipClock::ChipClock(std::function<TimePoint()> nowFn, std::function<void(std::chrono::nanoseconds)> sleepFn)
    : now(std::move(nowFn)), sleep(std::move(sleepFn))
{
}

}  // namespace Zelkor
