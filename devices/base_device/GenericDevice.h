#pragma once
// The root of every device object: one lifecycle state, one guarded place where it changes
// (UseState), and the operations through which the device manager drives a device.
//
// Transitions: from DSInitializing to anything; DSReady to DSReady or DSError; DSError is
// final (a second error is ignored with a warning, keeping the first message). DSReady to
// DSInitializing and DSError to anything but DSError are programming errors (fatal
// assertions). Each accepted change is logged on the "device" logger, a change to DSError
// emits "deviceStateError", and every registered callback then receives the new state on the
// calling thread, after the device lock is released.

#include "base_device/DeviceState.h"

#include "zelkor_base/CallbackProvider.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace Zelkor {

class GenericDevice
{
public:
    using StateFunction = std::function<std::optional<DeviceState>(DeviceState)>;

    GenericDevice();
    virtual ~GenericDevice();
    GenericDevice(const GenericDevice&) = delete;
    GenericDevice& operator=(const GenericDevice&) = delete;

    // Starts the device's own initialisation.
    virtual void Initialize() = 0;
    // Back to the default configuration (when a device handle is released).
    virtual void ResetToDefault() = 0;
    virtual bool IsSimulated() { return false; }
    // Called when the device manager removes the device from its table.
    virtual void OnDisconnected() {}
    virtual DeviceId GetDeviceId() = 0;

    // The function gets a copy of the state and returns the new one, or nothing for no change.
    // It runs under the device lock: it must not use this device's state operations (doing so
    // throws std::system_error). Its exceptions, and those of callbacks, reach the caller.
    void UseState(StateFunction function);
    DeviceState GetState() const;
    Graph::RegistrationHandle RegisterStateChangeCallback(std::function<void(DeviceState)> callback);

protected:
    void SetDeviceState(DeviceState state);
    // Calls every registered callback with the current state, as an accepted change does,
    // without a change and without its log line: for a device whose own records beside the
    // state changed (its health). On the calling thread, after the device lock is released.
    void BroadcastCurrentState();

private:
    // Locks the device lock, refusing a relock from the thread that holds it.
    std::unique_lock<std::mutex> Lock() const;

    Graph::CallbackProvider<void(DeviceState)> mStateChanged;
    mutable std::mutex mLock;
    mutable std::atomic<std::thread::id> mLockOwner{};
    DeviceState mState;
};

}  // namespace Zelkor
