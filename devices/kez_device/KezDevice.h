#pragma once
// One connected instrument (or one simulated instrument without USB). A facade over its parts,
// each with a header of its own:
//     KezDeviceInterface   the command channel and the board drivers
//     KezInstrumentTable   the six instrument slots (the oscilloscope in slot 0, smart-cable
//                          logic analyzers in 1..5) and the routing of stream packets
//     KezBulkDataPath      the bulk stream (0x82): buffers in, packets to the table
//     KezEventStreams      the interrupt (0x81) and asynchronous (0x84) streams
//     KezHealthMonitor     the heartbeat and the wall-power poll
// The device itself owns the mailbox on which every change after construction runs, the
// metadata and calibration read at start, and its own status beside its GenericDevice state;
// it wires the parts together through their hooks and forwards its public names to them.
//
// Obtaining a ready device (the command line):
//     auto result = HandleUsbDeviceConnectionForKezDevice(injector, usb);
//     // DeviceReenumerationExpected: drop `usb`, wait for the instrument to come back, retry.
//     auto device = std::get<DeviceConnected>(result).device;
//     device->Initialize();                // posts the initialisation to the mailbox
//     // poll device->GetState() until DSReady or DSError (the program allows 10 s).
//
// Locks, in this order only: the instrument table's mutex -> the interface lock
// (TicketMutex, first come first served, not recursive: every firmware and chip exchange) ->
// the GenericDevice state lock (state and status). The connection history, the health
// monitor's critical time and the time origin each have a mutex taken alone. The USB device's
// stream-table lock comes last, under any of these (the streams start under the interface
// lock). The first device error wins: in DSError the device never leaves it and WithInterface
// refuses work with "Cannot use interface, KezDevice is in error state.".
//
// Run time (all on the mailbox thread): the initialisation starts the interrupt (0x81) and
// asynchronous (0x84) streams, waits for wall power (1 s poll, three positive answers), brings
// the board up, fixes the time origin, starts the bulk stream (0x82) and the oscilloscope, and
// enables the 2 s heartbeat (watchdog, temperatures, FPGA health). While the board comes up,
// the DSInitializing message names the step under way and, after a failed attempt of a step
// that retries, that failure (KezStepFunction). Errors from any thread reach
// HandleDeviceError as a StateMessage: DSError, bulk stream stopped once what had reached the
// host was delivered (at most KezBulkDataPath::kBacklogDelivery), instruments given code 2,
// firmware asked into its fault state. Device bytes never end the process.
//
// Destruction: stops the waits of a bring-up under way (it ends at its next wait, within
// milliseconds, whatever step it is at), closes the mailbox (waiting for a running message;
// queued ones are dropped),
// cancels the heartbeat and wall-power tasks, stops the bulk, interrupt and asynchronous
// streams (blocking), empties the instrument slots, then releases the members in reverse order.

#include "kez_device/KezBulkDataPath.h"
#include "kez_device/KezCalibration.h"
#include "kez_device/KezConnectionHistory.h"
#include "kez_device/KezDeviceInterface.h"
#include "kez_device/KezDeviceMessages.h"
#include "kez_device/KezDeviceStatus.h"
#include "kez_device/KezEventStreams.h"
#include "kez_device/KezFirmwareUpdate.h"
#include "kez_device/KezHealth.h"
#include "kez_device/KezHealthMonitor.h"
#include "kez_device/KezInstrument.h"
#include "kez_device/KezInstrumentTable.h"
#include "kez_device/KezInterruptMessages.h"
#include "kez_device/KezWaitStop.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/KezDeviceSignalOffsets.h"
#include "kez_device/protocol/BoardHelpers.h"
#include "kez_device/protocol/KezMetadata.h"

#include "base_device/ConnectionResult.h"
#include "base_device/GenericDevice.h"
#include "graph_time/GraphTime.h"
#include "task_executor/Mailbox.h"
#include "task_executor/TaskExecutor.h"
#include "usb_device/UsbDevice.h"
#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/DependencyInjector.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/TicketMutex.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace Zelkor {

// Optional service of the injector: the clock and sleep of the board's waits (JESD retries,
// relay pulses, flash and ADC polls). Without it they use the steady clock; tests register a
// virtual clock so that fault scenarios run in milliseconds.
class KezChipClockProvider : public virtual DependencyInjectionBase
{
public:
    ~KezChipClockProvider() override = default;
    virtual ChipClock GetChipClock() const = 0;
};

