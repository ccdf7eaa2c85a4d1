#include "pelto_interface/two_fpga/TestSignals.h"

#include "pelto_interface/RateUtilities.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Zelkor {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kHarmonics[] = {3, 5, 7, 9};
constexpr double kCodes = 4095;

// How far a fast sine (or sawtooth level) can be from the exact formula's. The exact angle
// carries three roundings (time, scale, product), and so do the block's start angle and the
// table's turn: at most six roundings of the angle in all, where kPerAngle allows nine (and
// a code moves by at most 0.75 x 4095 of the sine's error). The products and sums of the
// fast value and the sine routine's own error stay below 1e-14; kFixed allows 1e-12.
constexpr double kPerAngle = 1e-15;
constexpr double kFixed = 1e-12;
// The frequency-modulated carrier turns sample by sample within a block: at most 255
// turns of a few roundings each.
constexpr double kTurnError = 1e-11;
// Its turns are at most 2 pi / 80 x 1.5 (the carrier is a 80th of a rate no higher than
// the physical one); the series below hold to 1e-17 up to kMaxTurn.
constexpr double kMaxTurn = 0.25;
constexpr int32_t kUndecided = -1;

// AnalogSimulator::GetValue's code for the range -10 .. 10: the same operations in the same
// order.
int32_t ExactCodeOf(double v)
{
    if (v > 1.0)
        v = 1.0;
    else if (!(v >= 0.0))
        v = 0.0;
    return static_cast<int32_t>(static_cast<uint32_t>((v * 20.0 + -10.0 - -10.0) * 4095 / 20.0));
}

// The code of `code` = 4095 x a fast level when the exact formula's lies on the same side of
// every code boundary and of the clamps (it is less than `margin` away), else kUndecided.
inline int32_t FastCode(double code, double margin)
{
    if (code >= kCodes + margin)
        return 4095;
    if (code <= -margin)
        return 0;
    const auto whole = static_cast<int32_t>(code);
    const double fraction = code - whole;
    return fraction >= margin && fraction <= 1 - margin ? whole : kUndecided;
}

double Unit(double sine) { return sine * 0.5 + 0.5; }

int16_t Offset(int32_t code) { return static_cast<int16_t>(code - 2048); }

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

void TestSignalStream::Sine::Seed(double t)
{
    // SineWave's expression, so that the block starts at the function's own value.
    const double angle = kTwoPi * mFrequency * (mScale * t);
    mSin = std::sin(angle);
    mCos = std::cos(angle);
}

TestSignalStream::TestSignalStream(uint32_t w, uint32_t rate, size_t index, RandomSource random, uint64_t firstSample)
    : mKind(index % kSignals), mRate(rate), mRandomSource(random), mBlockStart(firstSample),
      mExact(TestSignals(w)[mKind])
{
    const double f80 = w / 80;
    const double f800 = w / 800;
    const double f320 = w / 320;
    auto add = [&](double frequency, double scale) {
        Sine& sine = mSines[mSineCount++];
        sine.mFrequency = frequency;
        sine.mScale = scale;
        const double step = kTwoPi * frequency * scale / static_cast<double>(rate);
        sine.mTurns.resize(kBlock);
        for (uint32_t j = 0; j < kBlock; ++j)
            sine.mTurns[j] = {std::sin(j * step), std::cos(j * step)};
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
    case kRandom:
        if (random == RandomSource::Own)
        {
            // 45 bits of the shared source folded into the 32 of the state.
            const auto draw = [] { return static_cast<uint32_t>(LegacyRand()); };
            mRandomState = draw() << 17;
            mRandomState ^= draw() << 2;
            mRandomState ^= draw();
        }
        break;
    case kSquare: add(f320, 1); break;
    default: mSawFrequency = f800; break;
    }
}

int16_t TestSignalStream::RandomCode(int32_t draw)
{
    // The formula's code is 4095 x draw / 32767 = 585 x draw / 4681 rounded down. Its
    // roundings are far below the 1 / 4681 by which a quotient that is not whole misses a
    // whole one, so the integer quotient is the code, except at the multiples of 4681,
    // where the formula decides.
    return Offset(draw % 4681 == 0 ? ExactCodeOf(draw / 32767.0) : 585 * draw / 4681);
}

int32_t TestSignalStream::ExactCode(uint32_t j) const { return ExactCodeOf(mExact(Time(mBlockStart + j))); }

