#pragma once
// The analog source of one simulated oscilloscope channel. The simulator asks it where the
// next trigger lies in a window of time and which 16-bit ADC codes a waveform of given
// start, rate and length holds. Codes are clamped to the pod's ADC code range.
//
// Two kinds: SimulatorSignalCsvRepeating.h (a CSV waveform repeated forever, what the
// simulator installs) and SimulatorSignalNewton.h (a formula signal whose subclass gives
// the voltage, its derivative and pieces that cross a level at most once).
//
// Direction of a trigger for both: an edge trigger's edge type; a pulse trigger is searched
// as an edge (PositivePulse as Falling, NegativePulse as Rising, EitherPulse as Either), its
// width condition is not evaluated.

#include "analog_data/AnalogData.h"
#include "analog_data/LinearTransform.h"
#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/OscilloscopeConfiguration.h"
#include "kez_device/models/TriggerConfiguration.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Zelkor {

// The simulator keeps one, initially armed, and hands it to every search.
struct SimulatorSignalTriggerState
{
    bool mArmed = true;
};

class SimulatorSignal
{
public:
    explicit SimulatorSignal(const KezDeviceConstants& constants) : mConstants(constants) {}
    virtual ~SimulatorSignal() = default;

    // `count` codes of the waveform whose first sample lies at `start`, `sampleRate` samples
    // per second (positive), volts turned into codes through the inverse of `adcToVolts`.
    virtual std::shared_ptr<Graph::AnalogData> GenerateSamples(double sampleRate,
                                                               const Graph::LinearTransform& adcToVolts,
                                                               const Graph::GraphTime& start, int64_t count) = 0;
    // The time of the next trigger event in the window, or none.
    virtual std::optional<Graph::GraphTime> FindTrigger(const TriggerConfiguration& trigger,
                                                        const AnalogChannelConfiguration& channel,
                                                        const Graph::GraphInterval& window,
                                                        SimulatorSignalTriggerState& state) = 0;

protected:
    // Volts to a code: (volts - translation) / scale, rounded half away from zero and clamped
    // to the ADC code range (a NaN gives the lowest code).
    int16_t VoltsToCode(double volts, const Graph::LinearTransform& adcToVolts) const;

    KezDeviceConstants mConstants;
};

// The edge a trigger is searched for (see above).
EdgeType GetTriggerDirection(const TriggerConfiguration& trigger);

}  // namespace Zelkor
