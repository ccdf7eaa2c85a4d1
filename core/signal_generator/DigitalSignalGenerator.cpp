/*
 * Builds repeating bit patterns from generator configurations and streams them as packed bytes.
 * CreateDigitalGenerator picks the class by variant index; each constructor except the idle one
 * checks its rates, turns them into a bounded sample count, sets bits in a zeroed buffer and hands
 * it to SetPattern. From then on the pattern is fixed, and Generate copies it round and round,
 * with the read position as the only state that changes between calls. Lengths are padded to whole
 * bytes because the copy works on bytes, so a repetition can last slightly longer than configured.
 */
#include "signal_generator/DigitalSignalGenerator.h"

#include "zelkor_base/Assert.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Zelkor {

namespace {

// Patterns beyond this many bytes are refused: the whole repetition is kept in memory.
constexpr double kMaxPatternBytes = 1ull << 30;

void RequirePositiveFinite(double value, const char* name)
{
    if (!(std::isfinite(value) && value > 0.0))
        throw std::invalid_argument(fmt::format("Digital generator {} must be positive and finite: {}", name, value));
}

// A sample count computed in double, refused when it does not fit the pattern limit.
uint64_t ToSampleCount(double samples, const char* what)
{
    // The negated comparison also refuses NaN, and infinity fails the limit. The check must
    // precede the cast, which is undefined for values outside uint64_t.
    if (!(samples >= 0.0) || samples / 8.0 > kMaxPatternBytes)
        throw std::invalid_argument(fmt::format("Digital generator {} is too long: {} samples", what, samples));
    return static_cast<uint64_t>(samples);
}

// For example 333 gives 340 / 8 = 42, so 336, while 336 stays 336.
uint64_t RoundUpToMultipleOf8(uint64_t value) { return (value + 7) / 8 * 8; }

void SetBit(std::vector<uint8_t>& bytes, uint64_t sample)
{
    // Only sets, never clears, so the buffer must start zeroed and reach past the sample. Sample
    // 10 sets 0x20 in byte 1.
    bytes[sample / 8] |= static_cast<uint8_t>(0x80u >> (sample % 8));
}

}  // namespace

IdleGenerator::IdleGenerator(const IdleGeneratorConfiguration& configuration)
    : mFillByte(configuration.mHigh ? 0xFF : 0x00)
{
}

void IdleGenerator::Generate(uint8_t* out, uint64_t sampleCount)
{
    ZELKOR_ASSERT_AS(sampleCount % 8 == 0, "sample_count % 8 == 0");
    std::memset(out, mFillByte, sampleCount / 8);
}

void PatternGenerator::SetPattern(std::vector<uint8_t> pattern, const char* what)
{
    if (pattern.empty())
        throw std::invalid_argument(what);
    mPattern = std::move(pattern);
    // Restarting at 0 keeps mPosition below the pattern size, which Generate relies on.
    mPosition = 0;
}

void PatternGenerator::Generate(uint8_t* out, uint64_t sampleCount)
{
    ZELKOR_ASSERT_AS(sampleCount % 8 == 0, "sample_count % 8 == 0");
    uint64_t remaining = sampleCount / 8;
    while (remaining > 0)
    {
        // At least one byte, since mPosition is below the size between rounds. With a 125-byte
        // pattern at position 100, a request for 50 bytes copies 25, wraps to 0 and copies 25
        // more.
        const uint64_t chunk = std::min<uint64_t>(remaining, mPattern.size() - mPosition);
        std::memcpy(out, mPattern.data() + mPosition, chunk);
        out += chunk;
        remaining -= chunk;
        mPosition += chunk;
        if (mPosition == mPattern.size())
            mPosition = 0;
    }
}

DutyCycleGenerator::DutyCycleGenerator(const DutyCycleGeneratorConfiguration& configuration, double sampleRate)
{
    RequirePositiveFinite(sampleRate, "sample rate");
    RequirePositiveFinite(configuration.mFrequencyHz, "frequency");
    if (!std::isfinite(configuration.mDutyCycle))
        throw std::invalid_argument(
            fmt::format("Digital generator duty cycle must be finite: {}", configuration.mDutyCycle));

    // The padded period sets the real frequency: 1e6 Hz over 3000 Hz is 333 whole samples, padded
    // to 336. A quotient below 1 becomes 0 and is refused by SetPattern.
    mPeriodSamples = RoundUpToMultipleOf8(ToSampleCount(sampleRate / configuration.mFrequencyHz, "period"));
    // Clamping turns a duty cycle below 0 into a constant low and one above 1 into a constant
    // high, and keeps SetBit inside the pattern.
    const double high = std::clamp(static_cast<double>(mPeriodSamples) * configuration.mDutyCycle, 0.0,
                                   static_cast<double>(mPeriodSamples));
    // Truncated, with the low part taking the rest so that both add up to the period: 336 samples
    // at 0.3 give 100 high and 236 low.
    mHighSamples = static_cast<uint64_t>(high);
    mLowSamples = mPeriodSamples - mHighSamples;

    std::vector<uint8_t> pattern(mPeriodSamples / 8, 0);
    for (uint64_t j = 0; j < mHighSamples; ++j)
        SetBit(pattern, j);
    SetPattern(std::move(pattern), "Digital generator pattern is empty: the frequency is above the sample rate");
}

