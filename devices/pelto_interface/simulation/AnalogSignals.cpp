/*
 * Computes test waveforms as levels around a midpoint of 0.5 and turns them into signed sample
 * codes. A sample number becomes a time in AnalogSimulationGenerator, which picks the simulator in
 * force at that time; the simulator evaluates its signal function, limits the level and scales it
 * to a code. The generators wrap other signal functions, so they can be nested before being given
 * to a simulator.
 */
#include "pelto_interface/simulation/AnalogSignals.h"

#include "pelto_interface/RateUtilities.h"

#include "zelkor_base/Assert.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

namespace Zelkor {

namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
}  // namespace

double SineWave(double frequency, double t) { return std::sin(kTwoPi * frequency * t) * 0.5 + 0.5; }

double CosineWave(double frequency, double t) { return std::cos(kTwoPi * frequency * t) * 0.5 + 0.5; }

double SquareWave(double frequency, double t)
{
    const double s = std::sin(kTwoPi * frequency * t);
    if (s > 0)
        return 1.0;
    if (s < 0)
        return 0.0;
    return 0.5;
}

double SawtoothWave(double frequency, double t)
{
    // Subtracting the nearest whole number leaves -0.5 up to 0.5. An x of 0.25 gives 0.75, and the
    // drop to 0 comes at x = 0.5.
    const double x = t * frequency;
    return x - std::floor(x + 0.5) + 0.5;
}

double TriangleWave(double frequency, double t)
{
    // h is half a period and k the nearest half-period; odd k flips the slope. At 1 Hz and t =
    // 0.25, h is 0.5, k is 1 and the sign is -1, giving the peak of 1.
    const double h = 0.5 / frequency;
    const double k = std::floor(t / h + 0.5);
    const double sign = std::fmod(std::fabs(k), 2.0) == 0 ? 1.0 : -1.0;
    return sign * (t - k * h) * (2.0 / h) * 0.5 + 0.5;
}

double ModulatedSineWave(double frequency, double t)
{
    return (std::sin(kTwoPi * (frequency / 10) * t) * 0.5 + 0.5) * (std::sin(kTwoPi * frequency * t) * 0.5) + 0.5;
}

double RandomLevel() { return LegacyRand() / 32767.0; }

void SeedRandomLevel() { SeedLegacyRandom(static_cast<uint32_t>(std::time(nullptr))); }

double FrequencyModulationGenerator::operator()(double t)
{
    // -1.0 marks a generator not yet called: there is no interval to integrate, so only the time
    // is noted.
    if (mLastTime == -1.0)
    {
        mLastTime = t;
        return mCarrier(t);
    }
    const double m = mModulator(t);
    // A modulator level of 0.5 advances the phase at normal speed, 0 at half and 1 at one and a
    // half times.
    mPhase += (m - 0.5 + 1.0) * (t - mLastTime);
    mLastTime = t;
    return mCarrier(mPhase);
}

double HarmonicGenerator::operator()(double t) const
{
    double sum = mBase(t) - 0.5;
    // Each term is centred on zero before it is added, so the 0.5 offsets do not pile up. Harmonic
    // h runs h times as fast at 1/h of the strength, so h must not be 0.
    for (const double h : mHarmonics)
        sum += (mBase(h * t) - 0.5) / h;
    return sum * std::numbers::pi / 4 + 0.5;
}

uint32_t AnalogSimulator::GetValue(double t) const
{
    double v = mFunction(t);
    if (v > 1.0)
        v = 1.0;
    else if (!(v >= 0.0))
        v = 0.0;
    const double range = mMaximum - mMinimum;
    if (range == 0)
        return 0;  // a range of no width has no codes
    // The minimum cancels out, so the code depends on the level alone: 0.5 over -10 to 10 gives
    // 2047.5, cut to 2047.
    return static_cast<uint32_t>((v * range + mMinimum - mMinimum) * 4095 / range);
}

void AnalogSimulationGenerator::Add(AnalogSimulator* simulator)
{
    ZELKOR_ASSERT(simulator != nullptr, "invalid analog simulator");
    mSimulators.push_back(simulator);
    mSorted = false;
}

int16_t AnalogSimulationGenerator::ValueAtSample(uint64_t sample)
{
    if (mSimulators.empty())
        return 0;
    if (!mSorted)
    {
        // The stable sort keeps simulators with equal start times in the order they were added, so
        // the loop below settles on the one added last.
        std::stable_sort(
            mSimulators.begin(), mSimulators.end(),
            [](const AnalogSimulator* a, const AnalogSimulator* b) { return a->GetStartTime() < b->GetStartTime(); });
        mSorted = true;
    }
    const double t = static_cast<double>(sample) / static_cast<double>(mSampleRate);
    if (mSimulators.front()->GetStartTime() > t)
        return 0;
    const AnalogSimulator* chosen = mSimulators.front();
    for (const AnalogSimulator* s : mSimulators)
    {
        if (s->GetStartTime() > t)
            break;
        chosen = s;
    }
    return static_cast<int16_t>(static_cast<int32_t>(chosen->GetValue(t)) - 2048);
}

}  // namespace Zelkor
