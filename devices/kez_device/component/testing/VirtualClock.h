#pragma once
// Virtual time for the board's waits: a sleep moves the clock at once and is recorded, so a
// test sees how long a driver or the device waited without waiting. Every ChipClock handed
// out shares the clock's time (also after the VirtualClock itself is gone), and the clock may
// be read, advanced and slept on from several threads: the device's tasks sleep on it while
// the test advances it. It starts at the steady clock's epoch.

#include "kez_device/component/ChipTransport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Zelkor::Testing {

class VirtualClock
{
public:
    ChipClock GetChipClock() const
    {
        return ChipClock([elapsed = mElapsed] { return At(elapsed->load()); },
                         [elapsed = mElapsed, log = mSleeps](std::chrono::nanoseconds d) {
                             {
                                 std::lock_guard lock(log->mutex);
                                 log->sleeps.push_back(d);
                             }
                             *elapsed += d.count();
                         });
    }

    ChipClock::TimePoint Now() const { return At(mElapsed->load()); }
    std::chrono::nanoseconds Elapsed() const { return std::chrono::nanoseconds(mElapsed->load()); }
    // Moves time without a sleep, as the work of a bus transfer or of the test itself does.
    void Advance(std::chrono::nanoseconds d) { *mElapsed += d.count(); }
    // The sleeps so far, in order.
    std::vector<std::chrono::nanoseconds> Sleeps() const
    {
        std::lock_guard lock(mSleeps->mutex);
        return mSleeps->sleeps;
    }

    // Nanoseconds since the start.
    std::shared_ptr<std::atomic<int64_t>> mElapsed = std::make_shared<std::atomic<int64_t>>(0);

private:
    static ChipClock::TimePoint At(int64_t nanoseconds)
    {
        return ChipClock::TimePoint(std::chrono::nanoseconds(nanoseconds));
    }
    struct SleepLog
    {
        std::mutex mutex;
        std::vector<std::chrono::nanoseconds> sleeps;
    };
    std::shared_ptr<SleepLog> mSleeps = std::make_shared<SleepLog>();
};

}  // namespace Zelkor::Testing