SerialGenerator::SerialGenerator(const SerialGeneratorConfiguration& configuration, double sampleRate)
{
    RequirePositiveFinite(sampleRate, "sample rate");
    if (configuration.mBaudRate == 0)
        throw std::invalid_argument("Digital generator baud rate must be positive: 0");

    // 8N1 frames behind the idle bits; every bit not set otherwise is 1 (idle, stop). The
    // limit is checked part by part, before the sum, which could pass 2^64.
    constexpr auto kMaxFrameBits = static_cast<uint64_t>(kMaxPatternBytes);
    const uint64_t idleBits = configuration.mIdleBits;
    const uint64_t dataBytes = configuration.mData.size();
    if (idleBits > kMaxFrameBits || dataBytes > (kMaxFrameBits - idleBits) / 10)
        throw std::invalid_argument(
            fmt::format("Digital generator serial frame is too long: {} idle bits and {} bytes", idleBits, dataBytes));
    const uint64_t frameBits = idleBits + 10 * dataBytes;
    if (frameBits == 0)
        throw std::invalid_argument("Digital generator pattern is empty: the serial frame has no bits");
    std::vector<bool> frame(frameBits, true);
    uint64_t bit = configuration.mIdleBits;
    // Ten bits per byte fill the frame exactly to its end. Byte 72 (0x48) becomes 0, then 0 0 0 1
    // 0 0 1 0, then 1.
    for (uint8_t byte : configuration.mData)
    {
        frame[bit++] = false;  // start bit
        for (int i = 0; i < 8; ++i)
            frame[bit++] = ((byte >> i) & 1) != 0;  // least significant first
        frame[bit++] = true;                        // stop bit
    }

    const double baud = static_cast<double>(configuration.mBaudRate);
    const uint64_t samples =
        RoundUpToMultipleOf8(ToSampleCount(static_cast<double>(frameBits) * sampleRate / baud, "serial pattern"));
    std::vector<uint8_t> pattern(samples / 8, 0);
    for (uint64_t s = 0; s < samples; ++s)
    {
        // In double: baud rate times sample index may pass 2^64, and is rounded the same below 2^53.
        const double product = baud * static_cast<double>(s);
        // Each sample takes the frame bit that covers its time, so bit lengths vary by a sample
        // instead of accumulating error. The modulo handles the padding: 20 bits at 9600 baud and
        // 1e6 Hz are 2083 samples padded to 2088, and sample 2084 falls on bit 20, which wraps to
        // bit 0.
        const auto index = static_cast<uint64_t>(product / sampleRate) % frameBits;
        if (frame[index])
            SetBit(pattern, s);
    }
    SetPattern(std::move(pattern), "Digital generator pattern is empty: the serial frame lasts less than one sample");
}

ChirpGenerator::ChirpGenerator(const ChirpGeneratorConfiguration& configuration, double sampleRate, double threshold)
{
    RequirePositiveFinite(sampleRate, "sample rate");
    RequirePositiveFinite(configuration.mSweepDurationSeconds, "sweep duration");
    if (!std::isfinite(configuration.mStartFrequencyHz) || !std::isfinite(configuration.mEndFrequencyHz))
        throw std::invalid_argument("Digital generator chirp frequencies must be finite");

    // Whole bytes are counted first and then rounded up to a multiple of 8 bytes: 1000 samples
    // give 125 bytes, stored as 128. Fewer than 8 samples give 0 bytes.
    const uint64_t bytes =
        RoundUpToMultipleOf8(ToSampleCount(configuration.mSweepDurationSeconds * sampleRate, "chirp sweep") / 8);
    // Half the sweep rate, because differentiating k * t * t brings back the factor 2. From 1000
    // to 5000 Hz in 0.01 s, k is 200000, and the frequency at the end is 2 * 200000 * 0.01 + 1000
    // = 5000.
    const double k =
        (configuration.mEndFrequencyHz - configuration.mStartFrequencyHz) / (2.0 * configuration.mSweepDurationSeconds);
    std::vector<uint8_t> pattern(bytes, 0);
    for (uint64_t l = 0; l < bytes * 8; ++l)
    {
        const double t = static_cast<double>(l) / sampleRate;
        const double phase = 6.2831853 * (k * t * t + configuration.mStartFrequencyHz * t);
        if (threshold <= (std::sin(phase) + 1.0) * 0.5)
            SetBit(pattern, l);
    }
    SetPattern(std::move(pattern), "Digital generator pattern is empty: the sweep is shorter than 8 samples");
}

std::unique_ptr<DigitalSignalGenerator> CreateDigitalGenerator(const DigitalGeneratorConfiguration& configuration,
                                                               double sampleRate, double threshold)
{
    // The case numbers follow the order of the variant's alternatives. A newly added alternative
    // still compiles here but ends in the default branch until it gets its own case. The idle case
    // takes no sample rate, so an invalid one is not refused there.
    switch (configuration.index())
    {
    case 0: return std::make_unique<IdleGenerator>(std::get<0>(configuration));
    case 1: return std::make_unique<ChirpGenerator>(std::get<1>(configuration), sampleRate, threshold);
    case 2: return std::make_unique<SerialGenerator>(std::get<2>(configuration), sampleRate);
    case 3: return std::make_unique<DutyCycleGenerator>(std::get<3>(configuration), sampleRate);
    default: throw std::runtime_error("Unknown digital generator configuration");
    }
}

}  // namespace Zelkor
