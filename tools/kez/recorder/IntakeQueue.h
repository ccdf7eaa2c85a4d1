#pragma once
// What waits between a recording's intake and its store: the bytes of the messages the intake
// accepted and the processing thread has not stored yet, counted from when a message is queued
// until it is stored (a batch the processing thread has taken out of the queue still counts), held
// to a bound. The intake waits while the queue holds its bound or more (HasRoom): the instruments'
// publishing threads wait with it, the bulk stream's decoding with them, and the data waits in the
// read buffers and, once those are full, at the instrument, which drops what it cannot send as it
// does for any host that reads too slowly. A message is queued whole, so the queue holds at most
// its bound and one batch of each publishing thread.
//
//     IntakeQueue queue(64 << 20);
//     if (!queue.HasRoom()) ... wait, then queue.Waited(time) ...   // intake, under the session's lock
//     queue.Queued(bytes);                                          // intake, under the session's lock
//     if (queue.Stored(bytes)) ... wake the intake ...              // processing thread, any lock
//
// Threads: Queued, Waited and the figures of the notes under the owner's lock; Stored and HasRoom
// from any thread (the held count is atomic), so that the processing thread counts what it stored
// without the lock, item by item.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Zelkor {

class IntakeQueue
{
public:
    explicit IntakeQueue(uint64_t boundBytes);

    uint64_t Bound() const { return mBound; }
    // Whether the intake may queue more now.
    bool HasRoom() const { return mHeld.load(std::memory_order_acquire) < mBound; }
    // Bytes queued and not stored yet.
    uint64_t Held() const { return mHeld.load(std::memory_order_acquire); }

    void Queued(uint64_t bytes);
    // The processing thread stored (or dropped) a message of `bytes`. True when that made room
    // where there was none: an intake may be waiting for it.
    bool Stored(uint64_t bytes);
    // The intake waited `time` for room.
    void Waited(std::chrono::steady_clock::duration time);

    // For the notes: the most the queue held, and how long and how often the intake waited.
    uint64_t MostHeld() const { return mMostHeld; }
    double SecondsWaited() const { return std::chrono::duration<double>(mWaited).count(); }
    uint64_t Waits() const { return mWaits; }

private:
    const uint64_t mBound;
    std::atomic<uint64_t> mHeld{0};
    uint64_t mMostHeld = 0;
    std::chrono::steady_clock::duration mWaited{};
    uint64_t mWaits = 0;
};

}  // namespace Zelkor