using KezConnectionResult = ConnectionResult;

// The USB device must be of type Kez. A controller still in its boot loader gets its program
// (re-enumeration follows); a firmware that was already brought up is hard-reset (likewise);
// otherwise the KezDevice is built.
KezConnectionResult HandleUsbDeviceConnectionForKezDevice(const DependencyInjector& injector,
                                                          std::shared_ptr<UsbDevice> usb);

class KezDevice : public GenericDevice
{
public:
    static constexpr size_t MaxInstruments = KezInstrumentTable::kSlots;

    KezDevice(const DependencyInjector& injector, std::shared_ptr<UsbDevice> usb);
    KezDevice(const DependencyInjector& injector, DeviceId id);
    ~KezDevice() override;

    // --- GenericDevice -----------------------------------------------------------------
    void Initialize() override;
    void ResetToDefault() override;
    bool IsSimulated() override { return mUsb == nullptr; }
    void OnDisconnected() override;
    DeviceId GetDeviceId() override { return mDeviceId; }

    // --- accessors ---------------------------------------------------------------------
    std::optional<KezDeviceConstants> GetDeviceConstants() const { return mConstants; }
    std::optional<KezDeviceMetadata> GetMetadata() const { return mMetadata; }
    KezAfeMetadata GetAfeMetadata() const { return mAfeMetadata; }
    KezFirmware::Version GetFirmwareVersion() const { return mFirmwareVersion; }
    KezDeviceSignalOffsets GetSignalOffsets() const;
    Graph::GraphTime GetOriginTime() const;
    KezDeviceStatus GetStatus() const;
    const KezCalibrationProfile& GetCalibration() const { return mCalibration; }
    Graph::GraphTime TimestampToGraphTime(uint64_t timestamp) const;
    std::optional<uint64_t> GraphTimeToTimestamp(const Graph::GraphTime& time) const;

    // --- interface access (any thread) -------------------------------------------------
    // Under the interface lock; refused in DSError. A DeviceError from `f` is logged, posted
    // to the mailbox as a StateMessage and rethrown.
    template <class F>
    auto WithInterface(F&& f) -> decltype(f(std::declval<KezDeviceInterface&>()));
    template <class F>
    auto WithInterfaceNoErrorHandling(F&& f) -> decltype(f(std::declval<KezDeviceInterface&>()));
    template <class F>
    auto Internal_WithInterface_NoCheckForErrors(F&& f) -> decltype(f(std::declval<KezDeviceInterface&>()));

    // --- instrument table ----------------------------------------------------------------
    std::shared_ptr<KezInstrument> GetInstrument(uint8_t id) const;
    std::array<std::optional<InstrumentInfo>, MaxInstruments> GetInstruments() const;
    Graph::RegistrationHandle RegisterInstrumentAddedCallback(std::function<void(uint8_t)> f);
    Graph::RegistrationHandle RegisterInstrumentRemovedCallback(std::function<void(uint8_t)> f);
    Graph::RegistrationHandle RegisterInstrumentErrorCallback(std::function<void(uint8_t)> f);
    // Any thread but the mailbox thread; waits for the mailbox.
    uint8_t AddFakeInstrument(uint8_t index, KezInstrumentType type);
    void RemoveFakeInstrument(uint8_t id);
    // Posts a smart-cable poll (the firmware's plug events do).
    std::future<bool> RequestInstrumentPoll();

    // Mailbox-thread operations (asserted).
    uint8_t AddInstrumentInternal(uint8_t index, uint8_t plugCount, std::shared_ptr<KezInstrument> instrument);
    void RemoveInstrumentInternal(uint8_t id);
    void PollForInstruments();
    void HandleDeviceError(KezErrorState::KezStateError error, const std::string& message);

    static void ResetConnectionHistory();

    // --- firmware events and firmware update ----------------------------------------------
    // Posts one firmware event to the mailbox without waiting, as the interrupt stream does
    // for every event that is not a log line.
    std::future<bool> PostFirmwareEvent(FirmwareInterruptMessage event);
    // Posts the update of the controller program in the flash and returns at once; only a
    // device in KezFirmwareUpdateRequired starts it. Follow it through GetStatus(): progress
    // in KezUpdatingFirmware, then KezFirmwareUpdateFinished and a hard reset (the instrument
    // comes back as a new connection), or DSError "Failed during firmware update".
    void StartFirmwareUpdate();

