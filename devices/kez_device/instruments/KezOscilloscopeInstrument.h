#pragma once
// The built-in oscilloscope of a KezDevice (instrument index 0): up to four analog channels,
// each also feeding a digital channel the FPGA derives by two thresholds.
//
//   auto handle = scope->WaveformCallbacks().RegisterCallback([](auto batch) { ... });
//   uint32_t id = scope->SetConfiguration(configuration, callId);  // refused: throws
//   scope->WaitForApplied(id, 2s);                                 // optional
//   ... batches arrive after every processing pass of the device's data task ...
//
// Configuration pipeline: SetConfiguration checks and preprocesses a configuration
// (OscilloscopePreprocessing.h), stamps it with the next id (1, 2, ... in 32 bits) and the
// caller's call id and wakes the "ScopeProcessPending" task, which programs only what changed
// on the FPGA, VGAs, offset DAC and relays, and pushes the state onto a ring of the 16 newest
// applied states. A configuration the hardware cannot take throws OscilloscopeConfigurationError
// before an id is taken; nothing changes then. A hardware error while applying puts the
// instrument in error (code 4) and stops the task.
//
// Data handling: the device hands every packet for index 0 to HandleData; waveform chunks
// are matched to their applied state by configuration id, reassembled and batched; derived
// digital packets become KezDigitalMessages. FlushPendingData publishes both batches.
// Undecodable packets put the instrument in error (code 3), and it refuses the packets after
// them; after an error of another kind it goes on publishing what still reaches it (what it
// sent before the error, KezInstrument.h). Chunks whose timestamps run
// backwards, or that break a channel's order, are logged and dropped, so what is published
// always keeps each channel's time order.
//
// Locks, in the order they are taken: mRequestMutex, then mDataMutex (the pending batches,
// the derived streams and last chunks; held by HandleData, FlushPendingData's swap and
// ResetToDefault), then mPendingMutex and mAppliedMutex together. No lock is held while
// waveform or digital callbacks run; request-failure callbacks run under mAppliedMutex and
// must not call back into the instrument.
//
// On a simulated device an OscilloscopeSimulator takes the hardware's place: applied
// configurations go to it, SimulationStep drives it, and it publishes on the same registries.

#include "kez_device/KezInstrument.h"
#include "kez_device/instruments/OscilloscopeDeviceAccess.h"
#include "kez_device/instruments/OscilloscopePreprocessing.h"
#include "kez_device/instruments/OscilloscopeSimulator.h"
#include "kez_device/models/FpgaMapping.h"
#include "kez_device/models/KezDigitalMessage.h"
#include "kez_device/models/OscilloscopeConfigurationState.h"
#include "kez_device/models/WaveformReassembly.h"
#include "task_executor/TaskHandle.h"
#include "waveform_data/RawWaveformData.h"
#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/RepeatLimiter.h"
#include "zelkor_base/RingBuffer.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Zelkor {

ZELKOR_ENUM_TYPED(WaveformRequestFailure, int32_t, None = 0, AllChannelsDisabled = 1, Rejected = 2, DataUnavailable = 3)

class KezOscilloscopeInstrument : public KezInstrument
{
public:
    using ConfigurationState = OscilloscopeConfigurationState;
    using WaveformCallback = void(std::shared_ptr<Graph::VectorRawWaveformData>);
    using DigitalCallback = void(std::shared_ptr<Graph::VectorKezDigitalMessage>);
    using RequestFailureCallback = void(uint64_t, WaveformRequestFailure);

    // Instrument error codes.
    static constexpr int kMalformedData = 3;
    static constexpr int kCommunicationFailure = 4;

    // Touches neither the device nor the hardware.
    KezOscilloscopeInstrument(const DependencyInjector& injector, KezDevice* device, KezCalibrationProfile calibration);
    KezOscilloscopeInstrument(const DependencyInjector& injector, std::shared_ptr<OscilloscopeDeviceAccess> device,
                              KezCalibrationProfile calibration);
    ~KezOscilloscopeInstrument() override;

    // Copies the device constants (an exception when the device has none), creates the
    // "ScopeProcessPending" task (ZelkorException when the injector has no executor), queues
    // the default configuration and enables the task.
    void Initialize() override;

