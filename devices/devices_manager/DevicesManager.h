#pragma once
// The hot-plug layer of the device classes. A connection thread scans the USB bus every
// 100 ms with its own enumerator, turns each new USB device into a device object through the
// connection handlers (ConnectionHandlers.h), waits for devices that were told to
// re-enumerate (a "ReconnectTimeout" task on the general executor reports ReconnectTimedOut
// when one does not come back in time), and keeps the table of connected and simulated
// devices under DeviceInstanceId numbers counted up from 1000. Callers take exclusive handles
// to devices; releasing a handle puts the device back to its defaults.
//
//     auto manager = std::make_shared<DevicesManager>(injector, true);   // always shared
//     auto handle = manager->RegisterDeviceConnectedCallback(...);
//     manager->Start();
//
// Threads: the connection thread (scans, adds and removes USB devices, initialises them and
// calls most callbacks); one executor thread (reconnect timeouts); any caller (the rest).
// Locks: the device lock guards the table and the acquired set; the pending lock guards the
// pending reconnects; the two are never held together. The pending lock is taken before the
// executor's and its tasks' own locks, never after. Device-removed callbacks of USB removals
// run with the device lock held and must not call back into the manager.
//
// Lifetime: no thread of the manager's own ever holds it. Its reconnect tasks run on a bare
// pointer, which the destructor makes safe: once it has begun no new task is made, and after
// the connection thread is joined it cancels each task and waits for one in progress. So the
// last owner always destroys the manager on the owner's thread (never on the executor, whose
// thread would then join itself). Callbacks must not release the last owner.
//
// An error that escapes the connection thread (a missing task executor provider, an unusable
// device filter) takes the fatal path: by default it is logged at critical level and the
// program ends with exit code 1.

#include "devices_manager/BaseUsbManager.h"
#include "devices_manager/ConnectionHandlers.h"

#include "pelto_interface/DeviceSettings.h"

#include "base_device/DeviceErrors.h"

#include "base_device/GenericDevice.h"
#include "task_executor/TaskHandle.h"
#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/DependencyInjector.h"
#include "zelkor_base/Enum.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor {

struct DeviceInstanceId
{
    uint64_t value = 0;
    auto operator<=>(const DeviceInstanceId&) const = default;
};

ZELKOR_ENUM(ConnectionError, OtherDeviceError = 0, UsbPermissions = 1, UnsupportedRevision = 2, ReconnectTimedOut = 4)

// UsbPermissions for UsbPermissionsError, UnsupportedRevision for DeviceRevisionUnsupportedError,
// else OtherDeviceError.
ConnectionError ToConnectionError(const DeviceError& error);

class DevicesManager;

// An exclusive hold on one device; move-only. Releasing it (destruction or Reset) calls the
// device's ResetToDefault and gives the id back to the manager, if that still exists.
class DeviceHandle
{
public:
    DeviceHandle() = default;
    DeviceHandle(std::weak_ptr<DevicesManager> manager, std::shared_ptr<GenericDevice> device, DeviceInstanceId id);
    ~DeviceHandle();
    DeviceHandle(DeviceHandle&& other) noexcept;
    DeviceHandle& operator=(DeviceHandle&& other) noexcept;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    void Reset();
    const std::shared_ptr<GenericDevice>& Device() const { return mDevice; }
    DeviceInstanceId Id() const { return mId; }

private:
    std::weak_ptr<DevicesManager> mManager;
    std::shared_ptr<GenericDevice> mDevice;
    DeviceInstanceId mId;
};

struct DeviceSettingsAndGeneration
{
    DeviceSettings settings;
    uint32_t generation = 0;
};

class DevicesManager : public std::enable_shared_from_this<DevicesManager>
{
public:
    using FatalHandler = std::function<void(const std::string& message)>;
    static constexpr std::chrono::milliseconds kDefaultReconnectDelay{10000};
    static constexpr std::chrono::milliseconds kPollPeriod{100};

    // `enumerator` empty: a LinuxUsbManager on the process's bus, created only when USB is
    // enabled (throws what its construction throws). `onFatal` empty: log critically and exit
    // with code 1; a handler that returns leaves the connection thread ended.
    DevicesManager(DependencyInjector injector, bool usbEnabled,
                   std::chrono::milliseconds reconnectDelay = kDefaultReconnectDelay,
                   std::unique_ptr<BaseUsbManager> enumerator = {}, FatalHandler onFatal = {});
    // Stops and joins the connection thread, waiting for the pass in progress (it must not be
    // that thread, nor run inside a reconnect callback); a connection that ends meanwhile gets
    // no reconnect timeout. Then cancels every reconnect timeout and waits for one in progress,
    // and releases the enumerator and the devices.
    ~DevicesManager();
    DevicesManager(const DevicesManager&) = delete;
    DevicesManager& operator=(const DevicesManager&) = delete;