    // --- bulk stream data path -------------------------------------------------------------
    // The bulk read stream's data callback: queues the buffer and wakes the cutter task.
    void HandleBulkData(UsbDevice::Buffer buffer);
    // The "KezProcessUsbData" task: cuts every queued packet and routes it by instrument id;
    // the instruments publish every 256 packets and when the queue is drained.
    void ProcessStreamData(Tasks::TaskHandle& task);
    Graph::RegistrationHandle RegisterStreamPacketCallback(
        std::function<void(uint8_t, KezDataHeader, SharedSpanList)> f);
    // Every buffer of the bulk stream, whole and in arrival order, before it is cut into
    // packets: called on the read stream's completion thread with the buffer's bytes, which
    // are valid only during the call (copy what is kept). The stream waits for the
    // subscribers, so they must be quick; an exception from one ends the bulk stream. While
    // nobody subscribes the stream path does not touch the registry.
    Graph::RegistrationHandle RegisterRawBulkDataCallback(std::function<void(std::span<const uint8_t>)> f);
    // Figures of the running streams, from any thread: the transfer counts are -1 (and the
    // bytes and memory wait 0) while the stream has no statistics (not started, or stopped).
    struct StreamStatistics
    {
        int64_t bulkTransfers = -1;
        uint64_t packets = 0;
        uint64_t bulkBytes = 0;
        int64_t interruptTransfers = -1;
        double secondsWaitingForMemory = 0;
        uint64_t gpifTimeouts = 0;
    };
    StreamStatistics GetStreamStatistics() const;
    // The largest packet of the bulk endpoint 0x82; 0 for a simulated device.
    uint16_t GetBulkMaxPacketSize() const;
    // True for a USB device whose link runs below super speed; false for a simulated device.
    bool IsBelowSuperSpeed() const;
    // Ends the decoding first: a run of the task under way stops after the batch of packets
    // in hand, and what is still queued is let go undecoded (KezBulkDataPath::Stop).
    void StopBulkReadStream(bool blockUntilStopped);
    // Waits until the instruments have taken and published what the device sent on the bulk
    // stream up to now, or `enough` says so (KezBulkDataPath::DeliverWhatWasSent; a smart
    // cable that left meanwhile takes its own, KezInstrumentTable): for a recording whose
    // instrument failed. False when `deadline` passed first; true at once when the stream does
    // not run. Any thread but the device's executor workers.
    bool DeliverWhatWasSent(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough);
    // The same up to what had reached the host by now (KezBulkDataPath::DeliverWhatArrived),
    // without waiting for the device to go idle after it, which a stream that never quiets
    // never does: for a recording whose first waveform may wait behind other data.
    bool DeliverWhatArrived(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& enough);
    // The bulk stream's bound on the read buffers that wait to be decoded (KezBulkDataPath::
    // SetBacklogBound; 1 GiB by default), what waits now, and how long its reads waited for it.
    void SetBulkBacklogBound(uint64_t bytes);
    uint64_t BulkBacklogBytes() const;
    std::chrono::steady_clock::duration BulkBacklogWaited() const;

