#pragma once
// The analog test signals of the simulated legacy devices: levels between 0 and 1 as
// functions of time in seconds, generators that combine them, AnalogSimulator (a signal
// turned into 12-bit codes from a start time on) and AnalogSimulationGenerator (the
// simulators of one channel, asked by sample number).
//
//     AnalogSimulationGenerator channel(1'000'000, 12);
//     AnalogSimulator sine([](double t) { return SineWave(1000, t); }, 0.0, -10.0, 10.0);
//     channel.Add(&sine);
//     int16_t code = channel.ValueAtSample(250);   // -2048 .. 2047
//
// Nothing here locks: each object belongs to one producer thread. RandomLevel draws from the
// legacy layer's one random source (0..32767). An empty function object raises
// std::bad_function_call when evaluated.

#include <cstdint>
#include <functional>
#include <vector>

namespace Zelkor {

using SignalFunction = std::function<double(double t)>;

double SineWave(double frequency, double t);
double CosineWave(double frequency, double t);
// 1 while the sine is positive, 0 while negative, 0.5 at its zeros.
double SquareWave(double frequency, double t);
double SawtoothWave(double frequency, double t);
double TriangleWave(double frequency, double t);
double ModulatedSineWave(double frequency, double t);
double RandomLevel();
// Seeds the shared random source with the current time in seconds.
void SeedRandomLevel();

class AmplitudeModulationGenerator
{
public:
    AmplitudeModulationGenerator(SignalFunction carrier, SignalFunction envelope)
        : mCarrier(std::move(carrier)), mEnvelope(std::move(envelope))
    {
    }
    double operator()(double t) const { return (mCarrier(t) - 0.5) * mEnvelope(t) + 0.5; }

private:
    SignalFunction mCarrier;
    SignalFunction mEnvelope;
};

// Integrates the modulator into the carrier's phase between calls; stateful.
class FrequencyModulationGenerator
{
public:
    FrequencyModulationGenerator(SignalFunction carrier, SignalFunction modulator, double lastTime = -1.0,
                                 double phase = 0.0)
        : mCarrier(std::move(carrier)), mModulator(std::move(modulator)), mLastTime(lastTime), mPhase(phase)
    {
    }
    double operator()(double t);

private:
    SignalFunction mCarrier;
    SignalFunction mModulator;
    double mLastTime;
    double mPhase;
};

class HarmonicGenerator
{
public:
    HarmonicGenerator(SignalFunction base, std::vector<double> harmonics)
        : mBase(std::move(base)), mHarmonics(std::move(harmonics))
    {
    }
    double operator()(double t) const;

private:
    SignalFunction mBase;
    std::vector<double> mHarmonics;
};

class AnalogSimulator
{
public:
    AnalogSimulator(SignalFunction function, double startTime, double minimum, double maximum)
        : mFunction(std::move(function)), mStartTime(startTime), mMinimum(minimum), mMaximum(maximum)
    {
    }
    double GetStartTime() const { return mStartTime; }
    // The level limited to [0, 1] (not-a-number counts as 0) as a code 0..4095.
    uint32_t GetValue(double t) const;

private:
    SignalFunction mFunction;
    double mStartTime;
    double mMinimum;
    double mMaximum;
};

class AnalogSimulationGenerator
{
public:
    AnalogSimulationGenerator(uint32_t sampleRate, uint32_t bits) : mSampleRate(sampleRate), mBits(bits) {}
    // The simulator stays the caller's; null is a caller error (fatal assertion).
    void Add(AnalogSimulator* simulator);
    // 0 without a simulator or before the first start time; otherwise the last simulator that
    // has started, its code minus 2048.
    int16_t ValueAtSample(uint64_t sample);

private:
    std::vector<AnalogSimulator*> mSimulators;
    bool mSorted = false;
    uint32_t mSampleRate;
    uint32_t mBits;
};

}  // namespace Zelkor
