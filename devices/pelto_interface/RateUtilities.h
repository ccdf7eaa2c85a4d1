#pragma once
// Arithmetic of the legacy logic analyzers' sample rates: the repeating cycle of digital and
// analog words a capture puts on the controller's GPIF bus, the sample count a number of
// received bytes stands for, greatest common divisor and least common multiple, the nearest
// entry of a rate list, small numeric helpers, and the one random source of the simulated data.
//
// Programming errors (both rates 0, an unknown bus/resolution pair, an empty selection list,
// a zero or overflowing least common multiple) are fatal assertions.

#include <cstdint>
#include <vector>

namespace Zelkor {

struct MixRate
{
    uint32_t digitalWords = 0;
    uint32_t analogWords = 0;
    uint32_t digitalRatio = 0;
    uint32_t analogRatio = 0;
    bool operator==(const MixRate&) const = default;
};

// Analog samples travel in groups: 10-bit on a 16-bit bus 8 samples in 5 words, 12-bit on a
// 16-bit bus 4 in 3, 12-bit on a 32-bit bus 8 in 3. Any other pair is an assertion.
MixRate DeviceCalculateMixRate(uint32_t digitalChannels, uint32_t analogChannels, uint32_t digitalRate,
                               uint32_t analogRate, uint32_t busWidthBits, uint32_t adcBits);
void DeviceCalculateMixRate(uint32_t digitalChannels, uint32_t analogChannels, uint32_t digitalRate,
                            uint32_t analogRate, uint32_t busWidthBits, uint32_t adcBits, uint32_t& digitalWords,
                            uint32_t& analogWords, uint32_t& digitalRatio, uint32_t& analogRatio);
// Samples at the common rate that `bytes` of such cycles hold; needs at least one word per cycle.
uint64_t DeviceCalculateSamplesCollected(uint32_t digitalChannels, uint32_t analogChannels, uint32_t digitalRate,
                                         uint32_t analogRate, uint32_t busWidthBits, uint32_t adcBits, uint64_t bytes);

uint32_t Gcd(uint32_t a, uint32_t b);
// Both non-zero and the result within 32 bits, else an assertion.
uint32_t Lcm(uint32_t a, uint32_t b);
// Tolerates zeros: Lcm(0, b) = b with multipliers 0 and 1; either multiplier may be null.
uint32_t Lcm(uint32_t a, uint32_t b, uint32_t* aMultiplier, uint32_t* bMultiplier);

// Index of the nearest element; ties go to the lowest index. An empty list is an assertion.
uint32_t SelectClosestIndex(const std::vector<uint32_t>& selections, uint32_t value);
uint32_t SelectClosestIndex(const std::vector<uint64_t>& selections, uint64_t value);

uint32_t AbsoluteValue(int32_t value);
int64_t AbsoluteValue(int64_t value);
double AbsoluteValue(double value);
uint32_t AbsoluteDifference(uint32_t a, uint32_t b);
uint64_t AbsoluteDifference(uint64_t a, uint64_t b);
bool IsWithinTolerance(double a, double b, double tolerance);
uint8_t ClampToByte(int32_t value);
double Distance2D(double x1, double y1, double x2, double y2);
// Negative zero results come back as +0.
double RoundHalfAwayFromZero(double value);
double CeilNoNegativeZero(double value);
bool IsNearlyInteger(double value);

// The simulated data's random source: one process-wide generator giving 0..32767, the range
// the simulated-data rules are written for (the C library's rand() may give more).
inline constexpr int32_t kLegacyRandMax = 32767;
int32_t LegacyRand();
void SeedLegacyRandom(uint32_t seed);
// Seeds with the current time in seconds on the first call; later calls do nothing.
void SeedRandomOnce();
// LegacyRand() / 32767.0 x (b - a) + a; the integer form takes b - a in 32-bit unsigned
// arithmetic and truncates towards zero.
double RandomInRange(double a, double b);
uint32_t RandomInRange(uint32_t a, uint32_t b);

}  // namespace Zelkor
