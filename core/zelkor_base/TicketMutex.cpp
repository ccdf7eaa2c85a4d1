#include "zelkor_base/TicketMutex.h"

#include "zelkor_base/Assert.h"

namespace Zelkor {

void TicketMutex::lock()
{
    std::unique_lock guard(mMutex);
    const uint32_t myTicket = mNextTicket++;
    mCondition.wait(guard, [&] { return mNowServing == myTicket; });
}

bool TicketMutex::try_lock()
{
    std::lock_guard guard(mMutex);
    if (mNextTicket != mNowServing)
        return false;
    ++mNextTicket;
    return true;
}

void TicketMutex::unlock()
{
    std::lock_guard guard(mMutex);
    ZELKOR_ASSERT(mNowServing != mNextTicket, "TicketMutex unlocked while nobody holds it");
    ++mNowServing;
    // Notified with mMutex held: the thread served next may destroy this mutex as soon as it
    // can see the new counter, and must not find a notify still to come.
    mCondition.notify_all();
}

TicketMutex::Counters TicketMutex::GetCounters() const
{
    std::lock_guard guard(mMutex);
    return {mNowServing, mNextTicket};
}

}  // namespace Zelkor
