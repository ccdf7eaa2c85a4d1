/*
 * Checks the arithmetic helpers behind the sample rates against values worked out by hand: the mix
 * of digital and analog words, common multiples, closest choices, rounding and the seeded random
 * numbers. The helpers are called directly, without a device. The death tests at the end fix the
 * inputs that callers must not pass.
 */
#include "pelto_interface/RateUtilities.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Zelkor::Testing {
namespace {

struct MixCase
{
    uint32_t d, a, dr, ar, width, bits;
    MixRate expected;
};

TEST(RateUtilities, MixRateTable)
{
    // Row one: 4 * 16000000 = 64000000 digital bits and 2 * 8000000 * 12 = 192000000 analog bits a
    // second, a split of 1 to 3, hence 4 and 12 words. A zero rate leaves its side at 0, as in
    // rows three and four.
    const MixCase cases[] = {
        {4, 2, 16000000, 8000000, 16, 12, {4, 12, 1, 2}}, {8, 1, 100000000, 12500000, 32, 12, {16, 3, 2, 1}},
        {8, 1, 100000000, 0, 32, 12, {8, 0, 1, 0}},       {8, 2, 0, 8000000, 16, 10, {0, 10, 0, 1}},
        {3, 1, 16000000, 8000000, 16, 10, {3, 5, 1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceCalculateMixRate(c.d, c.a, c.dr, c.ar, c.width, c.bits), c.expected)
            << c.d << " " << c.a << " " << c.dr << " " << c.ar;
}

TEST(RateUtilities, SamplesCollectedCountsAtTheCommonRate)
{
    // 32000 bytes are 16000 words, or 1000 groups of 4 + 12. The 4 digital words of a group hold
    // 64 bits, 16 for each of 4 channels, which makes 16000.
    EXPECT_EQ(DeviceCalculateSamplesCollected(4, 2, 16000000, 8000000, 16, 12, 32000), 16000u);
    // Digital only: the digital count; analog only: the analog count.
    EXPECT_EQ(DeviceCalculateSamplesCollected(4, 0, 16000000, 0, 16, 12, 8), 16u);
    // 6 bytes are 48 bits, or four samples of 12 bits.
    EXPECT_EQ(DeviceCalculateSamplesCollected(0, 1, 0, 8000000, 16, 12, 6), 4u);
}

TEST(RateUtilities, GcdAndLcm)
{
    EXPECT_EQ(Gcd(0, 12), 12u);
    EXPECT_EQ(Gcd(12, 0), 12u);
    EXPECT_EQ(Gcd(18, 12), 6u);
    EXPECT_EQ(Lcm(4, 6), 12u);
    // Preset to 9, so that a written 0 can be told from an untouched variable.
    uint32_t am = 9, bm = 9;
    // With an output pointer a zero input is allowed: the other number is returned and the zero
    // side gets multiplier 0. Either pointer may be null.
    EXPECT_EQ(Lcm(0, 6, &am, &bm), 6u);
    EXPECT_EQ(am, 0u);
    EXPECT_EQ(bm, 1u);
    EXPECT_EQ(Lcm(4, 6, &am, &bm), 12u);
    EXPECT_EQ(am, 3u);
    EXPECT_EQ(bm, 2u);
    EXPECT_EQ(Lcm(0, 0, &am, nullptr), 0u);
    EXPECT_EQ(am, 0u);
    EXPECT_EQ(Lcm(7, 0, nullptr, &bm), 7u);
    EXPECT_EQ(bm, 0u);
}

TEST(RateUtilities, SelectClosestIndexPrefersTheLowestOnTies)
{
    // 25 is 5 away from both 20 and 30.
    EXPECT_EQ(SelectClosestIndex(std::vector<uint32_t>{10, 20, 30}, 25), 1u);
    EXPECT_EQ(SelectClosestIndex(std::vector<uint32_t>{10, 20, 30}, 100), 2u);
    EXPECT_EQ(SelectClosestIndex(std::vector<uint32_t>{10, 20, 30}, 0), 0u);
    EXPECT_EQ(SelectClosestIndex(std::vector<uint64_t>{1ULL << 40, 5, 1ULL << 41}, (1ULL << 40) + 1), 0u);
}

TEST(RateUtilities, NumericHelpers)
{
    EXPECT_EQ(ClampToByte(-5), 0);
    EXPECT_EQ(ClampToByte(300), 255);
    EXPECT_EQ(ClampToByte(77), 77);
    EXPECT_EQ(RoundHalfAwayFromZero(-2.5), -3.0);
    EXPECT_EQ(RoundHalfAwayFromZero(2.5), 3.0);
    // Negative zero compares equal to zero, so only the sign bit can reveal it.
    EXPECT_FALSE(std::signbit(RoundHalfAwayFromZero(-0.2)));
    EXPECT_FALSE(std::signbit(CeilNoNegativeZero(-0.5)));
    EXPECT_TRUE(IsNearlyInteger(2.0005));
    EXPECT_FALSE(IsNearlyInteger(2.002));
    // The magnitude of the lowest int32_t does not fit that type, so the result is unsigned.
    EXPECT_EQ(AbsoluteValue(int32_t{-2147483647 - 1}), 2147483648u);
    EXPECT_EQ(AbsoluteDifference(uint32_t{3}, uint32_t{10}), 7u);
    EXPECT_DOUBLE_EQ(Distance2D(0, 0, 3, 4), 5.0);
    EXPECT_TRUE(IsWithinTolerance(1.0, 1.5, 0.5));
}

TEST(RateUtilities, LegacyRandStaysWithinTheSimulatedRange)
{
    SeedLegacyRandom(12345);
    int32_t highest = 0;
    for (int i = 0; i < 200000; ++i)
    {
        const int32_t r = LegacyRand();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, kLegacyRandMax);
        highest = std::max(highest, r);
    }
    EXPECT_GT(highest, 32000);  // the whole range is used, not a narrower one
    SeedLegacyRandom(7);
    const int32_t first = LegacyRand();
    SeedLegacyRandom(7);
    EXPECT_EQ(LegacyRand(), first);
    for (int i = 0; i < 1000; ++i)
    {
        const uint32_t r = RandomInRange(uint32_t{10}, uint32_t{20});
        ASSERT_GE(r, 10u);
        ASSERT_LE(r, 20u);
    }
}

TEST(RateUtilitiesDeathTest, ContractViolations)
{
    ZELKOR_EXPECT_DEATH(DeviceCalculateMixRate(1, 1, 0, 0, 16, 12), "At least one sample rate must be set");
    // 10 bits work with a width of 16 and 12 bits with 32, but this pair does not.
    ZELKOR_EXPECT_DEATH(DeviceCalculateMixRate(1, 1, 100, 100, 32, 10), "No valid analog and gpif width combo given");
    ZELKOR_EXPECT_DEATH(Lcm(0, 6), "LCM with at least one zero input.");
    // Neighbouring numbers share no factor, so the result would be 65536 * 65537 = 4295032832,
    // above 4294967295.
    ZELKOR_EXPECT_DEATH(Lcm(65536, 65537), "LCM math function exceded U32 size.");
    ZELKOR_EXPECT_DEATH(SelectClosestIndex(std::vector<uint32_t>{}, 1), "selections can not be empty");
}

}  // namespace
}  // namespace Zelkor::Testing
