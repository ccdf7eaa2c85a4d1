#pragma once
// Base of signals given by a formula. A subclass gives the voltage and its derivative at a
// time and divides the signal into pieces that each cross any level at most once; the
// trigger search looks at each piece only at its two ends and then finds the crossing by
// Newton's method. The search ignores hysteresis and the arming state.

#include "kez_device/instruments/simulator/SimulatorSignal.h"

namespace Zelkor {

class SimulatorSignalNewton : public SimulatorSignal
{
public:
    using SimulatorSignal::SimulatorSignal;

    // Sample i lies at start + i / rate seconds.
    std::shared_ptr<Graph::AnalogData> GenerateSamples(double sampleRate, const Graph::LinearTransform& adcToVolts,
                                                       const Graph::GraphTime& start, int64_t count) override;
    // At most 100 pieces without a crossing are passed over; a crossing Newton's method does
    // not reach (|V - T| < 1e-4 V within 100 steps, inside the piece, with |dV/dt| >= 1e-8)
    // is logged ("newton's method failed to converge") and the search goes on after its piece.
    std::optional<Graph::GraphTime> FindTrigger(const TriggerConfiguration& trigger,
                                                const AnalogChannelConfiguration& channel,
                                                const Graph::GraphInterval& window,
                                                SimulatorSignalTriggerState& state) override;

    virtual double GetVoltage(const Graph::GraphTime& time) const = 0;
    virtual double GetDerivative(const Graph::GraphTime& time) const = 0;  // volts per second
    // The next piece boundary after the interval's begin, or none before its end.
    virtual std::optional<Graph::GraphTime> GetNextSegmentBoundary(const Graph::GraphInterval& interval) const = 0;
};

}  // namespace Zelkor
