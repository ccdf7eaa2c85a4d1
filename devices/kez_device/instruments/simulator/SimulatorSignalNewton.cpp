/*
 * Samples and searches a signal given by a voltage formula and its derivative. Samples evaluate
 * the formula at each sample time. The trigger search walks the window piece by piece, compares
 * the voltages at both ends of a piece with the threshold, and refines a crossing with Newton's
 * method. It neither reads nor changes the arming state, so hysteresis has no effect here.
 */
#include "kez_device/instruments/simulator/SimulatorSignalNewton.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <cmath>

namespace Zelkor {

std::shared_ptr<Graph::AnalogData> SimulatorSignalNewton::GenerateSamples(double sampleRate,
                                                                          const Graph::LinearTransform& adcToVolts,
                                                                          const Graph::GraphTime& start, int64_t count)
{
    if (count < 1)
        return std::make_shared<Graph::AnalogData>();
    ZELKOR_ASSERT(sampleRate > 0.0, "sample rate > 0");
    auto samples = std::make_shared<Graph::AnalogData::Samples>(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        (*samples)[static_cast<size_t>(i)] =
            VoltsToCode(GetVoltage(start + static_cast<double>(i) / sampleRate), adcToVolts);
    return std::make_shared<Graph::AnalogData>(std::move(samples));
}

std::optional<Graph::GraphTime> SimulatorSignalNewton::FindTrigger(const TriggerConfiguration& trigger,
                                                                   const AnalogChannelConfiguration&,
                                                                   const Graph::GraphInterval& window,
                                                                   SimulatorSignalTriggerState&)
{
    constexpr double kStepSeconds = 1e-9;
    constexpr int kMaxPassedPieces = 100;
    constexpr int kMaxIterations = 100;
    const double threshold = trigger.mThreshold;
    const EdgeType direction = GetTriggerDirection(trigger);

    Graph::GraphTime t = window.mBegin;
    double v = GetVoltage(t);
    // At most 100 pieces are examined; a crossing further into the window is not reported.
    for (int passed = 0; passed < kMaxPassedPieces; ++passed)
    {
        const auto boundary = GetNextSegmentBoundary({t + kStepSeconds, window.mEnd});
        const bool last = !boundary.has_value();
        const Graph::GraphTime s = boundary.value_or(window.mEnd);
        const double w = GetVoltage(s);

        // Both comparisons are strict, so a piece that starts or ends exactly on the threshold
        // does not count as crossing it.
        const bool rising = v < threshold && threshold < w;
        const bool falling = v > threshold && threshold > w;
        const bool crosses = direction == EdgeType::Rising    ? rising
                             : direction == EdgeType::Falling ? falling
                                                              : rising || falling;
        if (crosses)
        {
            // Starts in the middle of the piece. On a line from 0 to 2 V over 1 s with threshold
            // 0.5, x = 0.5 has error 0.5 and slope 2, so the next x is 0.25, which is the
            // crossing.
            Graph::GraphTime x = t + (s - t) / 2.0;
            for (int i = 0; i < kMaxIterations; ++i)
            {
                const double error = GetVoltage(x) - threshold;
                if (std::fabs(error) < 1e-4)
                    return x;
                const double derivative = GetDerivative(x);
                // A nearly flat slope would throw the next estimate far away. Giving up here, or
                // on leaving the piece, logs an error and the walk goes on with the next piece.
                if (std::fabs(derivative) < 1e-8)
                    break;
                x = x - error / derivative;
                if (x < t || x > s)
                    break;
            }
            ZLOG_ERROR(Loggers::main, "newton's method failed to converge");
        }
        if (last)
            break;
        // Starts just past the boundary, while `v` keeps the voltage at the boundary itself.
        t = s + kStepSeconds;
        v = w;
    }
    return std::nullopt;
}

}  // namespace Zelkor
