#pragma once
// Packed digital test patterns: one bit per sample, most significant bit first, eight
// samples per byte. Every generator but the constant one computes one whole repetition of
// its signal when it is built; Generate only copies from it, carrying its position from one
// call to the next (it returns to the pattern's start whenever a copy ends at its end).
//
//   auto generator = CreateDigitalGenerator(DutyCycleGeneratorConfiguration{0.5, 1000.0}, 1e6, 0.5);
//   std::vector<uint8_t> out(1000 / 8);
//   generator->Generate(out.data(), 1000);   // 500 high samples, then 500 low
//
// Generate's sample count must be a multiple of 8 (a programming error otherwise).
//
// A configuration that gives no signal (an empty pattern: a frequency above the sample
// rate, a serial frame of no bits, a sweep shorter than one byte; or a rate, frequency or
// duration that is zero, negative or not finite) is refused when the generator is built
// with std::invalid_argument naming the problem: copying from an empty pattern could never
// make progress. Configurations come from the user's settings, so this is no assertion.

#include "signal_generator/DigitalGeneratorConfiguration.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Zelkor {

class DigitalSignalGenerator
{
public:
    virtual ~DigitalSignalGenerator() = default;
    // Writes sampleCount / 8 bytes to out.
    virtual void Generate(uint8_t* out, uint64_t sampleCount) = 0;
};

class IdleGenerator final : public DigitalSignalGenerator
{
public:
    explicit IdleGenerator(const IdleGeneratorConfiguration& configuration);
    void Generate(uint8_t* out, uint64_t sampleCount) override;

private:
    uint8_t mFillByte = 0;
};

// The common part of the pattern-based generators: the pattern and the copy position.
class PatternGenerator : public DigitalSignalGenerator
{
public:
    void Generate(uint8_t* out, uint64_t sampleCount) override;
    const std::vector<uint8_t>& GetPattern() const { return mPattern; }

protected:
    // Refuses an empty pattern with std::invalid_argument(what).
    void SetPattern(std::vector<uint8_t> pattern, const char* what);

private:
    std::vector<uint8_t> mPattern;
    uint64_t mPosition = 0;  // byte offset in mPattern of the next copy
};

class DutyCycleGenerator final : public PatternGenerator
{
public:
    DutyCycleGenerator(const DutyCycleGeneratorConfiguration& configuration, double sampleRate);
    uint64_t GetPeriodSamples() const { return mPeriodSamples; }
    uint64_t GetHighSamples() const { return mHighSamples; }
    uint64_t GetLowSamples() const { return mLowSamples; }

private:
    uint64_t mPeriodSamples = 0;  // a multiple of 8
    uint64_t mHighSamples = 0;
    uint64_t mLowSamples = 0;
};

class SerialGenerator final : public PatternGenerator
{
public:
    SerialGenerator(const SerialGeneratorConfiguration& configuration, double sampleRate);
};

class ChirpGenerator final : public PatternGenerator
{
public:
    // A sample reads high when the sweep's sine, scaled to 0..1, is at least the threshold.
    ChirpGenerator(const ChirpGeneratorConfiguration& configuration, double sampleRate, double threshold);
};

// Alternative 0 an IdleGenerator, 1 a ChirpGenerator (sample rate, threshold), 2 a
// SerialGenerator, 3 a DutyCycleGenerator; the threshold is used only by the chirp.
// A variant without a value throws std::runtime_error("Unknown digital generator configuration").
std::unique_ptr<DigitalSignalGenerator> CreateDigitalGenerator(const DigitalGeneratorConfiguration& configuration,
                                                               double sampleRate, double threshold);

}  // namespace Zelkor
