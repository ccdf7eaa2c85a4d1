/*
 * Tests a mutex that hands out numbered tickets and serves waiting threads in ticket order. The
 * tests read its two counters, next ticket and now serving, to learn how many threads hold or wait
 * for it, which lets WaitForTickets arrange a known queue instead of relying on sleeps. On that
 * basis they check try_lock, the order of service, exclusion under load and the fatal error for an
 * unlock without a holder.
 */
#include "zelkor_base/TicketMutex.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

namespace {
// Waits until `count` threads hold or wait for the mutex (their tickets are taken).
void WaitForTickets(const TicketMutex& mutex, uint32_t count)
{
    // The difference of the counters covers the holder as well as those waiting, so a holder and
    // one waiter make 2. There is no timeout: the caller must already have started enough threads
    // to reach the count.
    while (true)
    {
        const auto counters = mutex.GetCounters();
        if (counters.mNextTicket - counters.mNowServing >= count)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
}  // namespace

TEST(TicketMutex, TryLockSucceedsOnlyWhenFree)
{
    TicketMutex mutex;
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_EQ(mutex.GetCounters().mNextTicket, 1u);

    bool otherGotIt = true;
    // The attempt is made from a second thread while this one holds the lock. Joining at once
    // makes the plain bool readable here without a race.
    std::thread([&] { otherGotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
    EXPECT_EQ(mutex.GetCounters().mNextTicket, 1u) << "a failed try_lock must not take a ticket";

    mutex.unlock();
    std::thread([&] {
        otherGotIt = mutex.try_lock();
        if (otherGotIt)
            mutex.unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
    // Two successful locks have been released by now, one from each thread, and the failed attempt
    // left no trace in the count.
    EXPECT_EQ(mutex.GetCounters().mNowServing, 2u);
}

TEST(TicketMutex, TryLockFailsWhileAnotherThreadWaits)
{
    TicketMutex mutex;
    std::unique_lock holder(mutex);
    std::atomic<bool> waiterHolds{false};
    std::thread waiter([&] {
        std::lock_guard lock(mutex);
        waiterHolds.store(true);
    });
    // Without this wait the try_lock below could run before the waiter has queued, and the test
    // would not cover its case.
    WaitForTickets(mutex, 2);
    bool got = true;
    std::thread([&] { got = mutex.try_lock(); }).join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(waiterHolds.load());
    // The waiter can finish only after this release, so joining it earlier would hang.
    holder.unlock();
    waiter.join();
    EXPECT_TRUE(waiterHolds.load());
}

TEST(TicketMutex, WaitersAreServedInTheOrderTheyAsked)
{
    // While the main thread holds the lock, each thread is started only after the previous
    // one has taken its ticket, so the order of asking is known.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 0, 1}, {4, 3, 2, 1, 0}, {1, 3, 0, 5, 2, 4}};
    for (const auto& order : orders)
    {
        TicketMutex mutex;
        std::mutex servedMutex;
        std::vector<int> served;
        std::vector<std::thread> threads;
        mutex.lock();
        // Starts at 1 for the ticket the main thread holds, so the wait after the first started
        // thread is for 2.
        uint32_t tickets = 1;
        for (int id : order)
        {
            threads.emplace_back([&, id] {
                std::lock_guard lock(mutex);
                // The record has a lock of its own, so the vector stays intact even if the mutex
                // under test should fail to exclude.
                std::lock_guard record(servedMutex);
                served.push_back(id);
            });
            WaitForTickets(mutex, ++tickets);
        }
        mutex.unlock();
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(served, order);
        const auto counters = mutex.GetCounters();
        EXPECT_EQ(counters.mNowServing, counters.mNextTicket);
    }
}

TEST(TicketMutex, ExcludesUnderContention)
{
    TicketMutex mutex;
    int64_t counter = 0;  // guarded by mutex only: TSan reports a missing exclusion
    std::vector<std::jthread> threads;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
            {
                // Every seventh round tries without waiting and falls through to the blocking lock
                // when that fails, so each round adds exactly one to the counter either way.
                if (i % 7 == 0 && mutex.try_lock())
                {
                    ++counter;
                    mutex.unlock();
                    continue;
                }
                std::lock_guard lock(mutex);
                ++counter;
            }
        });
    // Destroying a jthread joins it, so the plain reads below happen after the last increment.
    threads.clear();
    // Eight threads with 2000 rounds each must give 16000; a lost update would make it smaller.
    EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
    const auto counters = mutex.GetCounters();
    EXPECT_EQ(counters.mNowServing, counters.mNextTicket);
}

TEST(TicketMutexDeathTest, UnlockingAFreeMutexIsFatal)
{
    // The mutex is created inside the child process and never locked, so the unlock meets no
    // holder.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            TicketMutex mutex;
            mutex.unlock();
        },
        "TicketMutex unlocked while nobody holds it");
}

}  // namespace Zelkor::Testing