    const Graph::CallbackProvider<WaveformCallback>& WaveformCallbacks() const { return mWaveformCallbacks; }
    const Graph::CallbackProvider<DigitalCallback>& DigitalMessageCallbacks() const { return mDigitalMessageCallbacks; }
    const Graph::CallbackProvider<RequestFailureCallback>& WaveformRequestFailureCallbacks() const
    {
        return mWaveformRequestFailureCallbacks;
    }

    // The id of the queued state. Throws OscilloscopeConfigurationError for a configuration the
    // device cannot take (no id is taken then), and before Initialize (no constants yet).
    uint32_t SetConfiguration(OscilloscopeConfiguration configuration, uint64_t callId);
    // True once a state with an id not older than `id` was applied (or failed); false on time-out.
    bool WaitForApplied(uint32_t id, std::chrono::milliseconds timeout) const;

    WaveformRequestFailure RequestWaveform(uint64_t id, Graph::GraphTime time);
    void ForceTrigger();

    KezInstrumentType GetType() const override { return KezInstrumentType::Oscilloscope; }
    void SimulationStep(Tasks::TaskHandle& task) override;
    void ResetToDefault() override;
    void HandleData(const KezDataHeader& header, const SharedSpanList& payload) override;
    void FlushPendingData() override;
    void HandleError() override;

    ConfigurationState GetConfiguration() const;
    // The applied states, newest first.
    std::vector<ConfigurationState> GetAppliedStates() const;
    KezDeviceConstants GetDeviceConstants() const;
    KezCalibrationProfile GetCalibration() const { return mCalibration; }
    // Forwards to the simulator (nothing on a device with hardware); see OscilloscopeSimulator.
    void SetChannelSimulatorConfiguration(int channel, const OscilloscopeSimulatorChannelConfiguration& setting);
    // The same with a signal object (tests, formula signals).
    void SetChannelSimulatorSignal(int channel, std::unique_ptr<SimulatorSignal> signal);
    // Drives the simulator at `now` (SimulationStep uses the wall clock).
    void Simulate(const Graph::GraphTime& now);

    // The body of the "ScopeProcessPending" task: applies the pending state when it is new.
    void ProcessPendingConfiguration();

private:
    struct PendingWaveformRequest
    {
        uint64_t mId = 0;
        uint64_t mTriggerTimestamp = 0;
        std::array<bool, 4> mChannelsOutstanding{};
    };
    struct DerivedDigitalStream
    {
        double mSampleRateHz = 0.0;
        Graph::GraphTime mStartTime;
        uint64_t mPacketCount = 0;
        int64_t mSampleCount = 0;
        uint32_t mId = 0;
    };

