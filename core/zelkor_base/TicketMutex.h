#pragma once
// A first-come-first-served mutex: a thread that called lock earlier always gets the lock
// earlier, unlike std::mutex. Meets the standard Lockable requirements, so it is used
// through std::lock_guard / std::unique_lock. Not recursive: the holder must not lock it
// again (it would wait for itself forever).
//
// Each lock takes the next ticket and waits until that ticket is served; unlock serves the
// next ticket and wakes every waiter, of which only the one now served proceeds. Both
// counters wrap around at 2^32; only equality is tested, so wrapping is harmless.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Zelkor {

class TicketMutex
{
public:
    struct Counters
    {
        uint32_t mNowServing = 0;
        uint32_t mNextTicket = 0;
    };

    TicketMutex() = default;
    TicketMutex(const TicketMutex&) = delete;
    TicketMutex& operator=(const TicketMutex&) = delete;

    void lock();
    // Succeeds only when nobody holds the lock and nobody waits for it; never waits.
    bool try_lock();
    // Only the holder may unlock; unlocking a free mutex is a fatal assertion.
    void unlock();

    // Both counters, read together: mNextTicket - mNowServing is the number of threads that
    // hold or wait for the lock.
    Counters GetCounters() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    uint32_t mNowServing = 0;
    uint32_t mNextTicket = 0;
};

}  // namespace Zelkor
