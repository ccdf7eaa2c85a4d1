#pragma once
// One connected instrument (or one simulated instrument without USB). It owns the device
// interface with its board drivers, the table of six instrument slots (the oscilloscope in
// slot 0, smart-cable logic analyzers in 1..5), the mailbox on which every change after
// construction runs, the metadata and calibration read at start, and the device's own status
// beside its GenericDevice state.
//
// Obtaining a ready device (the command line):
//     auto result = HandleUsbDeviceConnectionForKezDevice(injector, usb);
//     // DeviceReenumerationExpected: drop `usb`, wait for the instrument to come back, retry.
//     auto device = std::get<DeviceConnected>(result).device;
//     device->Initialize();                // posts the initialisation to the mailbox
//     // poll device->GetState() until DSReady or DSError (the program allows 10 s).
//
// Locks, in this order only: the device mutex (instrument table) -> the interface lock
// (TicketMutex, first come first served, not recursive: every firmware and chip exchange) ->
// the GenericDevice state lock (state and status). The connection history has its own
// process-wide mutex. The first device error wins: in DSError the device never leaves it
// and WithInterface refuses work with "Cannot use interface, KezDevice is in error state.".
//
// Destruction: closes the mailbox (waiting for a running message), cancels the heartbeat and
// wall-power tasks, stops the read streams (blocking), empties the instrument slots, then
// releases the members in reverse order.

#include "kez_device/KezCalibration.h"
#include "kez_device/KezDeviceInterface.h"
#include "kez_device/KezInstrument.h"
#include "kez_device/KezStreamCutter.h"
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
#include <string>
#include <variant>

namespace Zelkor {

ZELKOR_ENUM_TYPED(KezPendingKind, uint32_t, None = 0, KezWaitingForWallPower = 1, KezFirmwareUpdateRequired = 2)
ZELKOR_ENUM_TYPED(KezStateErrorKind, uint8_t, DeviceError = 0, UnsupportedHardware = 1, BadMetadata = 2,
                  ResetLoop = 3, RecentOverheat = 4, UnsupportedFirmware = 5, CommunicationFailure = 6)

struct KezStatePending
{
    std::array<uint8_t, 8> payload{};
    KezPendingKind kind = KezPendingKind::None;
    bool operator==(const KezStatePending&) const = default;
};
struct KezStateReady
{
    bool operator==(const KezStateReady&) const = default;
};
namespace KezErrorState {
struct KezStateError
{
    std::array<uint8_t, 8> payload{};
    KezStateErrorKind tag = KezStateErrorKind::DeviceError;
    bool operator==(const KezStateError&) const = default;
};
}  // namespace KezErrorState
using KezStatus = std::variant<KezStatePending, KezStateReady, KezErrorState::KezStateError>;

ZELKOR_ENUM_TYPED(KezRejectionReason, int32_t, None = 0, ResetLoop = 1, RecentOverheat = 2)

// Records of the process-wide connection history, by main-board serial.
struct PreviousKezConnection
{
    std::chrono::steady_clock::time_point disconnected;
    std::optional<std::chrono::steady_clock::time_point> lastCriticalTemperature;
};
void RecordKezDisconnection(const std::string& serial, PreviousKezConnection record);
KezRejectionReason CheckKezConnectionHistory(const std::string& serial, std::chrono::steady_clock::time_point now);

struct InstrumentInfo
{
    uint8_t id = 0;
    KezInstrumentType type = KezInstrumentType::Oscilloscope;
    uint8_t plugCount = 0;
    std::optional<KezInstrumentError> error;
};

struct KezDeviceStatus
{
    DeviceState state;
    KezStatus status;
};

// Messages of the device mailbox.
struct InitializeMessage
{
};
struct PollForInstrumentsMessage
{
};
struct StateMessage
{
    KezErrorState::KezStateError error;
    std::string message;
};
struct InstrumentErrorEventMessage
{
    uint8_t id = 0;
    int code = 0;
    std::string message;
};
// The handler's outcome, handed back as a value: an exception travelling through the
// future's shared state would be released by the mailbox thread while the caller reads it.
struct FakeInstrumentResult
{
    uint8_t id = 0;
    std::optional<std::string> error;
};
struct AddFakeInstrumentMessage
{
    uint8_t index = 0;
    KezInstrumentType type = KezInstrumentType::DigitalProbe;
    std::shared_ptr<FakeInstrumentResult> result;
};
struct RemoveFakeInstrumentMessage
{
    uint8_t id = 0;
    std::shared_ptr<FakeInstrumentResult> result;
};
using KezMailMessage = std::variant<InitializeMessage, PollForInstrumentsMessage, StateMessage,
                                    InstrumentErrorEventMessage, AddFakeInstrumentMessage, RemoveFakeInstrumentMessage>;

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
    static constexpr size_t MaxInstruments = 6;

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

