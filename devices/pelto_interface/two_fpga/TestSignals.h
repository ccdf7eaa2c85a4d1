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
// samples first, first + 1, ..., without a sine call per sample, and without a division but
// for the frequency-modulated signal's time. It works a block of kBlock codes out at a
// time: every sine starts the block at the exact formula's value and steps through it by a
// table of the step's multiples (angle addition, so the error does not build up within the
// block); the frequency-modulated carrier adds its angle's growth since the block's start
// the same way, through a table of 1/64 steps and short series; the sawtooth's phase is a
// product in place of a quotient. A value within the rounding distance of a code boundary
// is worked out by the exact formula instead. That distance grows with the angle: an hour
// into a capture at the fastest rate some tenth of the sines' values go to the formula. So
// the codes are the same as the functions', except for the frequency-modulated signal,
// whose phase sums the modulator's values and may differ from the functions' by a rounding
// now and then (at most one code).
//
// The random signal draws 0..32767 from RandomSource::Shared, the legacy layer's random
// source, in the functions' order (a lock per draw), or from RandomSource::Own, the stream's
// own generator of the same kind (the same recurrence and output bits, so the same
// statistics) seeded once from three draws of the shared source when the stream is made;
// Own streams need no lock and belong to one thread.
//
//     TestSignalStream channel(w, rate, m, TestSignalStream::RandomSource::Own);
//     int16_t code = channel.Next();   // -2048 .. 2047, sample 0, then 1, ...

#include "pelto_interface/simulation/AnalogSignals.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Zelkor {

std::vector<SignalFunction> TestSignals(uint32_t w);

class TestSignalStream
{
public:
    static constexpr uint32_t kSignals = 8;
    // Codes worked out at a time; a multiple of the 4 and 8 samples of an analog group.
    static constexpr uint32_t kBlock = 256;

    enum class RandomSource
    {
        Shared,
        Own
    };

    TestSignalStream(uint32_t w, uint32_t rate, size_t index, RandomSource random = RandomSource::Shared,
                     uint64_t firstSample = 0);
    // The code of the next sample, minus 2048.
    int16_t Next()
    {
        if (mNext == kBlock)
            FillBlock();
        return mBlock[mNext++];
    }
    // The next `count` codes at once, minus 2048: for streams read only `count` at a time,
    // where `count` divides kBlock.
    const int16_t* Take(uint32_t count)
    {
        if (mNext == kBlock)
            FillBlock();
        const int16_t* codes = &mBlock[mNext];
        mNext += count;
        return codes;
    }
    // The random signal's code of a draw 0..32767, minus 2048.
    static int16_t RandomCode(int32_t draw);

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

    // sin(2 pi f t') at the block's samples, where t' = scale * t: the exact formula's sine
    // and cosine at the block's start, turned by the angles j x step (j < kBlock).
    struct Sine
    {
        double mFrequency = 0;
        double mScale = 1;
        double mSin = 0;
        double mCos = 1;
        // sin and cos of j x step.
        std::vector<double> mTurnSin;
        std::vector<double> mTurnCos;
        void Seed(double t);
        double At(uint32_t j) const { return mSin * mTurnCos[j] + mCos * mTurnSin[j]; }
    };

    // The simulators' time of a sample (samples stay below 2^63: the signed conversion is the
    // short one and rounds alike).
    double Time(uint64_t sample) const
    {
        return static_cast<double>(static_cast<int64_t>(sample)) / static_cast<double>(mRate);
    }
    void FillBlock();
    // The exact formula's code at sample mBlockStart + j (not for the frequency-modulated
    // signal, whose function keeps state).
    int32_t ExactCode(uint32_t j) const;
    // Turns the block's codes 0..4095, kUndecided where exact(j) decides, into codes - 2048.
    template <typename Exact>
    void Resolve(Exact exact);
    void FillFrequencyModulated();
    void FillRandom();

    size_t mKind;
    uint32_t mRate;
    RandomSource mRandomSource;
    uint64_t mBlockStart;
    uint32_t mNext = kBlock;
    std::array<int16_t, kBlock> mBlock{};
    std::array<Sine, 5> mSines{};
    size_t mSineCount = 0;
    double mMaxFrequency = 0;  // of the sines' angles, for the rounding distance
    SignalFunction mExact;
    // Frequency modulation's state, as FrequencyModulationGenerator keeps it.
    double mCarrierFrequency = 0;
    double mLastTime = -1.0;
    double mPhase = 0.0;
    double mSawFrequency = 0;
    uint32_t mRandomState = 0;
};

}  // namespace Zelkor