    // Starts the connection thread; once per manager.
    void Start();

    std::map<DeviceInstanceId, std::shared_ptr<GenericDevice>> GetDevices() const;
    // Empty (with a warning) for an unknown id; std::runtime_error "device is already acquired"
    // for an id handed out and not yet released.
    std::optional<DeviceHandle> AcquireDeviceById(DeviceInstanceId id);
    // A simulated device of the id's type, initialised and entered; a DeviceId already in the
    // table is a programming error.
    DeviceInstanceId AddFakeDevice(DeviceId id);
    // Stops and removes the simulated device; an id not in the table is a programming error.
    void RemoveFakeDataDevice(DeviceId id);
    // Empty for an unknown id; std::runtime_error for a device that is no legacy model.
    std::optional<DeviceSettingsAndGeneration> GetDeviceSettings(DeviceInstanceId id);
    // Kept for PeltoQor16 devices connected later.
    void SetUpperChannelsOption(bool on);
    void SetConnectedLed(const std::shared_ptr<GenericDevice>& device);

    Graph::RegistrationHandle RegisterScanDoneCallback(std::function<void()> callback);
    Graph::RegistrationHandle RegisterDeviceConnectedCallback(
        std::function<void(DeviceInstanceId, std::shared_ptr<GenericDevice>)> callback);
    Graph::RegistrationHandle RegisterDeviceRemovedCallback(std::function<void(DeviceInstanceId)> callback);
    Graph::RegistrationHandle RegisterConnectionErrorCallback(std::function<void(ConnectionError)> callback);

    // Called by DeviceHandle; std::runtime_error "device_instance_id not found in mAcquiredDevices".
    void ReleaseDeviceHandle(DeviceInstanceId id);

protected:
    void AddNewDevice(const std::shared_ptr<UsbDevice>& usb, DeviceType type);

private:
    struct Entry
    {
        DeviceId id;
        std::shared_ptr<UsbDevice> usb;
        std::shared_ptr<GenericDevice> device;
    };
    struct PendingReconnect
    {
        DeviceType type;
        Tasks::TaskHandle task;
    };

    void CheckForConnectionThread();
    void Scan();
    void ReportScanDoneIfIdle();
    // The caller holds mDeviceLock.
    void RemoveDeviceLocked(DeviceInstanceId id);
    void OnReconnectTimeout(DeviceType type);
    void ExpectReconnect(DeviceType type);
    void CancelPendingReconnect(DeviceType type);

    Graph::CallbackProvider<void()> mScanDone;
    Graph::CallbackProvider<void(DeviceInstanceId, std::shared_ptr<GenericDevice>)> mDeviceConnected;
    Graph::CallbackProvider<void(DeviceInstanceId)> mDeviceRemoved;
    Graph::CallbackProvider<void(ConnectionError)> mConnectionError;
    const bool mUsbEnabled;
    bool mScanDone_ = false;  // connection thread only
    std::map<DeviceInstanceId, Entry> mDevices;
    std::set<DeviceInstanceId> mAcquiredDevices;
    mutable std::mutex mDeviceLock;
    std::atomic<bool> mStop{false};
    std::thread mConnectionThread;
    std::mutex mPendingLock;
    std::vector<PendingReconnect> mPendingReconnects;  // devices awaited back
    // Every reconnect task that may still run, awaited or not (a timed-out entry leaves
    // mPendingReconnects while its run goes on): the destructor cancels them all.
    std::vector<Tasks::TaskHandle> mReconnectTasks;
    std::atomic<bool> mUpperChannelsOption{false};
    uint64_t mNextInstanceId = 1000;  // under mDeviceLock
    const std::chrono::milliseconds mReconnectDelay;
    FatalHandler mOnFatal;
    DependencyInjector mInjector;
    std::unique_ptr<BaseUsbManager> mEnumerator;
};

// The injectable service that creates the manager on first use, from a copy of the injector
// without itself, so that the manager and its devices never reach the provider.
class DevicesManagerProvider : public DependencyInjectionBase
{
public:
    DevicesManagerProvider(const DependencyInjector& injector, bool usbEnabled);
    ~DevicesManagerProvider() override;

    std::shared_ptr<DevicesManager> GetDevicesManager();
    void Reset();

private:
    DependencyInjector mInjector;
    std::shared_ptr<DevicesManager> mManager;
    bool mUsbEnabled;
};

}  // namespace Zelkor

template <>
struct fmt::formatter<Zelkor::DeviceInstanceId> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::DeviceInstanceId& id, FormatContext& ctx) const
    {
        return fmt::format_to(ctx.out(), "DeviceInstanceId({})", id.value);
    }
};
