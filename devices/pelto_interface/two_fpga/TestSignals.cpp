#include "pelto_interface/two_fpga/TestSignals.h"

#include <cmath>
#include <numbers>

namespace Zelkor {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kHarmonics[] = {3, 5, 7, 9};
}  // namespace

std::vector<SignalFunction> TestSignals(uint32_t w)
{
    const double f80 = w / 80;
    const double f800 = w / 800;
    const double f320 = w / 320;
    const auto sine = [](double f) { return SignalFunction([f](double t) { return SineWave(f, t); }); };
    return {
        sine(f80),
        sine(f800),
        AmplitudeModulationGenerator(sine(f80), sine(f800)),
        FrequencyModulationGenerator(sine(f80), sine(f800), -1.0, 0.0),
        HarmonicGenerator(sine(f800), {3, 5, 7, 9}),
        [](double) { return RandomLevel(); },
        [f320](double t) { return SquareWave(f320, t); },
        [f800](double t) { return SawtoothWave(f800, t); },
    };
}

void TestSignalStream::Rotation::Seed(double t)
{
    // SineWave's expression, so that a seeded value is the function's own.
    const double angle = kTwoPi * mFrequency * (mScale * t);
    mSin = std::sin(angle);
    mCos = std::cos(angle);
}

TestSignalStream::TestSignalStream(uint32_t w, uint32_t rate, size_t index)
    : mKind(index % kSignals), mRate(rate), mExact(TestSignals(w)[mKind])
{
    const double f80 = w / 80;
    const double f800 = w / 800;
    const double f320 = w / 320;
    auto add = [&](double frequency, double scale) {
        Rotation& r = mRotations[mRotationCount++];
        r.mFrequency = frequency;
        r.mScale = scale;
        const double step = kTwoPi * frequency * scale / static_cast<double>(rate);
        r.mStepSin = std::sin(step);
        r.mStepCos = std::cos(step);
        mMaxFrequency = std::max(mMaxFrequency, frequency * scale);
    };
    switch (mKind)
    {
    case kSine80: add(f80, 1); break;
    case kSine800: add(f800, 1); break;
    case kAmplitudeModulated:
        add(f80, 1);
        add(f800, 1);
        break;
    case kFrequencyModulated:
        add(f800, 1);
        mCarrierFrequency = f80;
        break;
    case kHarmonic:
        add(f800, 1);
        for (const double h : kHarmonics)
            add(f800, h);
        break;
    case kSquare: add(f320, 1); break;
    case kSawtooth: mSawFrequency = f800; break;
    default: break;
    }
}

void TestSignalStream::Seed()
{
    const double t = Time();
    for (size_t i = 0; i < mRotationCount; ++i)
        mRotations[i].Seed(t);
    // The angles' rounding grows with them: take the largest angle before the next seeding.
    const double end = static_cast<double>(mSample + kSeedEvery) / static_cast<double>(mRate);
    const double angle = kTwoPi * mMaxFrequency * end;
    mMargin = 4095 * (4e-14 * angle + 1e-10);
    mSquareLimit = 1e-9 + 4e-15 * angle;
}

double TestSignalStream::OtherLevel()
{
    const double t = Time();
    switch (mKind)
    {
    case kFrequencyModulated:
    {
        if (mLastTime == -1.0)
        {
            mLastTime = t;
            return SineWave(mCarrierFrequency, t);
        }
        const double m = Unit(mRotations[0].mSin);
        mPhase += (m - 0.5 + 1.0) * (t - mLastTime);
        mLastTime = t;
        return SineWave(mCarrierFrequency, mPhase);
    }
    case kRandom: return RandomLevel();
    default: return SawtoothWave(mSawFrequency, t);
    }
}

}  // namespace Zelkor
