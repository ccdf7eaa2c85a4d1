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
// table's turn: at most six roundings of the angle in all, where kPerAngle allows nine. The
// products and sums of the fast value and the sine routine's own error stay below 1e-14;
// kFixed allows 1e-12.
constexpr double kPerAngle = 1e-15;
constexpr double kFixed = 1e-12;
constexpr int32_t kUndecided = -1;
// (x + kRound) - kRound is the whole number nearest to x (|x| < 2^51).
constexpr double kRound = 6755399441055744.0;
constexpr uint32_t kBlockLength = TestSignalStream::kBlock;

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
// every code boundary (it is less than `margin` away), else kUndecided. Codes beyond 0 and
// 4095 are the clamped levels'; near 0 and 4095 the exact formula decides (a level that
// jumps, like the sawtooth's, may belong to the other end there). Branch-free and without
// integer-to-double conversions, so that the loops over a block run on vector registers.
inline int16_t FastCode(double code, double margin)
{
    // Rounded down through a positive number: a rounding of the sum could only matter
    // within 1e-12 of a whole number, where the margin decides anyway.
    const auto whole = static_cast<int16_t>(static_cast<int32_t>(code + 8192.0) - 8192);
    const double nearest = (code + kRound) - kRound;
    const auto decided = static_cast<int16_t>(std::abs(code - nearest) >= margin);
    int16_t clamped = whole < 0 ? int16_t{0} : whole;
    clamped = clamped > 4095 ? int16_t{4095} : clamped;
    // All ones (kUndecided) unless decided.
    return static_cast<int16_t>(clamped | (decided - 1));
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(ZELKOR_TSAN)
// The block loops also in a build for processors with 256-bit vectors, chosen when the
// program loads: the same operations on every lane, so the same values. ThreadSanitizer
// would instrument the function that chooses, which runs before it is set up: its builds
// keep the one build (and so test it).
#define ZELKOR_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define ZELKOR_WIDE_VECTORS
#endif

// A sine at the block's samples: (sin0, cos0) turned by the table's angles j x step.
struct Turned
{
    double sin0;
    double cos0;
    const double* turnSin;
    const double* turnCos;
    double At(uint32_t j) const { return sin0 * turnCos[j] + cos0 * turnSin[j]; }
};

// The block's loops: codes from fast levels (4095 u = 4095/2 s + 4095/2 for a sine, the
// scale taken into its start values), kUndecided where the exact formula decides.
ZELKOR_WIDE_VECTORS
void SineCodes(int16_t* __restrict codes, Turned sine, double margin)
{
    for (uint32_t j = 0; j < kBlockLength; ++j)
        codes[j] = FastCode(sine.At(j) + kCodes / 2, margin);
}

// 4095 ((u1 - 1/2) u2 + 1/2) = 4095/4 s1 (s2 + 1) + 4095/2, 4095/4 taken into `carrier`.
ZELKOR_WIDE_VECTORS
void ModulatedCodes(int16_t* __restrict codes, Turned carrier, Turned envelope, double margin)
{
    for (uint32_t j = 0; j < kBlockLength; ++j)
        codes[j] = FastCode(carrier.At(j) * (envelope.At(j) + 1) + kCodes / 2, margin);
}

// 4095 (pi/4 sum (u_k - 1/2) / h_k + 1/2) = sum 4095 pi / 8 / h_k s_k + 4095/2, the weights
// taken into the sines.
ZELKOR_WIDE_VECTORS
void HarmonicCodes(int16_t* __restrict codes, const std::array<Turned, 5>& sines, double margin)
{
    const Turned s0 = sines[0], s1 = sines[1], s2 = sines[2], s3 = sines[3], s4 = sines[4];
    for (uint32_t j = 0; j < kBlockLength; ++j)
        codes[j] = FastCode(kCodes / 2 + s0.At(j) + s1.At(j) + s2.At(j) + s3.At(j) + s4.At(j), margin);
}

// 4095 where the sine is surely positive, 0 where surely negative, else kUndecided.
ZELKOR_WIDE_VECTORS
void SquareCodes(int16_t* __restrict codes, Turned sine, double limit)
{
    for (uint32_t j = 0; j < kBlockLength; ++j)
    {
        const double s = sine.At(j);
        codes[j] = static_cast<int16_t>(static_cast<int16_t>(s > limit) * 4096 - 1 + static_cast<int16_t>(s < -limit));
    }
}

int16_t Offset(int32_t code) { return static_cast<int16_t>(code - 2048); }

// The sawtooth x - floor(x + 1/2) + 1/2 of the phase x = t f, taken as the product sample x
// (f / rate): a few roundings of x apart from the formula's. x minus its nearest whole
// number adds none; it differs from the formula's floor only where the level is near 0 or
// 1, so near a code the exact formula decides.
ZELKOR_WIDE_VECTORS
void SawtoothCodes(int16_t* __restrict codes, double first, double step, double margin)
{
    for (uint32_t j = 0; j < kBlockLength; ++j)
    {
        // Whole numbers below 2^53 add exactly.
        const double x = (first + j) * step;
        codes[j] = FastCode(kCodes * ((x - ((x + kRound) - kRound)) + 0.5), margin);
    }
}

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
        sine.mTurnSin.resize(kBlock);
        sine.mTurnCos.resize(kBlock);
        for (uint32_t j = 0; j < kBlock; ++j)
        {
            sine.mTurnSin[j] = std::sin(j * step);
            sine.mTurnCos[j] = std::cos(j * step);
        }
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

template <typename Exact>
void TestSignalStream::Resolve(Exact exact)
{
    // Codes are at least 0 but kUndecided: look for one at all first (a vector loop).
    int16_t least = 0;
    for (const int16_t code : mBlock)
        least = code < least ? code : least;
    if (least < 0)
        for (uint32_t j = 0; j < kBlock; ++j)
            if (mBlock[j] == kUndecided)
                mBlock[j] = static_cast<int16_t>(exact(j));
    for (int16_t& code : mBlock)
        code = Offset(code);
}

void TestSignalStream::FillBlock()
{
    const double start = Time(mBlockStart);
    for (size_t i = 0; i < mSineCount; ++i)
        mSines[i].Seed(start);
    // The rounding distance grows with the angle: take the largest before the block's end.
    // A code moves by 4095/2 times a sine's error; by at most 4095 (1/2 + 1/4) times the
    // larger of the two sines' errors for the modulated signal; by 4095 pi/8 / h times the
    // error of the harmonic sum's sine of h times the first one's angle.
    const double end = Time(mBlockStart + kBlock);
    const double sineError = kPerAngle * (kTwoPi * mMaxFrequency * end) + kFixed;
    double margin = kCodes / 2 * sineError;
    if (mKind == kAmplitudeModulated)
        margin = kCodes * 0.75 * sineError;
    else if (mKind == kHarmonic)
        margin = kCodes * std::numbers::pi / 8 *
                 (5 * kPerAngle * (kTwoPi * mMaxFrequency / kHarmonics[3] * end) + 2 * kFixed);
    // The fast codes first, kUndecided where the exact formula decides, which Resolve calls
    // for them after. The levels' affine steps are taken into the sines' start values: a few
    // more roundings of values below 4096, which the margin's fixed part covers many times.
    const auto turned = [this](size_t i, double scale) {
        const Sine& sine = mSines[i];
        return Turned{scale * sine.mSin, scale * sine.mCos, sine.mTurnSin.data(), sine.mTurnCos.data()};
    };
    switch (mKind)
    {
    case kSine80:
    case kSine800: SineCodes(mBlock.data(), turned(0, kCodes / 2), margin); break;
    case kAmplitudeModulated: ModulatedCodes(mBlock.data(), turned(0, kCodes / 4), turned(1, 1), margin); break;
    case kFrequencyModulated: FillFrequencyModulated(); break;
    case kHarmonic:
    {
        const double weight = kCodes * std::numbers::pi / 8;
        HarmonicCodes(mBlock.data(),
                      {turned(0, weight), turned(1, weight / kHarmonics[0]), turned(2, weight / kHarmonics[1]),
                       turned(3, weight / kHarmonics[2]), turned(4, weight / kHarmonics[3])},
                      margin);
        break;
    }
    case kRandom: FillRandom(); break;
    case kSquare:
        // Near a zero the fast sine's sign is not sure: the exact formula decides.
        SquareCodes(mBlock.data(), turned(0, 1), sineError);
        break;
    default:
        SawtoothCodes(mBlock.data(), static_cast<double>(static_cast<int64_t>(mBlockStart)),
                      mSawFrequency / static_cast<double>(mRate),
                      kCodes * (kPerAngle * (mSawFrequency * end) + kFixed));
        break;
    }
    if (mKind != kFrequencyModulated && mKind != kRandom)
        Resolve([this](uint32_t j) { return ExactCode(j); });
    mBlockStart += kBlock;
    mNext = 0;
}

namespace {

// sin and cos of k / 64 for k < 2048, the carrier's turns within a block (at most 256 x
// 2 pi / 80 x 1.5, some 30, as the carrier is a 80th of a rate no higher than the physical
// one and the modulator moves it by at most half) in steps that leave a remainder |r| <=
// 1/128 for the short series below.
constexpr int32_t kTurnSteps = 2048;
constexpr double kTurnStep = 1.0 / 64;
struct TurnTable
{
    std::array<double, kTurnSteps> sin;
    std::array<double, kTurnSteps> cos;
};
const TurnTable& Turns()
{
    static const auto table = [] {
        TurnTable t{};
        for (int32_t k = 0; k < kTurnSteps; ++k)
        {
            t.sin[k] = std::sin(k * kTurnStep);
            t.cos[k] = std::cos(k * kTurnStep);
        }
        return t;
    }();
    return table;
}

// FrequencyModulationGenerator's phase steps (m - 0.5 + 1.0) x (t - last time) at the block's
// samples, times[0] the time before the block's first and times[1 + j] that of sample j.
ZELKOR_WIDE_VECTORS
void PhaseSteps(double* __restrict steps, double* __restrict times, Turned modulator, double first, double rate)
{
    // Whole numbers below 2^53 add exactly: the times are the simulators' quotients.
    for (uint32_t j = 0; j < kBlockLength; ++j)
        times[1 + j] = (first + j) / rate;
    for (uint32_t j = 0; j < kBlockLength; ++j)
        steps[j] = (modulator.At(j) * 0.5 + 0.5 - 0.5 + 1.0) * (times[1 + j] - times[j]);
}

// The carrier's codes at angles carrier x phases[j]: the block's first angle a0 plus a turn
// d = k / 64 + r, sin(a0 + d) from the exact sin and cos of a0 (4095/2 taken into them), the
// table and the series of r. d is the difference of the two angles, so nothing builds up.
ZELKOR_WIDE_VECTORS
void CarrierCodes(int16_t* __restrict codes, const double* __restrict phases, double carrier, double a0, double sin0,
                  double cos0, double margin)
{
    const TurnTable& turns = Turns();
    for (uint32_t j = 0; j < kBlockLength; ++j)
    {
        const double turn = carrier * phases[j] - a0;
        // turn >= 0 (the phase only grows) and far below 2^31.
        const double steps = (turn * (1 / kTurnStep) + kRound) - kRound;
        const auto nearest = static_cast<int32_t>(steps);
        const int32_t k = nearest < kTurnSteps ? nearest : kTurnSteps - 1;
        const auto inTable = static_cast<int16_t>(nearest == k);
        const double r = turn - steps * kTurnStep;
        const double q = r * r;
        // Taylor series to the 5th and 6th powers: below 1e-18 for |r| <= 1/128.
        const double sr = r * (1 + q * (-1.0 / 6 + q * (1.0 / 120)));
        const double cr = 1 + q * (-1.0 / 2 + q * (1.0 / 24 + q * (-1.0 / 720)));
        const double sinTurn = turns.sin[k] * cr + turns.cos[k] * sr;
        const double cosTurn = turns.cos[k] * cr - turns.sin[k] * sr;
        // Outside the table (never in practice) the exact formula decides.
        codes[j] = static_cast<int16_t>(FastCode(sin0 * cosTurn + cos0 * sinTurn + kCodes / 2, margin) | (inTable - 1));
    }
}

}  // namespace

void TestSignalStream::FillFrequencyModulated()
{
    // FrequencyModulationGenerator's phase, summed as it sums it, with the modulator's fast
    // values.
    const bool capturesFirst = mLastTime == -1.0;
    const auto first = static_cast<double>(static_cast<int64_t>(mBlockStart));
    std::array<double, kBlock> steps;
    std::array<double, kBlock + 1> times;
    // At the capture's first sample the phase does not move (a step of 0).
    times[0] = capturesFirst ? Time(mBlockStart) : mLastTime;
    const Sine& modulator = mSines[0];
    PhaseSteps(steps.data(), times.data(),
               Turned{modulator.mSin, modulator.mCos, modulator.mTurnSin.data(), modulator.mTurnCos.data()}, first,
               static_cast<double>(mRate));
    std::array<double, kBlock> phases;
    double phase = mPhase;
    for (uint32_t j = 0; j < kBlock; ++j)
    {
        phase += steps[j];
        phases[j] = phase;
    }
    mPhase = phase;
    mLastTime = times[kBlock];

    const double carrier = kTwoPi * mCarrierFrequency;  // SineWave's first product
    const double a0 = carrier * phases[0];
    CarrierCodes(mBlock.data(), phases.data(), carrier, a0, kCodes / 2 * std::sin(a0), kCodes / 2 * std::cos(a0),
                 kCodes * kFixed);
    // The capture's first sample: the carrier at the time itself.
    if (capturesFirst)
        mBlock[0] = static_cast<int16_t>(ExactCodeOf(SineWave(mCarrierFrequency, times[0])));
    Resolve([&](uint32_t j) { return ExactCodeOf(SineWave(mCarrierFrequency, phases[j])); });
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