    // --- event streams and health --------------------------------------------------------------
    // Data callbacks of the interrupt (0x81) and asynchronous (0x84) read streams: firmware log
    // lines and async text are logged at once, firmware events posted to the mailbox. Bad
    // frames are log lines, never errors of the device.
    void HandleInterruptData(UsbDevice::Buffer buffer);
    void HandleAsyncData(UsbDevice::Buffer buffer);
    void StopInterruptReadStream(bool blockUntilStopped);
    void StopAsyncReadStream(bool blockUntilStopped);
    struct HealthReport
    {
        KezHealth health;
        KezStatus status;
        DeviceState state;
    };
    // The health record, the status and the state, copied together under the state lock.
    HealthReport GetHealth() const;
    // Post one heartbeat or wall-power poll now, as the periodic tasks do (the future is
    // true once it was handled).
    std::future<bool> RequestHeartbeat();
    std::future<bool> RequestWallPowerPoll();
    static constexpr int WallPowerPollThreshold = KezHealthMonitor::WallPowerPollThreshold;

private:
    // --- construction (KezDevice.cpp): the shared step runs these in order -------------------
    // The environment switches, read once.
    struct Switches
    {
        std::optional<KezPodPartNumber> podOverride;  // GetPodPartNumberOverride()
        std::optional<std::string> calibrationPath;   // ZELKOR_KEZ_CALIBRATION_PATH
        bool requireExactVersion = false;             // ZELKOR_REQUIRE_EXACT_KEZ_VERSION
        bool ignoreVersion = false;                   // ZELKOR_IGNORE_KEZ_VERSION
        bool requireFirmwareInFlash = false;          // ZELKOR_REQUIRE_FIRMWARE_IN_FLASH
        bool allowUnityCalibration = false;           // ZELKOR_KEZ_ALLOW_UNITY_CALIBRATION
        bool ignoreWallPowerInterrupt = false;        // ZELKOR_KEZ_IGNORE_WALL_POWER_INTERRUPT
        bool disableInterruptEp = false;              // ZELKOR_KEZ_DISABLE_INTERRUPT_EP
        bool disableAsyncEp = false;                  // ZELKOR_KEZ_DISABLE_ASYNC_EP
        bool disableWatchdog = false;                 // KEZ_DISABLE_HEARTBEAT (the heartbeat still runs)
        bool ignoreJesdSyncErrors = false;            // ZELKOR_IGNORE_JESD_SYNC_ERRORS
    };
    static Switches ReadSwitches();
    // The injected clock (KezChipClockProvider), else the steady clock; either one's waits
    // end early once `stop` is requested inside a stretch it allows (the bring-up).
    static ChipClock ClockOf(const DependencyInjector& injector, const KezWaitStop& stop);
    void SharedCtor();
    // A simulated device: the built-in board records (KezDeviceMetadata.cpp).
    void UseSimulatedBoard();
    // A USB device: the endpoints (0x82 and 0x81 required), the firmware version, then the
    // board records; a failure enters DSError and throws (KezDeviceMetadata.cpp).
    void FindEndpoints();
    void ReadMetadata();
    // False when the history refuses the connection: DSError (KezDeviceConnection.cpp).
    bool CheckConnectionHistory();
    // The stored, file or built-in calibration, checked; throws (KezDeviceCalibration.cpp).
    void LoadCalibration();
    void CreateOscilloscopeSlot();  // KezDeviceInstruments.cpp
    // False when the firmware must be updated first or cannot be used; logs and clears the
    // firmware's last assert log (KezDeviceFirmwareUpdate.cpp).
    bool CheckFirmware();
    // The health monitor's tasks, then "Waiting for wall power" (KezDeviceHealth.cpp).
    void StartTasks();
    // Enters DSError with `tag` unless in it already.
    void FailConstruction(KezStateErrorKind tag, const std::string& message);

    // --- mailbox, status and errors (KezDeviceMailbox.cpp, KezDeviceErrors.cpp) -------------
    void HandleMailbox(KezMailMessage message);
    void SetStatus(KezStatus status, DeviceState state);
    void PostError(const DeviceError& error);
    // `prefix` is the log line's text before the error's name, e.g. "USB Bulk ReadStream Error: ".
    void OnStreamError(const char* prefix, KezStateErrorKind tag, ReadStreamError error);
    bool InErrorState() const { return std::holds_alternative<DSError>(GetState()); }
    bool IsWaitingForWallPower() const;
    // Steady time of the injected clock.
    std::chrono::steady_clock::time_point SteadyNow() const;

    // --- mailbox handlers ---------------------------------------------------------------------
    void Mailbox_Initialize();  // KezDeviceInitialize.cpp
    // `scope` is slot 0's instrument, taken before the interface lock.
    bool Mailbox_Initialize_PostWallPowerDetected(const KezProgressFunction& progress,
                                                  const std::shared_ptr<KezInstrument>& scope);
    void Mailbox_HandleMessage(const HeartbeatMessage& message);          // KezDeviceHealth.cpp
    void Mailbox_HandleMessage(const PollWallPowerMessage& message);      // KezDeviceHealth.cpp
    void Mailbox_HandleMessage(const FirmwareInterruptMessage& message);  // KezDeviceFirmwareEvents.cpp
    void HandleWallPowerEvent(const FirmwareInterruptMessage& message);
    void Mailbox_HandleMessage(const InstrumentErrorEventMessage& message);  // KezDeviceInstruments.cpp
    void Mailbox_HandleMessage(AddFakeInstrumentMessage& message);
    void Mailbox_HandleMessage(const StartFirmwareUpdateMessage& message);  // KezDeviceFirmwareUpdate.cpp