    // --- bulk stream data path -------------------------------------------------------------
    // The bulk read stream's data callback: queues the buffer and wakes the cutter task.
    void HandleBulkData(UsbDevice::Buffer buffer);
    // The "KezProcessUsbData" task: cuts every queued packet and routes it by instrument id.
    void ProcessStreamData(Tasks::TaskHandle& task);
    Graph::RegistrationHandle RegisterStreamPacketCallback(
        std::function<void(uint8_t, KezDataHeader, SharedSpanList)> f);
    struct StreamStatistics
    {
        int64_t bulkTransfers = -1;
        uint64_t packets = 0;
        uint64_t bulkBytes = 0;
        double secondsWaitingForMemory = 0;
        uint64_t gpifTimeouts = 0;
    };
    StreamStatistics GetStreamStatistics() const;
    void StopBulkReadStream(bool blockUntilStopped);

private:
    void SharedCtor();
    void HandleMailbox(KezMailMessage message);
    void HandleInitialize();
    void SetStatus(KezStatus status, DeviceState state);
    void StartBulkStream();
    void FailStream(const DeviceError& error);
    void FlushInstruments();
    void PostError(const DeviceError& error);
    bool InErrorState() const { return std::holds_alternative<DSError>(GetState()); }
    std::shared_ptr<KezInstrumentFactory> Factory() const;

    struct InstrumentSlot
    {
        uint8_t id = 0;
        KezInstrumentType type = KezInstrumentType::Oscilloscope;
        uint8_t plugCount = 0;
        std::optional<KezInstrumentError> error;
        std::shared_ptr<KezInstrument> instrument;
        Tasks::TaskHandle simulationTask;
        Graph::RegistrationHandle errorRegistration;
        bool occupied = false;
    };
    void EmptySlot(InstrumentSlot& slot);

    Graph::CallbackProvider<void(uint8_t)> mInstrumentAdded;
    Graph::CallbackProvider<void(uint8_t)> mInstrumentRemoved;
    Graph::CallbackProvider<void(uint8_t)> mInstrumentError;
    DependencyInjector mInjector;
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
    Tasks::TaskHandle mHeartbeatTask;
    Tasks::TaskHandle mWallPowerTask;
    KezStatus mStatus;  // guarded by the GenericDevice state lock (changed only in UseState)

    mutable std::mutex mDeviceMutex;
    std::array<InstrumentSlot, MaxInstruments> mSlots;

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
    mutable std::mutex mTimeMutex;
    Graph::GraphTime mOriginTime;
    std::optional<KezDeviceSignalOffsets> mSignalOffsets;
    std::optional<std::chrono::steady_clock::time_point> mLastCriticalTemperature;
    std::optional<KezPodPartNumber> mPodOverride;
    std::optional<std::string> mCalibrationPath;
    bool mRequireExactVersion = false, mIgnoreVersion = false, mRequireFirmwareInFlash = false,
         mAllowUnityCalibration = false, mIgnoreWallPowerInterrupt = false, mDisableInterruptEp = false,
         mDisableAsyncEp = false;

    // The bulk stream's data path.
    Graph::CallbackProvider<void(uint8_t, KezDataHeader, SharedSpanList)> mStreamPacket;
    KezStreamCutter mCutter;
    Tasks::TaskHandle mProcessTask;
    std::atomic<bool> mStreamFailed{false};
    std::optional<uint64_t> mBulkStreamId;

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
