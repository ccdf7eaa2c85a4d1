/*
 * Keeps a device's state behind one mutex and tells callbacks of accepted changes. SetDeviceState
 * goes through UseState, which checks the transition and stores the result under the lock, then
 * invokes the callbacks once it is released. The holder's thread id, kept beside the mutex, turns
 * a relock by the same thread into an exception.
 */
#include "base_device/GenericDevice.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <system_error>

namespace Zelkor {

namespace {

// Clears the recorded owner when the device lock is given up.
struct OwnerReset
{
    std::atomic<std::thread::id>& owner;
    ~OwnerReset() { owner = std::thread::id(); }
};

}  // namespace

GenericDevice::GenericDevice() : mState(DSInitializing{0, std::nullopt}) {}

GenericDevice::~GenericDevice() = default;

std::unique_lock<std::mutex> GenericDevice::Lock() const
{
    // Readable without the mutex: only this thread ever stores its own id, so a match means it
    // holds the lock.
    if (mLockOwner.load() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    std::unique_lock lock(mLock);
    mLockOwner = std::this_thread::get_id();
    return lock;
}

DeviceState GenericDevice::GetState() const
{
    auto lock = Lock();
    // Declared after the lock, so destroyed before it: the owner is cleared while the mutex is
    // still held and cannot wipe the next holder's id.
    OwnerReset reset{mLockOwner};
    return mState;
}

Graph::RegistrationHandle GenericDevice::RegisterStateChangeCallback(std::function<void(DeviceState)> callback)
{
    return mStateChanged.RegisterCallback(std::move(callback));
}

void GenericDevice::SetDeviceState(DeviceState state)
{
    UseState([state = std::move(state)](const DeviceState&) { return std::optional<DeviceState>(state); });
}

void GenericDevice::BroadcastCurrentState() { mStateChanged.Invoke(GetState()); }

void GenericDevice::UseState(StateFunction function)
{
    std::optional<DeviceState> copy;
    {
        auto lock = Lock();
        OwnerReset reset{mLockOwner};
        std::optional<DeviceState> next = function(mState);
        if (!next)
            return;
        const bool fromReady = std::holds_alternative<DSReady>(mState);
        const bool fromError = std::holds_alternative<DSError>(mState);
        const bool toInitializing = std::holds_alternative<DSInitializing>(*next);
        const bool toError = std::holds_alternative<DSError>(*next);
        if (fromReady && toInitializing)
            ZELKOR_ASSERT(false, "Cannot move from Ready state to Initializing state");
        if (fromError && toError)
        {
            ZLOG_WARN(Loggers::device, "Device tried to move from one error state to another - ignoring");
            return;
        }
        if (fromError)
            ZELKOR_ASSERT(false, "Cannot move from Error state to non-Error state state");

        // Runs under the device lock, so an override of GetDeviceId must not call GetState or
        // UseState.
        const DeviceId id = GetDeviceId();
        ZLOG_INFO(Loggers::device, "Updating device state ({}/0x{:X}) from {} to {}", id.type, id.id, mState, *next);
        if (toError)
            Analytics::EmitEvent("deviceStateError",
                                 {{"deviceType", std::string(EnumToName(id.type))},
                                  {"deviceId", id.id},
                                  {"errorMessage", std::get<DSError>(*next).message}},
                                 Analytics::EmitOptions{false});
        // Moved only after the log line and the event have read *next.
        mState = std::move(*next);
        copy = mState;
    }
    // Invoked from the copy, since another thread may change mState once the lock is gone.
    mStateChanged.Invoke(*copy);
}

}  // namespace Zelkor
