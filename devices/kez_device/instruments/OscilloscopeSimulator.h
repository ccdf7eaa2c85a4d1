#pragma once
// Stands in for the oscilloscope's hardware on a device without USB. The instrument hands it
// every applied configuration and calls Simulate from the device's "KezSimulation" task; it
// publishes analog waveforms (from a CSV signal per channel) and derived-digital blocks (a
// fixed test clock) through the sinks given, as the hardware path would.
//
// Simulate(now) covers the window from the previous call (at most 0.2 s back) to now: up to
// two seconds of clock per running derived channel, then at most one trigger (edge found in
// the source channel's signal, or an automatic one in Auto mode after the time-out, never
// inside the hold-off; one trigger per configuration in OneShot mode), and one single-chunk
// waveform per enabled channel with a signal, skipped where it would overlap the previous
// waveform. Time running backwards does nothing.
//
// One mutex serialises every public operation; both sinks run under it and must not call
// back into the simulator.

#include "graph_time/GraphTime.h"
#include "kez_device/instruments/simulator/SimulatorSignal.h"
#include "kez_device/models/AfeConfig.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/KezDigitalMessage.h"
#include "kez_device/models/OscilloscopeConfiguration.h"
#include "waveform_data/RawWaveformData.h"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Zelkor {

struct OscilloscopeSimulatorChannelConfiguration
{
    std::optional<std::filesystem::path> mCsvPath;
};

class OscilloscopeSimulator
{
public:
    using WaveformSink = std::function<void(std::shared_ptr<Graph::VectorRawWaveformData>)>;
    using DigitalSink = std::function<void(std::shared_ptr<Graph::VectorKezDigitalMessage>)>;

    static constexpr int64_t kMaxWaveformSamples = 5'000'000;

    OscilloscopeSimulator(const KezDeviceConstants& constants, const Graph::GraphTime& origin, WaveformSink waveforms,
                          DigitalSink digital);

    void UpdateConfiguration(const OscilloscopeConfiguration& configuration, const HardwareConfiguration& hardware,
                             uint32_t configurationId, uint64_t callId, const Graph::GraphTime& time);
    // Throws std::runtime_error "failed to load init csv" when the file cannot be loaded (the
    // channel keeps its signal). A channel of 4 or more is a programming error.
    void SetChannelSimulatorConfiguration(int channel, const OscilloscopeSimulatorChannelConfiguration& setting);
    // Installs a signal directly (tests, formula signals).
    void SetChannelSignal(int channel, std::unique_ptr<SimulatorSignal> signal);
    void Simulate(const Graph::GraphTime& now);

private:
    struct DigitalChannel
    {
        Graph::GraphTime mSampleZeroTime;
        int64_t mEmitted = 0;
    };
    struct Trigger
    {
        bool mReal = false;
        Graph::GraphTime mTime;
    };

    void StartDigital(int channel);

    std::mutex mMutex;
    std::map<int, DigitalChannel> mDigitalChannels;
    TriggerConfiguration mActiveTrigger;
    std::optional<Trigger> mLastTrigger;
    bool mOneShotDone = false;
    SimulatorSignalTriggerState mTriggerState;
    WaveformSink mWaveformSink;
    DigitalSink mDigitalSink;
    KezDeviceConstants mConstants;
    Graph::GraphTime mOrigin;
    Graph::GraphTime mLastSimulatedTime;
    Graph::GraphTime mConfigurationTime;
    Graph::GraphTime mEndOfLastWaveform;
    uint64_t mWaveformCounter = 0;
    OscilloscopeConfiguration mConfiguration;
    std::array<Graph::LinearTransform, 4> mTransforms{};
    uint32_t mConfigurationId = 0;
    uint64_t mCallId = 0;
    std::array<std::unique_ptr<SimulatorSignal>, 4> mSignals;
};

}  // namespace Zelkor
