/*
 * Turns the changes found by each USB scan into a list of live devices and lends them out to one
 * holder at a time. A connection thread scans, brings each new device up, lists it and tells the
 * callbacks; a device whose controller had to be loaded first is awaited by a timeout task until
 * it returns. mDeviceLock guards the list and the acquired ids, mPendingLock the awaited
 * reconnects and their tasks. Connected callbacks run with the device lock free, but removals that
 * go through RemoveDeviceLocked run their callbacks with it held.
 */
#include "devices_manager/DevicesManager.h"

#include "devices_manager/LinuxUsbManager.h"
#include "devices_manager/UsbDeviceIds.h"
#include "devices_manager/UsbManagerWorker.h"

#include "pelto_interface/LogicAnalyzerDevice.h"
#include "pelto_interface/pelto16/Pelto16Device.h"
#include "pelto_interface/qorvan/PeltoQorvanDevice.h"

#include "base_device/DeviceErrors.h"
#include "base_device/DeviceModels.h"
#include "task_executor/TaskExecutorProvider.h"
#include "task_executor/TaskHandleInternals.h"
#include "usb_device/UsbErrors.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <stdexcept>

namespace Zelkor {

// Looks at the dynamic type, so a caller can catch the base class and still report the specific
// cause.
ConnectionError ToConnectionError(const DeviceError& error)
{
    if (dynamic_cast<const UsbPermissionsError*>(&error))
        return ConnectionError::UsbPermissions;
    if (dynamic_cast<const DeviceRevisionUnsupportedError*>(&error))
        return ConnectionError::UnsupportedRevision;
    return ConnectionError::OtherDeviceError;
}

// --- DeviceHandle ------------------------------------------------------------------------

DeviceHandle::DeviceHandle(std::weak_ptr<DevicesManager> manager, std::shared_ptr<GenericDevice> device,
                           DeviceInstanceId id)
    : mManager(std::move(manager)), mDevice(std::move(device)), mId(id)
{
}

DeviceHandle::~DeviceHandle() { Reset(); }

// Moving empties the source's mDevice, so the source's own Reset returns at once and the id is not
// released twice.
DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept
    : mManager(std::move(other.mManager)), mDevice(std::move(other.mDevice)), mId(other.mId)
{
}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept
{
    // Without this test a self-assignment would reset the device and give it up.
    if (this != &other)
    {
        Reset();
        mManager = std::move(other.mManager);
        mDevice = std::move(other.mDevice);
        mId = other.mId;
    }
    return *this;
}

// Gives the device back. A second call, or one on a moved-from handle, does nothing because
// mDevice is then empty.
void DeviceHandle::Reset()
{
    if (!mDevice)
        return;
    // Done while the id still counts as acquired, so no other holder can get the device before it
    // is back at its defaults.
    mDevice->ResetToDefault();
    mDevice.reset();
    // A handle may outlive its manager; then there is no list of acquired ids left to update.
    if (const auto manager = mManager.lock())
        manager->ReleaseDeviceHandle(mId);
    mManager.reset();
}

// --- DevicesManager ----------------------------------------------------------------------

DevicesManager::DevicesManager(DependencyInjector injector, bool usbEnabled, std::chrono::milliseconds reconnectDelay,
                               std::unique_ptr<BaseUsbManager> enumerator, FatalHandler onFatal)
    : mUsbEnabled(usbEnabled), mReconnectDelay(reconnectDelay),
      mOnFatal(onFatal ? std::move(onFatal) : FatalHandler(&UsbManagerWorker::ExitOnFatalError)),
      mInjector(std::move(injector)), mEnumerator(std::move(enumerator))
{
    // With USB off and no enumerator passed in, mEnumerator stays null. The connection thread then
    // returns before its first scan, and the destructor tests the pointer.
    if (!mEnumerator && mUsbEnabled)
        mEnumerator = std::make_unique<LinuxUsbManager>();
}

DevicesManager::~DevicesManager()
{
    // Stop first, then cancel: a connection still being handled may end by expecting its device
    // back. Set under the pending lock, the flag makes ExpectReconnect refuse from here on, and
    // once the connection thread is joined nothing else creates reconnect tasks, so the cancel
    // below reaches every one that exists.
    {
        std::lock_guard lock(mPendingLock);
        mStop = true;
    }
    // A question waiting for the user is answered no by this; otherwise the join below could wait
    // as long as the user does.
    if (mEnumerator)
        mEnumerator->RequestStop();
    // False when Start was never called.
    if (mConnectionThread.joinable())
    {
        ZELKOR_ASSERT(mConnectionThread.get_id() != std::this_thread::get_id(),
                      "the connection thread cannot destroy its manager");
        mConnectionThread.join();
    }
    // Cancelled outside the lock: a run in progress takes it, and Cancel waits for that run.
    std::vector<Tasks::TaskHandle> tasks;
    {
        std::lock_guard lock(mPendingLock);
        tasks.swap(mReconnectTasks);
    }
    for (const auto& task : tasks)
        task.Cancel();
    // Last, because the connection thread uses the enumerator until it is joined.
    mEnumerator.reset();
}

void DevicesManager::Start()
{
    // Held across the check and the assignment, so two simultaneous calls cannot both find the
    // thread missing.
    std::lock_guard lock(mDeviceLock);
    ZELKOR_ASSERT(!mConnectionThread.joinable(), "the device manager is started once");
    mConnectionThread = std::thread([this] { CheckForConnectionThread(); });
}

void DevicesManager::CheckForConnectionThread()
{
    ZLOG_DEBUG(Loggers::usb, "CheckForConnectionThread thread ID: {}", Utilities::GetThisThreadId());
    try
    {
        // No scan will ever come, so scan-done is reported straight away, and the thread ends.
        if (!mUsbEnabled)
        {
            mScanDone_ = true;
            mScanDone.Invoke();
            return;
        }
        while (!mStop)
        {
            Scan();
            // The stop flag is looked at once per round, so the destructor may wait for the scan
            // in progress and this pause.
            if (!mEnumerator->ShouldPollAgainImmediately())
                std::this_thread::sleep_for(kPollPeriod);
        }
    }
    catch (const std::exception& e)
    {
        // An exception leaving a thread function would terminate the process, so it goes to the
        // fatal handler. Scanning does not resume, even if that handler returns.
        mOnFatal(fmt::format("Error in the device manager's connection thread: {}", e.what()));
    }
    catch (...)
    {
        mOnFatal("Error in the device manager's connection thread: unknown exception");
    }
}

void DevicesManager::Scan()
{
    const UsbUpdateResult update = mEnumerator->Update();
    // Removals come before additions: when a replugged device shows up in both lists, its old
    // entry is gone before the new object is added. A USB object that was never listed, such as
    // one that was only loaded with its program, matches nothing here.
    for (const auto& usb : update.removed)
    {
        ZLOG_INFO(Loggers::usb, "USB device removed ({})", usb->GetDeviceType());
        std::lock_guard lock(mDeviceLock);
        for (const auto& [id, entry] : mDevices)
            if (entry.usb == usb)
            {
                RemoveDeviceLocked(id);
                // The removal has erased the entry the loop stands on, so the loop must not
                // advance.
                break;
            }
    }
    for (const auto& usb : update.added)
    {
        if (mStop)
            break;
        try
        {
            AddNewDevice(usb, usb->GetDeviceType());
        }
        catch (const DeviceError& e)
        {
            // One device's failure must not keep the others in this update from being added.
            // Exceptions of other kinds pass through and end the connection thread.
            ZLOG_ERROR(Loggers::device, "device error or disconnection during device-specific construction: {}",
                       e.what());
        }
    }
    ReportScanDoneIfIdle();
}

void DevicesManager::ReportScanDoneIfIdle()
{
    // mScanDone_ is the once-only flag and mScanDone the callbacks it guards.
    if (mScanDone_)
        return;
    bool idle = false;
    {
        std::lock_guard lock(mPendingLock);
        // Scan-done waits for devices that are being loaded. If the first scan sends one its
        // program, one reconnect is pending and nothing is reported; once it has come back or
        // timed out, the list is empty and the next check reports.
        idle = mPendingReconnects.empty();
    }
    if (!idle)
        return;
    mScanDone_ = true;
    mScanDone.Invoke();
}

void DevicesManager::ExpectReconnect(DeviceType type)
{
    // Lock order: the pending lock, then the executor's and the task's own locks (creating,
    // enabling, disabling a task); never the reverse, as a task's run holds none of them.
    std::lock_guard lock(mPendingLock);
    // The manager is going away and nobody awaits the device: a task made now could outlive it.
    if (mStop)
        return;
    // The delay is handed over in microseconds: 2000 ms becomes 2000000.
    auto executor = mInjector.GetInterface<Graph::TaskExecutorProvider>()->GetTaskExecutor();
    // A bare pointer, not a strong one: a task that owned the manager could destroy it on the
    // executor's thread. The destructor cancels the task and waits for its run instead.
    Tasks::TaskHandle task =
        executor->CreateTask([this, type](Tasks::TaskHandle&) { OnReconnectTimeout(type); }, "ReconnectTimeout", 0,
                             std::chrono::duration_cast<std::chrono::microseconds>(mReconnectDelay).count());
    // Tasks whose one run is over (or that were cancelled) need no cancelling any more.
    std::erase_if(mReconnectTasks, [](const Tasks::TaskHandle& t) {
        const auto status = t.Internals()->GetStatus();
        return status == Tasks::Detail::TaskStatus::Disabled || status == Tasks::Detail::TaskStatus::Cancelled;
    });
    mReconnectTasks.push_back(task);
    // Enabled before the pending entry exists, which is harmless: a run that starts at once blocks
    // in OnReconnectTimeout on the lock held here until the entry is stored.
    task.EnableTask();
    // The task sits in two lists: this one matches a returning device by type, while
    // mReconnectTasks lets the destructor cancel it even after this entry is gone.
    mPendingReconnects.push_back({type, std::move(task)});
}

void DevicesManager::CancelPendingReconnect(DeviceType type)
{
    std::lock_guard lock(mPendingLock);
    // Just the type can be matched, as the device returns as a new USB object. With two of one
    // type awaited, the one that has waited longest is taken.
    const auto it = std::find_if(mPendingReconnects.begin(), mPendingReconnects.end(),
                                 [type](const PendingReconnect& p) { return p.type == type; });
    if (it == mPendingReconnects.end())
        return;
    it->task.DisableTask();
    mPendingReconnects.erase(it);
}

void DevicesManager::OnReconnectTimeout(DeviceType type)
{
    {
        std::lock_guard lock(mPendingLock);
        const auto it = std::find_if(mPendingReconnects.begin(), mPendingReconnects.end(),
                                     [type](const PendingReconnect& p) { return p.type == type; });
        // The entry is gone if the device came back while this run was waiting for the lock.
        if (it == mPendingReconnects.end())
            return;
        mPendingReconnects.erase(it);
    }
    ZLOG_INFO(Loggers::usb, "Device reconnect timed out");
    // Called from the task, not from the connection thread, and with the pending lock released, so
    // a callback may take its time without blocking ExpectReconnect.
    mConnectionError.Invoke(ConnectionError::ReconnectTimedOut);
}

void DevicesManager::AddNewDevice(const std::shared_ptr<UsbDevice>& usb, DeviceType type)
{
    const auto start = std::chrono::steady_clock::now();
    // The row's family, as the connection handler's choice of bring-up reads it.
    const bool legacy = FamilyOf(type) == DeviceFamily::LegacyLogicAnalyzer;
    std::shared_ptr<GenericDevice> device;
    DeviceId deviceId;
    try
    {
        // The enumerator hands devices out unopened, so opening is the first step here, and a
        // failure to open is reported like any other connection error.
        usb->Init();
        ConnectionResult result = HandleUsbDeviceConnection(mInjector, usb, mUpperChannelsOption);
        if (std::holds_alternative<DeviceReenumerationExpected>(result))
        {
            // The device is not listed yet; it gets an instance id when it returns with its
            // program running.
            ExpectReconnect(type);
            return;
        }
        // Also called for devices that were never awaited, for which it finds nothing to cancel.
        CancelPendingReconnect(type);
        device = std::get<DeviceConnected>(result).device;
        deviceId = device->GetDeviceId();
    }
    catch (const DeviceError& e)
    {
        ZLOG_ERROR(Loggers::usb, "Error during device connection: {}", e.what());
        mConnectionError.Invoke(ToConnectionError(e));
        // Callbacks have been told; rethrowing lets Scan drop this device and go on to the next.
        throw;
    }

    DeviceInstanceId instance;
    {
        std::lock_guard lock(mDeviceLock);
        // A device id occurs at most once in the list, so a leftover entry gives way to the
        // newcomer. Both steps share one lock, so GetDevices cannot return the two side by side.
        for (const auto& [id, entry] : mDevices)
            if (entry.id == deviceId)
            {
                ZLOG_INFO(Loggers::usb,
                          "Device instance {} being forcibly removed. A new device with the same device id {:0x} has "
                          "connected",
                          id, deviceId.id);
                RemoveDeviceLocked(id);
                break;
            }
        // Instance ids count up and are not handed out again, so the id of a removed device finds
        // nothing instead of a later device.
        instance = DeviceInstanceId{mNextInstanceId++};
        mDevices.emplace(instance, Entry{deviceId, usb, device});
    }
    // Announced before Initialize, so callbacks receive the device while it is still initializing.
    // The device lock is free here, which lets a callback acquire the device at once.
    mDeviceConnected.Invoke(instance, device);

    if (legacy)
    {
        try
        {
            device->Initialize();
            // Thrown after a successful Initialize, so a working device can be made to take the
            // failure path below.
            if (Utilities::GetEnvironmentVar("ZELKOR_FAIL_DEVICE_INIT"))
                throw DeviceError("Forced device initialization failure (ZELKOR_FAIL_DEVICE_INIT)");
        }
        catch (const DeviceError& e)
        {
            ZLOG_ERROR(Loggers::usb, "Error during device initialization: {}", e.what());
            mConnectionError.Invoke(ToConnectionError(e));
            std::lock_guard lock(mDeviceLock);
            // Those who were told of the connection now also get the removal. If the entry has
            // disappeared meanwhile, this does nothing.
            RemoveDeviceLocked(instance);
            return;
        }
    }
    else
    {
        device->Initialize();
    }
    SetConnectedLed(device);
    // Covers opening, bring-up and initialization; a device that returned early above has no such
    // line.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ZLOG_INFO(Loggers::usb, "Total AddNewDevice took {}s", seconds);
}

// Marks a device whose bring-up is complete. Devices that are not logic analyzers, and models that
// are neither generation 2 nor Pelto16, are left as they are.
void DevicesManager::SetConnectedLed(const std::shared_ptr<GenericDevice>& device)
{
    auto* legacy = dynamic_cast<LogicAnalyzerDevice*>(device.get());
    if (!legacy)
        return;
    if (legacy->GetGeneration() == 2)
        legacy->SetLedColor(0, 15, 0);
    else if (auto* pelto16 = dynamic_cast<Pelto16Device*>(legacy))
        pelto16->SetLed(15);
}

// The caller must hold mDeviceLock. An id that is not listed is ignored.
void DevicesManager::RemoveDeviceLocked(DeviceInstanceId id)
{
    const auto it = mDevices.find(id);
    if (it == mDevices.end())
        return;
    // A reference of its own keeps the device alive past the erase, until the callbacks have run.
    // A holder's handle keeps it alive longer still, and its id stays acquired until that handle
    // is reset.
    const std::shared_ptr<GenericDevice> device = it->second.device;
    device->OnDisconnected();
    mDevices.erase(it);
    mDeviceRemoved.Invoke(id);
}

// Returns a copy, so the caller can walk it without the lock; a device in it may have been removed
// from the manager by then.
std::map<DeviceInstanceId, std::shared_ptr<GenericDevice>> DevicesManager::GetDevices() const
{
    std::lock_guard lock(mDeviceLock);
    std::map<DeviceInstanceId, std::shared_ptr<GenericDevice>> devices;
    for (const auto& [id, entry] : mDevices)
        devices.emplace(id, entry.device);
    return devices;
}

std::optional<DeviceHandle> DevicesManager::AcquireDeviceById(DeviceInstanceId id)
{
    ZLOG_INFO(Loggers::usb, "Acquiring device handle {}", id.value);
    std::weak_ptr<DevicesManager> self = weak_from_this();
    // The handle must be able to find the manager again to release the id, so a manager not owned
    // by a shared_ptr cannot lend devices.
    if (self.expired())
        throw std::bad_weak_ptr();
    std::lock_guard lock(mDeviceLock);
    const auto it = mDevices.find(id);
    if (it == mDevices.end())
    {
        ZLOG_WARN(Loggers::usb, "Device handle {} does not exist", id.value);
        return std::nullopt;
    }
    // A device that is gone gives an empty result, but asking for one that is already lent out is
    // a caller's error and throws.
    if (mAcquiredDevices.count(id))
        throw std::runtime_error("device is already acquired");
    mAcquiredDevices.insert(id);
    return DeviceHandle(std::move(self), it->second.device, id);
}

void DevicesManager::ReleaseDeviceHandle(DeviceInstanceId id)
{
    ZLOG_INFO(Loggers::usb, "Releasing device handle {}", id.value);
    std::lock_guard lock(mDeviceLock);
    // The acquired ids are kept apart from the device list, so releasing works for a device that
    // was unplugged while it was held.
    if (mAcquiredDevices.erase(id) == 0)
        throw std::runtime_error("device_instance_id not found in mAcquiredDevices");
}

DeviceInstanceId DevicesManager::AddFakeDevice(DeviceId id)
{
    const std::shared_ptr<GenericDevice> device = CreateSimulatedDevice(mInjector, id);
    // Initialized before it is listed and announced, the reverse of AddNewDevice, so a failure
    // here leaves no entry behind.
    device->Initialize();
    DeviceInstanceId instance;
    {
        std::lock_guard lock(mDeviceLock);
        // Unlike a real device, a simulated one does not push out an entry with the same id.
        for (const auto& [existing, entry] : mDevices)
            ZELKOR_ASSERT(!(entry.device->GetDeviceId() == id), "Can not add fake device, device_id already exists.");
        instance = DeviceInstanceId{mNextInstanceId++};
        // Without a USB object, the entry can never match a removal found by a scan.
        mDevices.emplace(instance, Entry{id, nullptr, device});
    }
    mDeviceConnected.Invoke(instance, device);
    return instance;
}

void DevicesManager::RemoveFakeDataDevice(DeviceId id)
{
    DeviceInstanceId removed;
    {
        std::lock_guard lock(mDeviceLock);
        const auto it = std::find_if(mDevices.begin(), mDevices.end(),
                                     [&](const auto& e) { return e.second.device->GetDeviceId() == id; });
        ZELKOR_ASSERT(it != mDevices.end(), "Invalid device_id");
        // Stopped while it is still listed; after the erase, the object may be gone.
        if (auto* legacy = dynamic_cast<LogicAnalyzerDevice*>(it->second.device.get()))
            legacy->Stop();
        removed = it->first;
        mDevices.erase(it);
    }
    // The lock is released by now, so these callbacks may call back into the manager.
    mDeviceRemoved.Invoke(removed);
}

std::optional<DeviceSettingsAndGeneration> DevicesManager::GetDeviceSettings(DeviceInstanceId id)
{
    std::lock_guard lock(mDeviceLock);
    const auto it = mDevices.find(id);
    // An unknown instance gives no value, while a listed device of another kind throws.
    if (it == mDevices.end())
        return std::nullopt;
    auto* legacy = dynamic_cast<LogicAnalyzerDevice*>(it->second.device.get());
    if (!legacy)
        throw std::runtime_error("getting device settings for a non-LogicAnalyzerDevice");
    return DeviceSettingsAndGeneration{legacy->GetDeviceSettings(), legacy->GetGeneration()};
}

void DevicesManager::SetUpperChannelsOption(bool on)
{
    // For 16-channel two-FPGA models connected later, and for those held now.
    mUpperChannelsOption = on;
    std::lock_guard lock(mDeviceLock);
    for (const auto& [instance, entry] : mDevices)
        if (auto* qorvan16 = dynamic_cast<PeltoQorvan16Device*>(entry.device.get()))
            qorvan16->SetUpperChannelsOption(on);
}

// These callbacks are invoked at most once in the manager's life, so they belong in place before
// Start.
Graph::RegistrationHandle DevicesManager::RegisterScanDoneCallback(std::function<void()> callback)
{
    return mScanDone.RegisterCallback(std::move(callback));
}

Graph::RegistrationHandle DevicesManager::RegisterDeviceConnectedCallback(
    std::function<void(DeviceInstanceId, std::shared_ptr<GenericDevice>)> callback)
{
    return mDeviceConnected.RegisterCallback(std::move(callback));
}

// For USB devices the callback runs with mDeviceLock held, so it should be short and not call
// methods that take that lock.
Graph::RegistrationHandle DevicesManager::RegisterDeviceRemovedCallback(std::function<void(DeviceInstanceId)> callback)
{
    return mDeviceRemoved.RegisterCallback(std::move(callback));
}

// Errors arrive from the connection thread, reconnect timeouts from the executor's task, so the
// callback must cope with both.
Graph::RegistrationHandle DevicesManager::RegisterConnectionErrorCallback(std::function<void(ConnectionError)> callback)
{
    return mConnectionError.RegisterCallback(std::move(callback));
}

// --- DevicesManagerProvider --------------------------------------------------------------

DevicesManagerProvider::DevicesManagerProvider(const DependencyInjector& injector, bool usbEnabled)
    : mInjector(injector.Clone()), mUsbEnabled(usbEnabled)
{
    // The manager keeps a copy of this injector and the provider keeps the manager, so a provider
    // left in the clone would close a circle of ownership.
    mInjector.RemoveService(
        [](const ServicePtr& service) { return dynamic_cast<DevicesManagerProvider*>(service.get()) != nullptr; });
}

DevicesManagerProvider::~DevicesManagerProvider() = default;

std::shared_ptr<DevicesManager> DevicesManagerProvider::GetDevicesManager()
{
    // Built at the first request but not started; whoever asks for the manager calls Start.
    if (!mManager)
    {
        ZLOG_INFO(Loggers::usb, "Resetting DevicesManager");
        mManager = std::make_shared<DevicesManager>(mInjector, mUsbEnabled);
    }
    return mManager;
}

void DevicesManagerProvider::Reset()
{
    ZLOG_INFO(Loggers::usb, "Resetting DevicesManager");
    // The new manager is complete before the old one is let go. The old one lives on while others
    // still hold it, and its destructor joins its thread.
    mManager = std::make_shared<DevicesManager>(mInjector, mUsbEnabled);
}

}  // namespace Zelkor
