/*
 * Counts the bytes between intake and store in one atomic total, which Queued raises and Stored
 * lowers, reporting when room returns.
 */
#include "kez/recorder/IntakeQueue.h"

#include "zelkor_base/Assert.h"

#include <algorithm>

namespace Zelkor {

IntakeQueue::IntakeQueue(uint64_t boundBytes) : mBound(std::max<uint64_t>(boundBytes, 1)) {}

void IntakeQueue::Queued(uint64_t bytes)
{
    const uint64_t held = mHeld.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
    mMostHeld = std::max(mMostHeld, held);
}

bool IntakeQueue::Stored(uint64_t bytes)
{
    const uint64_t before = mHeld.fetch_sub(bytes, std::memory_order_acq_rel);
    ZELKOR_ASSERT(before >= bytes);
    // Only the call that crosses the bound returns true: with a bound of 100, going from 120 to 90
    // does, 90 to 60 doesn't.
    return before >= mBound && before - bytes < mBound;
}

void IntakeQueue::Waited(std::chrono::steady_clock::duration time)
{
    mWaited += time;
    ++mWaits;
}

}  // namespace Zelkor