    // --- the parts' hooks ---------------------------------------------------------------------
    std::shared_ptr<KezInstrumentFactory> Factory() const;
    // Posts an instrument's own error to the mailbox (the table's error report).
    void ReportInstrumentError(uint8_t id, const KezInstrumentError& error);
    KezBulkDataPath::Hooks BulkDataHooks();  // KezDeviceStreams.cpp
    void StartBulkStream();
    // Starts the interrupt stream (and the firmware's events) and, for a firmware that has it,
    // the asynchronous stream, unless switched off or running. Under the interface lock.
    void StartEventStreams();
    KezHealthMonitor::Hooks HealthHooks();  // KezDeviceHealth.cpp

    // --- members --------------------------------------------------------------------------------
    DependencyInjector mInjector;
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
    Switches mSwitches = ReadSwitches();
    // Requested by the destructor: a bring-up under way stops at its next wait.
    KezWaitStop mWaitStop;
    ChipClock mClock = ClockOf(mInjector, mWaitStop);
    KezStatus mStatus;  // guarded by the GenericDevice state lock (changed only in UseState)

    KezInstrumentTable mInstruments{
        mExecutor, [this](uint8_t id, const KezInstrumentError& error) { ReportInstrumentError(id, error); }};

    std::shared_ptr<UsbDevice> mUsb;
    mutable TicketMutex mInterfaceLock;
    std::unique_ptr<KezDeviceInterface> mInterface;

    std::optional<KezDeviceMetadata> mMetadata;
    KezAfeMetadata mAfeMetadata;
    std::optional<KezDeviceConstants> mConstants;
    KezFirmware::Version mFirmwareVersion;
    KezCalibrationProfile mCalibration;
    std::optional<UsbEndpoint> mBulkEndpoint, mInterruptEndpoint, mAsyncEndpoint;

    DeviceId mDeviceId;
    mutable std::mutex mTimeMutex;  // the origin time and the signal offsets
    Graph::GraphTime mOriginTime;
    std::optional<KezDeviceSignalOffsets> mSignalOffsets;

    KezBulkDataPath mBulk{mUsb.get(), BulkDataHooks()};
    KezEventStreams mEvents{mUsb.get(),
                            [this](FirmwareInterruptMessage event) { mMailbox.Post(std::move(event), true); },
                            [this](const char* prefix, ReadStreamError error) {
                                OnStreamError(prefix, KezStateErrorKind::EventStreamError, error);
                            }};
    KezHealth mKezHealth;  // the state lock; written on the mailbox thread only
    KezHealthMonitor mHealth{mClock, mSwitches.ignoreJesdSyncErrors, HealthHooks()};
    KezFirmwareUpdateProgress mFirmwareUpdateProgress;  // mailbox thread only
    // Set by the destructor: handlers that are still queued do nothing.
    std::atomic<bool> mClosing{false};

    // Last: destroyed first, so that no message runs while the members it uses are released.
    Mailbox<KezMailMessage> mMailbox;
};

template <class F>
auto KezDevice::WithInterfaceNoErrorHandling(F&& f) -> decltype(f(std::declval<KezDeviceInterface&>()))
{
    std::lock_guard lock(mInterfaceLock);
    if (InErrorState())
        throw DeviceError("Cannot use interface, KezDevice is in error state.");
    return f(*mInterface);
}

template <class F>
auto KezDevice::Internal_WithInterface_NoCheckForErrors(F&& f) -> decltype(f(std::declval<KezDeviceInterface&>()))
{
    std::unique_lock lock(mInterfaceLock);
    try
    {
        return f(*mInterface);
    }
    catch (const DeviceError& error)
    {
        lock.unlock();
        PostError(error);
        throw;
    }
}

template <class F>
auto KezDevice::WithInterface(F&& f) -> decltype(f(std::declval<KezDeviceInterface&>()))
{
    std::unique_lock lock(mInterfaceLock);
    if (InErrorState())
        throw DeviceError("Cannot use interface, KezDevice is in error state.");
    try
    {
        return f(*mInterface);
    }
    catch (const DeviceError& error)
    {
        lock.unlock();
        PostError(error);
        throw;
    }
}

}  // namespace Zelkor
