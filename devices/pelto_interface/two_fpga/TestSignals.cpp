#include "pelto_interface/two_fpga/TestSignals.h"

#include <cmath>
#include <numbers>

namespace Zelkor {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kHarmonics[] = {3, 5, 7, 9};
// The analog simulators' span in volts.
constexpr double kMinimum = -10.0;
constexpr double kRange = 20.0;

enum Kind : size_t
{
    kSine80,
    kSine800,
    kAmplitudeModulated,
    kFrequencyModulated,
    kHarmonic,
    kRandom,
    kSquare,
    kSawtooth
};

// AnalogSimulator::GetValue's code before its conversion to an integer, the same operations
// in the same order.
double CodeOf(double v)
{
    if (v > 1.0)
        v = 1.0;
    else if (!(v >= 0.0))
        v = 0.0;
    return (v * kRange + kMinimum - kMinimum) * 4095 / kRange;
}

double Unit(double sine) { return sine * 0.5 + 0.5; }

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

double TestSignalStream::Level(double t)
{
    switch (mKind)
    {
        case kSine80:
        case kSine800: return Unit(mRotations[0].mSin);
        case kAmplitudeModulated: return (Unit(mRotations[0].mSin) - 0.5) * Unit(mRotations[1].mSin) + 0.5;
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
        case kHarmonic:
        {
            double sum = Unit(mRotations[0].mSin) - 0.5;
            for (size_t k = 0; k < 4; ++k)
                sum += (Unit(mRotations[k + 1].mSin) - 0.5) / kHarmonics[k];
            return sum * std::numbers::pi / 4 + 0.5;
        }
        case kRandom: return RandomLevel();
        case kSquare:
        {
            double s = mRotations[0].mSin;
            // Near a zero the rotation's rounding could flip the sign: ask the sine itself.
            if (std::fabs(s) < 1e-9 + 4e-15 * kTwoPi * mMaxFrequency * t)
                s = std::sin(kTwoPi * mRotations[0].mFrequency * t);
            return s > 0 ? 1.0 : (s < 0 ? 0.0 : 0.5);
        }
        default: return SawtoothWave(mSawFrequency, t);
    }
}

int16_t TestSignalStream::Next()
{
    const double t = static_cast<double>(mSample) / static_cast<double>(mRate);
    if (mSample % kSeedEvery == 0)
        for (size_t i = 0; i < mRotationCount; ++i)
            mRotations[i].Seed(t);
    double code = CodeOf(Level(t));
    if (mKind == kSine80 || mKind == kSine800 || mKind == kAmplitudeModulated || mKind == kHarmonic)
    {
        // The rotation is off the sine by a few roundings of its angle: where that could
        // move the code across a boundary, the exact formula decides.
        const double margin = 4095 * (4e-14 * kTwoPi * mMaxFrequency * t + 1e-10);
        const double fraction = code - std::floor(code);
        if (fraction < margin || fraction > 1 - margin)
            code = CodeOf(mExact(t));
    }
    for (size_t i = 0; i < mRotationCount; ++i)
        mRotations[i].Advance();
    ++mSample;
    return static_cast<int16_t>(static_cast<int32_t>(static_cast<uint32_t>(code)) - 2048);
}

}  // namespace Zelkor
