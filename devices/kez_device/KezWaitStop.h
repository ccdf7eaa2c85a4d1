#pragma once
// Ends the board's waits early when the device is being closed. A bring-up whose JESD link
// never locks retries for some twenty seconds, and the device's destruction waits for the
// mailbox message in hand: without a way to stop those waits, closing such a device outlasts
// every time-out of its owner.
//
// The device's clock (Clock) is the one every driver waits on. Inside a stretch opened with
// AllowStop (the bring-up opens one), RequestStop wakes a sleep under way at once and makes
// that sleep and every later one throw KezWaitStopped, a DeviceError, so that the operation
// ends at its next wait through its usual error path (a retry loop stops between attempts).
// Outside such a stretch the waits are never cut short: a firmware update, which must not
// stop halfway through writing the flash, runs to its end.
//
//     KezWaitStop stop;
//     ChipClock clock = stop.Clock(injected);       // std::nullopt: the steady clock
//     { auto stretch = stop.AllowStop(); board.Initialize(...); }   // the mailbox thread
//     stop.RequestStop();                           // the destructor, any thread
//
// Thread-safe; the clocks share the stop's state, so they may outlive this object.

#include "kez_device/component/ChipTransport.h"

#include "base_device/DeviceErrors.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace Zelkor {

class KezWaitStopped : public DeviceError
{
public:
    KezWaitStopped();
    ~KezWaitStopped() override;
};

class KezWaitStop
{
    struct State;

public:
    KezWaitStop();

    // With `base` (an injected clock, e.g. virtual time) its own time and sleep, checked for
    // a stop before and after each sleep; without it the steady clock, whose sleeps wait on
    // this object and so end as soon as a stop is requested.
    ChipClock Clock(std::optional<ChipClock> base) const;

    // Stops are honoured while the returned stretch lives (stretches may nest).
    class Stretch
    {
    public:
        explicit Stretch(std::shared_ptr<State> state);
        ~Stretch();
        Stretch(const Stretch&) = delete;
        Stretch& operator=(const Stretch&) = delete;

    private:
        std::shared_ptr<State> mState;
    };
    [[nodiscard]] Stretch AllowStop() const { return Stretch(mState); }

    // Once for good: every stretch from now on stops at its next wait.
    void RequestStop();

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopRequested = false;  // under mutex
        int stretches = 0;           // under mutex
        bool Stopping() const { return stopRequested && stretches > 0; }
        void ThrowIfStopping();
    };
    std::shared_ptr<State> mState;
};

}  // namespace Zelkor