    void ApplyState(OscilloscopeHardware& hardware, const ConfigurationChanges& changes, const ConfigurationState& next,
                    const std::optional<ConfigurationState>& previous);
    // ApplyState's steps that keep state: the changed channels' front end and their settle
    // deadlines; the derived digital channels (returns their enable set); the end of configuring,
    // which cancels an outstanding waveform request.
    void ApplyFrontEnd(OscilloscopeHardware& hardware, const ConfigurationChanges& changes,
                       const ConfigurationState& next);
    std::array<bool, 4> ApplyDerivedDigital(KezFpga& fpga, const ConfigurationChanges& changes,
                                            const ConfigurationState& next, std::chrono::steady_clock::time_point now);
    void EndConfiguring(uint64_t analogBeginTimestamp);
    // RequestWaveform's steps; a result of None lets the request go on.
    struct WaveformRequestWindow;
    WaveformRequestFailure RequestSimulatedWaveform(uint64_t id);
    WaveformRequestFailure CheckRequestState(uint64_t id) const;  // under mPendingMutex and mAppliedMutex
    // Under the device's interface lock; takes mAppliedMutex and arms the request when it passes.
    WaveformRequestFailure ArmWaveformRequest(OscilloscopeHardware& hardware, uint64_t id,
                                              const Graph::GraphTime& time);
    // Under mAppliedMutex, as is the next one. Empty: the time has no sample (logged).
    std::optional<WaveformRequestWindow> ToRequestWindow(const AnalogSamplingConfiguration& sampling,
                                                         const Graph::GraphTime& time) const;
    WaveformRequestFailure CheckRequestWindow(uint64_t id, const Graph::GraphTime& time,
                                              const ConfigurationState& state,
                                              const WaveformRequestWindow& window) const;
    void HandleWaveformData(const SharedSpanList& payload);
    // HandleWaveformData's steps, in their order. Empty, false or null: the chunk is dropped
    // (logged; an undecodable one puts the instrument in error).
    std::optional<KezWaveformData> ParseWaveformChunk(const SharedSpanList& payload);
    bool AcceptWaveformTimestamp(uint64_t ts);
    // Under mAppliedMutex, as are the next two; `requestId` is set for the request's answer.
    bool MatchWaveformRequest(const KezWaveformData& chunk, uint64_t ts, std::optional<uint64_t>& requestId);
    const ConfigurationState* FindAppliedState(uint32_t configurationId) const;
    std::optional<Graph::RawWaveformData> ReassembleChunk(const ConfigurationState& state, const KezWaveformData& chunk,
                                                          const SharedSpanList& payload,
                                                          std::optional<uint64_t> requestId);
    bool AcceptChunkOrder(size_t channel, const Graph::RawWaveformData& chunk);
    void AppendWaveform(size_t channel, Graph::RawWaveformData chunk);
    void HandleDigitalData(const SharedSpanList& payload);
    void PushApplied(const ConfigurationState& state);  // under mAppliedMutex
    Graph::GraphTime TimestampToGraphTime(uint64_t timestamp) const;
    std::optional<uint64_t> GraphTimeToTimestamp(const Graph::GraphTime& time) const;

    Graph::CallbackProvider<WaveformCallback> mWaveformCallbacks;
    Graph::CallbackProvider<DigitalCallback> mDigitalMessageCallbacks;
    Graph::CallbackProvider<RequestFailureCallback> mWaveformRequestFailureCallbacks;
    std::shared_ptr<OscilloscopeDeviceAccess> mDevice;
    KezDeviceConstants mDeviceConstants;
    DependencyInjector mDependencyInjector;

    mutable std::mutex mPendingMutex;
    mutable std::mutex mAppliedMutex;
    std::mutex mRequestMutex;
    std::mutex mDataMutex;
    mutable std::condition_variable mAppliedChanged;  // with mAppliedMutex

    AfeSettlingDeadlines mAfeSettleDeadlines{};
    bool mAnalogTestPattern = false;
    ConfigurationState mPendingState;
    RingBuffer<ConfigurationState, 16> mAppliedStates;
    Tasks::TaskHandle mProcessPendingTask;
    std::optional<PendingWaveformRequest> mPendingRequest;
    bool mConfiguring = false;
    uint64_t mAnalogBeginTimestamp = 0;
    Graph::GraphTime mLastWaveformEnd;
    ProcessKezWaveformDataState mReassemblyState;
    std::array<std::optional<Graph::RawWaveformData>, 4> mLastChunks;
    // Chunks dropped as out of order since the channel's last published one: logged once
    // when the first goes, and with their count when the order is back.
    std::array<uint64_t, 4> mOutOfOrderDropped{};
    // DDR overflow flags: set on every waveform while the link lags, on every other one while
    // it barely keeps up. Logged once, then at most once a second with their count.
    RepeatLimiter mPreviousOverflowLog;
    RepeatLimiter mCurrentOverflowLog;
    void LogOverflowFlags(const KezWaveformData& chunk);  // under mDataMutex
    void EndOverflowRuns();                               // under mDataMutex
    std::shared_ptr<Graph::VectorRawWaveformData> mPendingWaveforms;
    std::shared_ptr<Graph::VectorKezDigitalMessage> mPendingDigitalMessages;
    uint64_t mLastWaveformTimestamp = 0;
    std::array<std::optional<DerivedDigitalStream>, 4> mDerivedStreams;
    // Published once by Initialize, read by the simulation task without the instrument's locks.
    std::atomic<std::shared_ptr<OscilloscopeSimulator>> mSimulator;
    KezCalibrationProfile mCalibration;
    std::atomic<bool> mInitialized{false};
    bool mSimulated = false;
};

}  // namespace Zelkor