void TestSignalStream::FillBlock()
{
    const double start = Time(mBlockStart);
    for (size_t i = 0; i < mSineCount; ++i)
        mSines[i].Seed(start);
    // The rounding distance grows with the angle: take the largest before the block's end.
    const double end = Time(mBlockStart + kBlock);
    const double sineError = kPerAngle * (kTwoPi * mMaxFrequency * end) + kFixed;
    const double margin = kCodes * sineError;
    const auto put = [this, margin](uint32_t j, double code) {
        int32_t decided = FastCode(code, margin);
        if (decided == kUndecided)
            decided = ExactCode(j);
        mBlock[j] = Offset(decided);
    };
    const Sine& sine = mSines[0];
    switch (mKind)
    {
    case kSine80:
    case kSine800:
        for (uint32_t j = 0; j < kBlock; ++j)
            put(j, kCodes * Unit(sine.At(j)));
        break;
    case kAmplitudeModulated:
        for (uint32_t j = 0; j < kBlock; ++j)
            put(j, kCodes * ((Unit(sine.At(j)) - 0.5) * Unit(mSines[1].At(j)) + 0.5));
        break;
    case kFrequencyModulated: FillFrequencyModulated(); break;
    case kHarmonic:
        for (uint32_t j = 0; j < kBlock; ++j)
        {
            double sum = Unit(sine.At(j)) - 0.5;
            sum += (Unit(mSines[1].At(j)) - 0.5) * (1.0 / 3);
            sum += (Unit(mSines[2].At(j)) - 0.5) * (1.0 / 5);
            sum += (Unit(mSines[3].At(j)) - 0.5) * (1.0 / 7);
            sum += (Unit(mSines[4].At(j)) - 0.5) * (1.0 / 9);
            put(j, kCodes * (sum * (std::numbers::pi / 4) + 0.5));
        }
        break;
    case kRandom: FillRandom(); break;
    case kSquare:
        for (uint32_t j = 0; j < kBlock; ++j)
        {
            // Near a zero the fast sine's sign is not sure: the exact formula decides.
            const double s = sine.At(j);
            mBlock[j] = Offset(s > sineError ? 4095 : s < -sineError ? 0 : ExactCode(j));
        }
        break;
    default:
    {
        // The sawtooth's phase x = t f as the product sample x (f / rate): a few roundings
        // of x apart from the formula's, and x - floor(x + 1/2) + 1/2 adds none that
        // matter. Where the floors could differ the level is near 0 or 1, so near a boundary.
        const double step = mSawFrequency / static_cast<double>(mRate);
        const double sawMargin = kCodes * (kPerAngle * (mSawFrequency * end) + kFixed);
        for (uint32_t j = 0; j < kBlock; ++j)
        {
            const double y = static_cast<double>(static_cast<int64_t>(mBlockStart + j)) * step + 0.5;
            int32_t decided = FastCode(kCodes * (y - static_cast<double>(static_cast<int64_t>(y))), sawMargin);
            if (decided == kUndecided)
                decided = ExactCode(j);
            mBlock[j] = Offset(decided);
        }
        break;
    }
    }
    mBlockStart += kBlock;
    mNext = 0;
}

void TestSignalStream::FillFrequencyModulated()
{
    // FrequencyModulationGenerator's phase, summed as it sums it, with the modulator's fast
    // values. The carrier's sine turns from one angle to the next by the difference of the
    // two (series for its sine and cosine), starting each block at the exact value.
    const Sine& modulator = mSines[0];
    const double carrier = kTwoPi * mCarrierFrequency;  // SineWave's first product
    bool seeded = false;
    for (uint32_t j = 0; j < kBlock; ++j)
    {
        const double t = Time(mBlockStart + j);
        if (mLastTime == -1.0)
        {
            mLastTime = t;
            mBlock[j] = Offset(ExactCodeOf(SineWave(mCarrierFrequency, t)));
            continue;
        }
        const double m = Unit(modulator.At(j));
        mPhase += (m - 0.5 + 1.0) * (t - mLastTime);
        mLastTime = t;
        const double angle = carrier * mPhase;
        const double turn = angle - mCarrierAngle;
        if (!seeded || !(turn >= 0 && turn <= kMaxTurn))
        {
            mCarrierSin = std::sin(angle);
            mCarrierCos = std::cos(angle);
            seeded = true;
        }
        else
        {
            const double q = turn * turn;
            const double s = turn * (1 - q / 6 * (1 - q / 20 * (1 - q / 42 * (1 - q / 72 * (1 - q / 110)))));
            const double c = 1 - q / 2 * (1 - q / 12 * (1 - q / 30 * (1 - q / 56 * (1 - q / 90 * (1 - q / 132)))));
            const double turned = mCarrierSin * c + mCarrierCos * s;
            mCarrierCos = mCarrierCos * c - mCarrierSin * s;
            mCarrierSin = turned;
        }
        mCarrierAngle = angle;
        int32_t decided = FastCode(kCodes * Unit(mCarrierSin), kCodes * kTurnError);
        if (decided == kUndecided)
            decided = ExactCodeOf(SineWave(mCarrierFrequency, mPhase));
        mBlock[j] = Offset(decided);
    }
}

void TestSignalStream::FillRandom()
{
    if (mRandomSource == RandomSource::Shared)
    {
        for (uint32_t j = 0; j < kBlock; ++j)
            mBlock[j] = RandomCode(LegacyRand());
        return;
    }
    // The shared source's recurrence and output bits 16..30.
    uint32_t state = mRandomState;
    for (uint32_t j = 0; j < kBlock; ++j)
    {
        state = state * 214013u + 2531011u;
        mBlock[j] = RandomCode(static_cast<int32_t>((state >> 16) & 0x7FFF));
    }
    mRandomState = state;
}

}  // namespace Zelkor
