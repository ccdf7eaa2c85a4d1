/*
 * Implements sleeps that a stop request can end. Clocks and stretches share one State through
 * shared_ptr; a sleep throws only when a stop was requested and a stretch is open, both read under
 * its mutex.
 */
#include "kez_device/KezWaitStop.h"

namespace Zelkor {

KezWaitStopped::KezWaitStopped() : DeviceError("Stopped waiting: the device is being closed") {}
KezWaitStopped::~KezWaitStopped() = default;

KezWaitStop::KezWaitStop() : mState(std::make_shared<State>()) {}

// Locks the mutex itself, so it must not be called with it held.
void KezWaitStop::State::ThrowIfStopping()
{
    std::lock_guard lock(mutex);
    if (Stopping())
        throw KezWaitStopped();
}

ChipClock KezWaitStop::Clock(std::optional<ChipClock> base) const
{
    std::shared_ptr<State> state = mState;
    if (base)
    {
        ChipClock inner = std::move(*base);
        // The injected sleep is not interrupted; a stop arriving meanwhile throws once it returns.
        return ChipClock(inner.now, [state, sleep = inner.sleep](std::chrono::nanoseconds duration) {
            state->ThrowIfStopping();
            sleep(duration);
            state->ThrowIfStopping();
        });
    }
    return ChipClock([] { return std::chrono::steady_clock::now(); },
                     [state](std::chrono::nanoseconds duration) {
                         std::unique_lock lock(state->mutex);
                         // Outside a stretch the predicate stays false, so a notification does not
                         // shorten the sleep.
                         state->wake.wait_for(lock, duration, [&] { return state->Stopping(); });
                         if (state->Stopping())
                             throw KezWaitStopped();
                     });
}

KezWaitStop::Stretch::Stretch(std::shared_ptr<State> state) : mState(std::move(state))
{
    std::lock_guard lock(mState->mutex);
    ++mState->stretches;
}

KezWaitStop::Stretch::~Stretch()
{
    std::lock_guard lock(mState->mutex);
    --mState->stretches;
}

void KezWaitStop::RequestStop()
{
    {
        std::lock_guard lock(mState->mutex);
        // Set under the mutex so that a sleeper between its check and its wait cannot miss it.
        mState->stopRequested = true;
    }
    mState->wake.notify_all();
}

}  // namespace Zelkor
