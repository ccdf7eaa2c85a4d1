#pragma once
// The instrument of one smart cable (a four-channel logic-analyzer probe) on a KezDevice,
// in slot port + 1. At construction on a device with USB it checks the cable's firmware
// version (0.5.0 and 0.6.0), reads the cable's identity record and lights the port in its
// colour; any failure leaves an instrument in error (no hardware access afterwards).
//
// Use (the data recorder):
//     auto la = std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(device->GetInstrument(id));
//     auto handle = la->RegisterDigitalMessageCallback([](auto batch) { ... });  // publishing thread
//     uint64_t id = la->Configure(configuration);   // queued; applied on "Task (ScopeProcessPending)"
//     ... messages whose mId == id belong to it ...
//     la->Configure(DefaultProbeConfiguration(la->GetCableType()));  // stop: all channels off
//     handle.Unregister();
//
// Configuration ids count 1, 2, 3... per Configure; only the latest queued configuration is
// applied, and its id goes to the FPGA, which puts it into every stream started under it.
// A configuration the hardware cannot take (ValidateProbeConfiguration) or a failed
// transfer ends the instrument in error {1, "Error while updating configuration: ..."}.
//
// Data: HandleData decodes each digital packet routed to it into a KezDigitalMessage (the
// run bytes copied once, never expanded) and appends it to the pending batch;
// FlushPendingData hands the batch to every callback in one call. A packet that cannot be
// decoded (short, bad layout, channel beyond 3) ends the instrument in error {1, ...};
// messages already published stay, and the packets after it are refused. After an error of
// another kind (a configuration it could not apply) it goes on publishing what still reaches it:
// what the cable sent before the error (KezInstrument.h). Packets before the first applied configuration, before
// a channel's start part ("Expected start packet") or on a disabled channel are dropped.
//
// Simulated device (no USB): each enabled channel produces the fast test clock, at most two
// seconds of samples per 100 ms simulation step, published at once.
//
// Threads and locks: Configure and GetConfiguration on any thread (mPendingMutex); the task
// applies under the device's interface lock, then mAppliedMutex; HandleData and
// FlushPendingData on the device's stream task (under its device mutex); SimulationStep on
// the simulation task (mSimulationMutex, then mAppliedMutex). mPendingMutex and
// mAppliedMutex are never held together. Callbacks run inside the registry's own lock.
// Log lines go to `device` (one debug line to `kez__scope`, WithHardwareInterface's errors to `kez`).

#include "kez_device/KezInstrument.h"
#include "kez_device/instruments/KezLogicAnalyzerDeviceInterface.h"
#include "kez_device/models/KezConstants.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/KezDigitalMessage.h"
#include "kez_device/models/ProbeConfiguration.h"

#include "graph_time/GraphTime.h"
#include "task_executor/TaskHandle.h"
#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/DependencyInjector.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Zelkor {

// Instrument error code of a cable whose firmware is not in SupportedSmartCableVersions.
inline constexpr int kUnsupportedSmartCableVersionError = 5;
// Port colours c0, c1, c2 by port.
inline constexpr std::array<std::array<uint8_t, 3>, 5> SmartCablePortColors{
    {{0xFF, 0x2C, 0x00}, {0x00, 0x80, 0x00}, {0x00, 0x0A, 0x80}, {0xC0, 0x00, 0x00}, {0xC0, 0x00, 0x80}}};

// The blank configuration of a cable kind: every channel off (threshold 1.2 V).
ProbeConfiguration DefaultProbeConfiguration(SmartCableType type);

class KezDevice;

class KezLogicAnalyzerInstrument : public KezInstrument
{
public:
    using DigitalMessageCallback = std::function<void(std::shared_ptr<Graph::VectorKezDigitalMessage>)>;

    KezLogicAnalyzerInstrument(DependencyInjector injector, KezDevice* device, SmartCableMetadata metadata);
    ~KezLogicAnalyzerInstrument() override;

    // Queues `configuration`; returns its id. The wrong kind for this cable throws
    // std::invalid_argument and queues nothing.
    uint64_t Configure(ProbeConfiguration configuration);
    ProbeConfiguration GetConfiguration() const;
    // The id of the configuration last applied (0: none yet).
    uint64_t GetAppliedConfigurationId() const;
    SmartCableType GetCableType() const { return mMetadata.cableType; }
    const SmartCableMetadata& GetMetadata() const { return mMetadata; }
    std::optional<KezLaSmartCableMetadata> GetCableMetadata() const { return mCableMetadata; }

    // Runs `f` with this port's cable view inside the device's interface lock. A DeviceError
    // ends the instrument in error {1, "unknown"} and is not thrown on.
    void WithHardwareInterface(const std::function<void(KezLogicAnalyzerDeviceInterface&)>& f);

    Graph::RegistrationHandle RegisterDigitalMessageCallback(DigitalMessageCallback callback);

    // The clock of the simulation (Graph::Now unless a test sets another).
    void SetNowFunction(std::function<Graph::GraphTime()> now);

    KezInstrumentType GetType() const override;
    void SimulationStep(Tasks::TaskHandle& task) override;
    void ResetToDefault() override;
    void HandleData(const KezDataHeader& header, const SharedSpanList& payload) override;
    void FlushPendingData() override;
    void HandleError() override;

private:
    struct SmartCableStream
    {
        double mSampleRateHz = 0;
        Graph::GraphTime mStartTime;
        uint32_t mId = 0;
    };
    struct SimulatedChannel
    {
        bool mActive = false;
        double mSampleRateHz = 0;
        Graph::GraphTime mStartTime;
        int64_t mSamplesProduced = 0;
    };

    void ProcessPendingConfiguration(Tasks::TaskHandle& task);
    std::optional<KezInstrumentError> ApplyConfiguration(KezDeviceInterface& kez, uint64_t id,
                                                         const ProbeConfiguration& configuration);
    void FailData(const std::string& message, const SharedSpanList& payload);

    Graph::CallbackProvider<void(std::shared_ptr<Graph::VectorKezDigitalMessage>)> mDigitalMessageCallbacks;
    KezDevice* mDevice;
    KezDeviceConstants mDeviceConstants;
    SmartCableMetadata mMetadata;
    std::optional<KezLaSmartCableMetadata> mCableMetadata;
    bool mSimulated = false;

    mutable std::mutex mAppliedMutex;
    mutable std::mutex mPendingMutex;
    uint64_t mNextConfigurationId = 0;                                       // mPendingMutex
    ProbeConfiguration mPendingConfiguration = DigitalProbeConfiguration{};  // mPendingMutex
    uint64_t mAppliedConfigurationId = 0;                                    // mAppliedMutex
    std::optional<ProbeConfiguration> mAppliedConfiguration;                 // mAppliedMutex

    // Stream task only.
    std::shared_ptr<Graph::VectorKezDigitalMessage> mPendingDigitalMessages;
    std::array<std::optional<SmartCableStream>, 4> mChannelStreams;

    std::mutex mSimulationMutex;
    std::array<SimulatedChannel, 4> mSimulatedChannels{};  // mSimulationMutex
    std::function<Graph::GraphTime()> mNow;                // mSimulationMutex

    Tasks::TaskHandle mProcessPendingTask;
};

// The device's instrument factory for logic analyzers: one KezLogicAnalyzerInstrument per
// plugged cable. A program's KezInstrumentFactory forwards CreateLogicAnalyzer here.
std::shared_ptr<KezInstrument> CreateKezLogicAnalyzerInstrument(const DependencyInjector& injector, KezDevice* device,
                                                                const SmartCableMetadata& cable);

}  // namespace Zelkor
