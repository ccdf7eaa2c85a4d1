/*
 * Plays a controller's boot loader on the emulated bus. Attach plugs in the boot device and routes
 * its control requests to OnControl, which records each one, passes firmware loads to TakeLocked
 * and, once that reports a start, has VerifyLocked judge the program. A good program makes the
 * device re-enumerate as the running one; a bad one leaves a rejection text. mMutex guards the
 * state, the request log and both device pointers.
 */
#include "firmware/emulated/EmulatedBootLoader.h"

#include "firmware/ControllerFamily.h"

#include "zelkor_base/Logging.h"

#include <algorithm>

namespace Zelkor {

EmulatedBootLoader::EmulatedBootLoader(std::shared_ptr<EmulatedUsbBus> bus, EmulatedBootLoaderConfig config)
    : mBus(std::move(bus)), mConfig(std::move(config))
{
    // Whatever the configuration lists, the boot device has no endpoints of its own and is reached
    // by control transfers only.
    mConfig.bootDevice.endpoints.clear();
}

EmulatedBootLoader::~EmulatedBootLoader() = default;

void EmulatedBootLoader::Attach()
{
    auto device = mBus->Plug(mConfig.bootDevice);
    // The handler holds the loader weakly, so the plugged device does not keep it alive; once it
    // is gone, requests stall. The loader must already be owned by a shared_ptr when this runs.
    std::weak_ptr<EmulatedBootLoader> self = weak_from_this();
    device->SetControlHandler([self](const UsbSetup& setup, uint8_t* data, uint32_t& transferred) {
        if (auto loader = self.lock())
            return loader->OnControl(setup, data, transferred);
        return UsbStatus::Pipe;
    });
    std::lock_guard lock(mMutex);
    mBootDevice = std::move(device);
}

UsbStatus EmulatedBootLoader::OnControl(const UsbSetup& setup, uint8_t* data, uint32_t& transferred)
{
    transferred = 0;
    std::unique_lock lock(mMutex);
    // The request starts out as stalled with nothing accepted, so the early exit below can log it
    // unchanged. Null data gives an empty copy.
    EmulatedBootLoaderRequest request{setup, std::vector<uint8_t>(data, data + (data ? setup.length : 0)), 0, true};
    const bool isLoad = setup.requestType == 0x40 && setup.request == BootLoaderProtocol::kFirmwareLoadRequest;
    if (mState != EmulatedBootLoaderState::WaitingForProgram || !isLoad)
    {
        mRequests.push_back(std::move(request));
        return UsbStatus::Pipe;
    }
    uint32_t accepted = static_cast<uint32_t>(request.data.size());
    // The log size is the zero-based index of the current request, stalled ones included. With
    // shortRequest 2 and shortBytes 512, the third request takes at most 512 bytes.
    if (mConfig.shortRequest == mRequests.size())
        accepted = std::min(accepted, mConfig.shortBytes);
    const Outcome outcome = TakeLocked(setup, std::span<const uint8_t>(request.data).first(accepted));
    request.stalled = outcome.status != UsbStatus::Success;
    request.accepted = request.stalled ? 0 : accepted;
    // TakeLocked was given a view into this data, so the request may be moved only after it
    // returns.
    mRequests.push_back(std::move(request));
    if (outcome.status != UsbStatus::Success)
        return outcome.status;
    transferred = accepted;
    if (!outcome.start)
        return UsbStatus::Success;

    // The transfer itself still succeeds when the program is refused; the host can tell only
    // because the device does not re-enumerate.
    if (std::string failure = VerifyLocked(); !failure.empty())
    {
        ZLOG_WARN(Loggers::usb, "Emulated boot loader refused the program: {}", failure);
        mState = EmulatedBootLoaderState::Rejected;
        mRejection = std::move(failure);
        return UsbStatus::Success;
    }
    mState = EmulatedBootLoaderState::Running;
    // What is needed later is copied under the lock, which is then released so that onRunning can
    // call the getters, which lock mMutex themselves.
    const std::shared_ptr<EmulatedUsbDevice> boot = mBootDevice;
    const EmulatedDeviceConfig running = mConfig.runningDevice;
    const auto onRunning = mConfig.onRunning;
    lock.unlock();

    // The controller drops off the bus and comes back running its program.
    auto device = mBus->ReEnumerate(boot, running);
    {
        // The pointer is stored before onRunning is called, so RunningDevice() already works
        // there. Until then State() can report Running while this pointer is not yet set.
        std::lock_guard relock(mMutex);
        mRunningDevice = device;
    }
    if (onRunning)
        onRunning(device);
    return UsbStatus::Success;
}

std::shared_ptr<EmulatedUsbDevice> EmulatedBootLoader::BootDevice() const
{
    std::lock_guard lock(mMutex);
    return mBootDevice;
}

std::shared_ptr<EmulatedUsbDevice> EmulatedBootLoader::RunningDevice() const
{
    std::lock_guard lock(mMutex);
    return mRunningDevice;
}

EmulatedBootLoaderState EmulatedBootLoader::State() const
{
    std::lock_guard lock(mMutex);
    return mState;
}

std::string EmulatedBootLoader::Rejection() const
{
    std::lock_guard lock(mMutex);
    return mRejection;
}

std::vector<EmulatedBootLoaderRequest> EmulatedBootLoader::Requests() const
{
    std::lock_guard lock(mMutex);
    return mRequests;
}

}  // namespace Zelkor
