#pragma once
// A waveform read from a CSV file of time and voltage points, repeated forever with the
// period of its last time. Between points the voltage is interpolated linearly; before the
// first point it runs from the last voltage (at time 0) to the first.
//
// File format: lines "<time s>,<voltage V>" without header, ended by LF or CR LF (the last
// may end at end of file); each number is read as formatted stream input, so whitespace and
// blank lines before a number are skipped; the comma follows the time directly. A last line
// holding only a time is ignored.
//
// Loading refuses (LoadFile logs at error level and returns false, keeping nothing):
//  - a parse error: "failed loading CSV file at <path>:<lines completed>: <message>", the
//    message one of "expected floating point time value", "expected comma",
//    "expected floating point voltage value", "expected newline after CR", "expected EOL";
//  - a read error: "IO failed loading CSV file at <path>: <error>";
//  - a file that cannot be opened: "failed loading CSV file at <path>:0: cannot open the file";
//  - points the signal cannot repeat: "failed loading CSV file at <path>: <message>" with
//    "the file has no points", "times must not be negative: <t> at point <n>",
//    "times must ascend: <t> after <t> at point <n>", "times must be below 16777216 s (2^64
//    ticks of 2^-40 s): <t> at point <n>" or "the last time (the period) must be positive:
//    <t>" (points counted from 1).
//
// Sampling runs in integer ticks of 2^-40 s so that long repeats do not drift, and each
// sample's segment search continues from the previous sample's, so a waveform costs about
// one comparison per sample.

#include "kez_device/instruments/simulator/SimulatorSignal.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

class SimulatorSignalCsvRepeating : public SimulatorSignal
{
public:
    static const double kTicksPerSecond;  // 2^40
    static const double kSecondsPerTick;  // 2^-40

    // No points, period 1.0 s; GenerateSamples gives empty data, the trigger searches nothing.
    explicit SimulatorSignalCsvRepeating(const KezDeviceConstants& constants);
    // From points already in memory (times ascending, the last one positive: a programming
    // error otherwise).
    SimulatorSignalCsvRepeating(const KezDeviceConstants& constants, std::vector<double> times,
                                std::vector<float> voltages);

    // Replaces the points with the file's; false (logged, points unchanged) on any failure.
    bool LoadFile(const std::filesystem::path& path);
    // The same, returning the failure's text instead of logging it.
    std::optional<std::string> TryLoadFile(const std::filesystem::path& path);

    std::shared_ptr<Graph::AnalogData> GenerateSamples(double sampleRate, const Graph::LinearTransform& adcToVolts,
                                                       const Graph::GraphTime& start, int64_t count) override;
    std::optional<Graph::GraphTime> FindTrigger(const TriggerConfiguration& trigger,
                                                const AnalogChannelConfiguration& channel,
                                                const Graph::GraphInterval& window,
                                                SimulatorSignalTriggerState& state) override;
    // The arming step of FindTrigger: when the signal has passed the hysteresis level on the
    // side opposite the trigger's direction (at once with a hysteresis of exactly 0).
    std::optional<Graph::GraphTime> FindHysteresisArming(const TriggerConfiguration& trigger,
                                                         const AnalogChannelConfiguration& channel,
                                                         const Graph::GraphInterval& window) const;

    double GetPeriod() const { return mPeriod; }
    const std::vector<double>& GetSampleTimes() const { return mSampleTimes; }
    const std::vector<float>& GetVoltages() const { return mVoltages; }
    const std::vector<uint64_t>& GetTickTimes() const { return mTickTimes; }
    // The interpolated voltage at a time (its phase in the period); needs at least one point.
    float GetVoltageAt(const Graph::GraphTime& time) const;

private:
    enum class Condition
    {
        AtLeast,
        AtMost,
    };
    struct Crossing
    {
        size_t mPoint = 0;
        bool mWrapped = false;
    };

    void RebuildDerivedTables();
    double PhaseOf(const Graph::GraphTime& time) const;
    float VoltageAtPhase(double phase) const;
    // Index of the first point whose time is greater than the phase.
    size_t NextPointAfter(double phase) const;
    // The first point from `from` to the end, then from the first point up to `from`, whose
    // voltage meets the condition.
    std::optional<Crossing> FindPoint(size_t from, Condition condition, float level) const;
    // The time at which the signal crosses `level` just before `point`, as an offset from the
    // phase `searchPhase` (one period further when wrapped).
    double CrossingOffset(const Crossing& crossing, float level, double searchPhase) const;

    std::vector<float> mVoltages;
    std::vector<double> mSampleTimes;
    std::vector<uint64_t> mTickTimes;
    std::vector<float> mTickVoltages;
    double mPeriod = 1.0;
    uint64_t mMeanTickSpacing = 0;
};

}  // namespace Zelkor
