/*
 * Works out how digital and analog words share one repeating bus cycle, and turns received bytes
 * back into samples by counting whole cycles. Both directions go through the value form of
 * DeviceCalculateMixRate, which reduces the two word rates with Gcd; the sample count then joins
 * the two sample rates with Lcm. The random helpers draw from a single generator behind a mutex,
 * so threads calling them share one sequence and each draw uses up a step of it.
 */
#include "pelto_interface/RateUtilities.h"

#include "zelkor_base/Assert.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace Zelkor {

namespace {

struct AnalogGroup
{
    uint32_t words = 0;
    uint32_t samples = 0;
};

// A group is a run of samples that fills whole bus words exactly: 8 x 10 bits are 5 x 16, 4 x 12
// are 3 x 16, and 8 x 12 are 3 x 32.
AnalogGroup GroupFor(uint32_t busWidthBits, uint32_t adcBits)
{
    if (adcBits == 10 && busWidthBits == 16)
        return {5, 8};
    if (adcBits == 12 && busWidthBits == 16)
        return {3, 4};
    if (adcBits == 12 && busWidthBits == 32)
        return {3, 8};
    ZELKOR_ASSERT(false, "No valid analog and gpif width combo given");
    return {};
}

template <typename T>
uint32_t SelectClosest(const std::vector<T>& selections, T value)
{
    ZELKOR_ASSERT(!selections.empty(), "selections can not be empty");
    uint32_t best = 0;
    T bestDistance = AbsoluteDifference(selections[0], value);
    for (uint32_t i = 1; i < selections.size(); ++i)
    {
        const T distance = AbsoluteDifference(selections[i], value);
        // Only a strictly smaller distance replaces the best, which is what leaves a tie with the
        // earlier entry: for {10, 20} and 15 both distances are 5 and index 0 stays.
        if (distance < bestDistance)
        {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// The generator behind LegacyRand: a linear congruential generator whose output bits 16..30
// give 0..32767, as the runtime the simulated-data rules were written for did.
struct LegacyRandom
{
    std::mutex mutex;
    uint32_t state = 1;
    bool seededOnce = false;
};

LegacyRandom& Random()
{
    // Built on the first call, which the language makes thread-safe; the mutex inside guards the
    // later use.
    static LegacyRandom random;
    return random;
}

}  // namespace

MixRate DeviceCalculateMixRate(uint32_t digitalChannels, uint32_t analogChannels, uint32_t digitalRate,
                               uint32_t analogRate, uint32_t busWidthBits, uint32_t adcBits)
{
    ZELKOR_ASSERT(digitalRate != 0 || analogRate != 0, "At least one sample rate must be set");
    const AnalogGroup group = GroupFor(busWidthBits, adcBits);
    const uint32_t groupsPerSecond = analogRate / group.samples;
    // With one stream absent there is no ratio to reduce, so the cycle is a single round of the
    // other stream: one word per digital channel here, one group per analog channel below.
    if (analogRate == 0)
        return {digitalChannels, 0, 1, 0};
    if (digitalRate == 0)
        return {0, analogChannels * group.words, 0, 1};
    const uint32_t wordsPerSecond = digitalRate / busWidthBits;
    // Dividing by the common factor gives the shortest cycle. With 4 digital channels at 12 MHz
    // and 1 analog at 6 MHz, 16-bit bus and 12-bit samples, 750000 words and 1500000 groups per
    // second reduce to 1:2, so a cycle has 4 digital and 6 analog words.
    const uint32_t g = Gcd(wordsPerSecond, groupsPerSecond);
    return {digitalChannels * (wordsPerSecond / g), analogChannels * group.words * (groupsPerSecond / g),
            wordsPerSecond / g, groupsPerSecond / g};
}

void DeviceCalculateMixRate(uint32_t digitalChannels, uint32_t analogChannels, uint32_t digitalRate,
                            uint32_t analogRate, uint32_t busWidthBits, uint32_t adcBits, uint32_t& digitalWords,
                            uint32_t& analogWords, uint32_t& digitalRatio, uint32_t& analogRatio)
{
    const MixRate mix =
        DeviceCalculateMixRate(digitalChannels, analogChannels, digitalRate, analogRate, busWidthBits, adcBits);
    digitalWords = mix.digitalWords;
    analogWords = mix.analogWords;
    digitalRatio = mix.digitalRatio;
    analogRatio = mix.analogRatio;
}

uint64_t DeviceCalculateSamplesCollected(uint32_t digitalChannels, uint32_t analogChannels, uint32_t digitalRate,
                                         uint32_t analogRate, uint32_t busWidthBits, uint32_t adcBits, uint64_t bytes)
{
    const MixRate mix =
        DeviceCalculateMixRate(digitalChannels, analogChannels, digitalRate, analogRate, busWidthBits, adcBits);
    const uint64_t cycleBytes = uint64_t{mix.digitalWords + mix.analogWords} * busWidthBits / 8;
    ZELKOR_ASSERT(cycleBytes != 0, "a cycle needs at least one word");
    // A cycle cut off at the end of the bytes is not counted.
    const uint64_t cycles = bytes / cycleBytes;
    const uint64_t digital = uint64_t{mix.digitalRatio} * busWidthBits * cycles;
    const uint64_t analog = uint64_t{busWidthBits == 32 ? 8u : 4u} * mix.analogRatio * cycles;
    // The single-stream cases leave before Lcm, which does not accept a zero rate.
    if (digitalRate == 0)
        return analog;
    if (analogChannels == 0)
        return digital;
    // Both streams are scaled up to one rate so their counts can be compared. In the 12 MHz and 6
    // MHz example a 20-byte cycle holds 16 digital and 8 analog samples; the common rate is 12
    // MHz, so they become 1 x 16 and 2 x 8.
    const uint32_t common = Lcm(digitalRate, analogRate);
    const uint64_t atCommonDigital = uint64_t{common / digitalRate} * digital;
    const uint64_t atCommonAnalog = uint64_t{common / analogRate} * analog;
    ZELKOR_ASSERT(atCommonDigital == atCommonAnalog, "alg problem");
    return atCommonDigital;
}

// Euclid's algorithm; when a is smaller, the first turn just swaps the two. A zero gives back the
// other value, and two zeros give 0.
uint32_t Gcd(uint32_t a, uint32_t b)
{
    while (b != 0)
    {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

uint32_t Lcm(uint32_t a, uint32_t b)
{
    ZELKOR_ASSERT(a != 0 && b != 0, "LCM with at least one zero input.");
    // The division is exact, and the product is formed in 64 bits so that a result too large for
    // 32 reaches the check below instead of wrapping.
    const uint64_t result = uint64_t{b} * (a / Gcd(a, b));
    ZELKOR_ASSERT(result <= 4294967295ULL, "LCM math function exceded U32 size.");
    return static_cast<uint32_t>(result);
}

uint32_t Lcm(uint32_t a, uint32_t b, uint32_t* aMultiplier, uint32_t* bMultiplier)
{
    // These take the multiplier when the caller passed null, so the code below can write without
    // testing.
    uint32_t scratchA = 0;
    uint32_t scratchB = 0;
    uint32_t& am = aMultiplier ? *aMultiplier : scratchA;
    uint32_t& bm = bMultiplier ? *bMultiplier : scratchB;
    // Set before the zero checks, so the side that is not zero keeps multiplier 1. With two zeros
    // the first check wins: the result is 0, with multipliers 0 and 1.
    am = 1;
    bm = 1;
    if (a == 0)
    {
        am = 0;
        return b;
    }
    if (b == 0)
    {
        bm = 0;
        return a;
    }
    const uint32_t result = Lcm(a, b);
    // Each multiplier takes its own input to the result: 4 and 6 give 12 with 3 and 2.
    am = result / a;
    bm = result / b;
    return result;
}

uint32_t SelectClosestIndex(const std::vector<uint32_t>& selections, uint32_t value)
{
    return SelectClosest(selections, value);
}

uint32_t SelectClosestIndex(const std::vector<uint64_t>& selections, uint64_t value)
{
    return SelectClosest(selections, value);
}

uint32_t AbsoluteValue(int32_t value)
{
    // Negating after the conversion to unsigned keeps the lowest int32_t defined; it gives
    // 2147483648.
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

int64_t AbsoluteValue(int64_t value) { return value < 0 ? -value : value; }

double AbsoluteValue(double value) { return std::fabs(value); }

uint32_t AbsoluteDifference(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

uint64_t AbsoluteDifference(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

bool IsWithinTolerance(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

uint8_t ClampToByte(int32_t value)
{
    if (value < 0)
        return 0;
    if (value > 255)
        return 255;
    return static_cast<uint8_t>(value);
}

double Distance2D(double x1, double y1, double x2, double y2)
{
    return std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2));
}

double RoundHalfAwayFromZero(double value)
{
    const double r = value >= 0 ? std::floor(value + 0.5) : std::ceil(value - 0.5);
    // Negative zero compares equal to 0, so this swaps it for +0: -0.3 goes through ceil(-0.8),
    // which is -0.
    return r == 0 ? 0.0 : r;
}

double CeilNoNegativeZero(double value)
{
    const double r = std::ceil(value);
    return r == 0 ? 0.0 : r;
}

bool IsNearlyInteger(double value) { return std::fabs(value - RoundHalfAwayFromZero(value)) < 0.001; }

int32_t LegacyRand()
{
    LegacyRandom& random = Random();
    std::lock_guard lock(random.mutex);
    // The unsigned product wraps at 32 bits, which is the generator's modulus. From state 1 the
    // next state is 2745024 and the draw is 41.
    random.state = random.state * 214013u + 2531011u;
    return static_cast<int32_t>((random.state >> 16) & 0x7FFF);
}

void SeedLegacyRandom(uint32_t seed)
{
    LegacyRandom& random = Random();
    std::lock_guard lock(random.mutex);
    // Leaves seededOnce alone, so a first SeedRandomOnce after this still replaces the seed.
    random.state = seed;
}

void SeedRandomOnce()
{
    LegacyRandom& random = Random();
    std::lock_guard lock(random.mutex);
    // Tested under the lock, so two threads arriving together cannot both seed.
    if (random.seededOnce)
        return;
    random.seededOnce = true;
    random.state = static_cast<uint32_t>(std::time(nullptr));
}

double RandomInRange(double a, double b) { return LegacyRand() / 32767.0 * (b - a) + a; }

uint32_t RandomInRange(uint32_t a, uint32_t b)
{
    // Truncation makes b come up only for the top draw: between 10 and 20, a draw of 32767 gives
    // 20 and 16384 gives 15.
    return static_cast<uint32_t>(LegacyRand() / 32767.0 * static_cast<double>(b - a) + a);
}

}  // namespace Zelkor
