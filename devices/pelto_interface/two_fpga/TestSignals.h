#pragma once
// The eight analog test signals of a simulated two-FPGA capture, and a stream of one
// channel's codes fast enough for the capture's bit rate on one core.
//
// Channel m carries signal m % 8: a sine of a 80th and of a 800th of the delivered analog
// rate w, their amplitude and frequency modulation, the harmonic sum of the slower sine,
// random levels, a square wave of w / 320 and a sawtooth of w / 800. The channel is
// sampled at `rate` (the physical rate, which differs from w when downsampled).
//
// TestSignalStream gives the codes that TestSignals(w)[m % 8] gives through an
// AnalogSimulator(function, 0, -10, 10) and an AnalogSimulationGenerator(rate, 12) at
// samples 0, 1, 2, ..., without a sine call per sample: every sine advances by a rotation,
// re-seeded from the exact formula every kSeedEvery samples, and a value that lands within
// rounding distance of a code boundary is worked out by the exact formula instead. So the
// codes are the same as the functions', except for the frequency-modulated signal, whose
// phase sums the modulator's values and may differ from the functions' by a rounding now
// and then (at most one code). The random signal draws from the legacy random source in
// the same order as the functions do.
//
//     TestSignalStream channel(w, rate, m);
//     int16_t code = channel.Next();   // -2048 .. 2047, sample 0, then 1, ...

#include "pelto_interface/simulation/AnalogSignals.h"

#include <array>
#include <cstdint>
#include <numbers>
#include <vector>

namespace Zelkor {

std::vector<SignalFunction> TestSignals(uint32_t w);

class TestSignalStream
{
public:
    static constexpr uint32_t kSignals = 8;
    static constexpr uint64_t kSeedEvery = 256;

    TestSignalStream(uint32_t w, uint32_t rate, size_t index);
    // The code of the next sample, minus 2048.
    int16_t Next()
    {
        if (mSample % kSeedEvery == 0)
            Seed();
        double code = 0;
        switch (mKind)
        {
        case kSine80:
        case kSine800: code = Checked(CodeOf(Unit(mRotations[0].mSin))); break;
        case kAmplitudeModulated:
            code = Checked(CodeOf((Unit(mRotations[0].mSin) - 0.5) * Unit(mRotations[1].mSin) + 0.5));
            break;
        case kHarmonic:
        {
            double sum = Unit(mRotations[0].mSin) - 0.5;
            sum += (Unit(mRotations[1].mSin) - 0.5) / 3;
            sum += (Unit(mRotations[2].mSin) - 0.5) / 5;
            sum += (Unit(mRotations[3].mSin) - 0.5) / 7;
            sum += (Unit(mRotations[4].mSin) - 0.5) / 9;
            code = Checked(CodeOf(sum * std::numbers::pi / 4 + 0.5));
            break;
        }
        case kSquare:
        {
            const double s = mRotations[0].mSin;
            // Near a zero the rotation's rounding could flip the sign: the sine decides.
            code = CodeOf(s > mSquareLimit ? 1.0 : (s < -mSquareLimit ? 0.0 : ExactLevel()));
            break;
        }
        default: code = CodeOf(OtherLevel()); break;
        }
        for (size_t i = 0; i < mRotationCount; ++i)
            mRotations[i].Advance();
        ++mSample;
        return static_cast<int16_t>(static_cast<int32_t>(static_cast<uint32_t>(code)) - 2048);
    }

private:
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

    // sin(2 pi f t') from t' on by steps of 1 / rate, where t' = scale * t.
    struct Rotation
    {
        double mFrequency = 0;
        double mScale = 1;
        double mSin = 0;
        double mCos = 1;
        double mStepSin = 0;
        double mStepCos = 1;
        void Seed(double t);
        void Advance()
        {
            const double s = mSin * mStepCos + mCos * mStepSin;
            mCos = mCos * mStepCos - mSin * mStepSin;
            mSin = s;
        }
    };

    // AnalogSimulator::GetValue's code before its conversion to an integer: the same
    // operations in the same order.
    static double CodeOf(double v)
    {
        if (v > 1.0)
            v = 1.0;
        else if (!(v >= 0.0))
            v = 0.0;
        return (v * 20.0 + -10.0 - -10.0) * 4095 / 20.0;
    }
    static double Unit(double sine) { return sine * 0.5 + 0.5; }
    // The rotations are off the sines by a few roundings of their angles: where that could
    // move the code across a boundary, the exact formula decides.
    double Checked(double code)
    {
        const double fraction = code - static_cast<double>(static_cast<int64_t>(code));
        return fraction < mMargin || fraction > 1 - mMargin ? CodeOf(ExactLevel()) : code;
    }
    double Time() const { return static_cast<double>(mSample) / static_cast<double>(mRate); }
    // Seeds the rotations at the current sample and sets the margins up to the next seeding.
    void Seed();
    double ExactLevel() { return mExact(Time()); }
    // Frequency modulation, random levels and the sawtooth.
    double OtherLevel();

    size_t mKind;
    uint32_t mRate;
    uint64_t mSample = 0;
    std::array<Rotation, 5> mRotations{};
    size_t mRotationCount = 0;
    double mMaxFrequency = 0;  // of the rotations, for the rounding distance
    double mMargin = 0;        // in codes
    double mSquareLimit = 0;
    SignalFunction mExact;
    // Frequency modulation's state, as FrequencyModulationGenerator keeps it.
    double mCarrierFrequency = 0;
    double mLastTime = -1.0;
    double mPhase = 0.0;
    double mSawFrequency = 0;
};

}  // namespace Zelkor
