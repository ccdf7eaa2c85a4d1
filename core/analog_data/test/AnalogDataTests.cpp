/*
 * Checks one run of samples together with its pyramid of min/max values, and the small types it
 * works with: the statistics value, the linear transform and its JSON form. Small cases pin down
 * exact results, error texts and level sizes. Random data and a lone outlier then compare range
 * statistics and value searches with plain scans, which must agree whether an answer comes from
 * the pyramid or from single samples. Statistics are accumulated by merging into an empty value,
 * so the first test, which shows that value to be neutral, carries the expectations of the later
 * ones.
 */
#include "analog_data/AnalogData.h"
#include "analog_data/LinearTransform.h"
#include "zelkor_base/JsonText.h"

#include <gtest/gtest.h>

#include <random>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

std::shared_ptr<const AnalogData> MakeData(std::vector<int16_t> samples)
{
    return std::make_shared<AnalogData>(std::make_shared<const std::vector<int16_t>>(std::move(samples)));
}

// The narrow default range makes equal values frequent, which brings out differences between
// strict and inclusive searches.
std::vector<int16_t> RandomSamples(size_t n, std::mt19937& rng, int16_t lo = -40, int16_t hi = 40)
{
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<int16_t> samples(n);
    for (auto& s : samples)
        s = static_cast<int16_t>(dist(rng));
    return samples;
}

TEST(AnalogStatsTest, EmptyValueIsTheIdentityOfMerge)
{
    AnalogStats empty;
    // The minimum starts at the largest int16_t and the maximum at the smallest, so the first
    // value merged replaces both.
    EXPECT_EQ(empty, AnalogStats(32767, -32768));
    EXPECT_TRUE(empty.IsEmpty());
    AnalogStats s(-3, 9);
    s.Merge(empty);
    EXPECT_EQ(s, AnalogStats(-3, 9));
    // Merged in the other direction too, since the empty value has to be neutral on either side.
    empty.Merge(AnalogStats(-3, 9));
    EXPECT_EQ(empty, AnalogStats(-3, 9));
    s.Merge(AnalogStats(-10, 2));
    EXPECT_EQ(s, AnalogStats(-10, 9));
    EXPECT_EQ(fmt::format("{}", s), "{min=-10, max=9}");
}

TEST(LinearTransformTest, ApplyInverseComposeAndRanges)
{
    const LinearTransform t{2, 1};
    EXPECT_DOUBLE_EQ(t.Apply(0.5), 2.0);
    EXPECT_DOUBLE_EQ(t.Apply(int16_t{-3}), -5.0);
    // y = 2x + 1 solved for x gives 0.5y - 0.5.
    EXPECT_EQ(t.Inverse(), LinearTransform(0.5, -0.5));
    // The first argument is applied first: 10 * (2x + 1) - 3 = 20x + 7. The opposite order would
    // give 20x - 5.
    const LinearTransform composed = ComposeLinearTransforms(t, {10, -3});
    EXPECT_EQ(composed, LinearTransform(20, 7));
    EXPECT_DOUBLE_EQ(composed.Apply(0.5), 17.0);
    // Maps 100 to 5 and stretches differences by 0.5.
    const LinearTransform fromRanges = LinearTransform::FromRanges(200, 100, 100, 5);
    EXPECT_DOUBLE_EQ(fromRanges.Apply(100.0), 5.0);
    EXPECT_DOUBLE_EQ(fromRanges.Apply(300.0), 105.0);
    EXPECT_EQ(LinearTransform(200, 100, 100, 5), fromRanges);
    EXPECT_EQ(LinearTransform(), LinearTransform(1.0, 0.0));
    // A scale of 0 has no inverse; the result is an infinite scale, not an exception.
    EXPECT_TRUE(std::isinf(LinearTransform(0, 1).Inverse().mScale));
}

TEST(LinearTransformTest, SinglePrecisionFormRoundsTheCoefficientsFirst)
{
    // 0.1 is not exact in either precision; the float form must equal float arithmetic.
    const LinearTransform t{0.1, 1e-9};
    const float expected = 1234.0f * 0.1f + 1e-9f;
    EXPECT_EQ(t.ApplyFloat(1234), expected);
    EXPECT_NE(static_cast<double>(t.ApplyFloat(1234)), t.Apply(int16_t{1234}));
}

TEST(LinearTransformTest, JsonForm)
{
    EXPECT_EQ(ToJsonText(LinearTransform(2, 1)), R"({"scale":2.0,"translation":1.0})");
    LinearTransform read;
    // Keys may come in either order, and a whole number is accepted for a floating-point field.
    ReadJsonText(read, R"({"translation": -0.25, "scale": 3})");
    EXPECT_EQ(read, LinearTransform(3, -0.25));
    // Both keys are required, and a number written as a string is refused.
    EXPECT_THROW(ReadJsonText(read, R"({"scale": 3})"), std::exception);
    EXPECT_THROW(ReadJsonText(read, R"({"scale": "3", "translation": 0})"), std::exception);
}

TEST(AnalogDataTest, DefaultAndMovedFromHaveNoSamples)
{
    AnalogData empty;
    EXPECT_EQ(empty.GetSampleCount(), 0u);
    EXPECT_TRUE(empty.GetSamples().empty());
    EXPECT_EQ(empty.GetMemorySize(), 0u);
    EXPECT_EQ(empty.GetTypeName(), "Zelkor::Graph::AnalogData");

    // 40 samples are enough for the run to have pyramid entries, so the move has both samples and
    // levels to hand over.
    AnalogData full(std::make_shared<const std::vector<int16_t>>(std::vector<int16_t>(40, 7)));
    AnalogData taken(std::move(full));
    EXPECT_EQ(taken.GetSampleCount(), 40u);
    EXPECT_EQ(taken.GetTypeName(), "Zelkor::Graph::AnalogData");
    EXPECT_EQ(full.GetSampleCount(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_TRUE(full.GetStatsLevels().empty());
    EXPECT_EQ(full.GetMemorySize(), 0u);
}

TEST(AnalogDataTest, GetSampleIsBoundsTested)
{
    const auto data = MakeData({1, 2, 3});
    EXPECT_EQ(data->GetSample(2), 3);
    // Written out instead of EXPECT_THROW because the text of the exception is checked as well as
    // its type.
    try
    {
        data->GetSample(3);
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    EXPECT_THROW(AnalogData().GetSample(0), std::out_of_range);
}

TEST(AnalogDataTest, PyramidLevelSizes)
{
    struct Case
    {
        size_t samples;
        std::vector<size_t> levels;
    };
    // The first level has one entry for each full group of 16 samples, and each further level half
    // as many, rounded down, until one is left: 1000 samples give 62, 31, 15, 7, 3, 1. At least
    // two levels exist, so 16 samples give 1 and 0, and no samples give 0 and 0.
    const Case cases[] = {
        {0, {0, 0}},  {15, {0, 0}},    {16, {1, 0}},        {31, {1, 0}}, {32, {2, 1}},
        {48, {3, 1}}, {80, {5, 2, 1}}, {128, {8, 4, 2, 1}}, {40, {2, 1}}, {1000, {62, 31, 15, 7, 3, 1}},
    };
    for (const auto& c : cases)
    {
        const auto data = MakeData(std::vector<int16_t>(c.samples, 0));
        std::vector<size_t> sizes;
        for (const auto& level : data->GetStatsLevels())
            sizes.push_back(level.size());
        EXPECT_EQ(sizes, c.levels) << c.samples << " samples";
        // The block count equals the size of the first level; samples left over after the last
        // full group do not count.
        EXPECT_EQ(data->GetBlockCount(), static_cast<int32_t>(c.samples / 16)) << c.samples << " samples";
    }
}

TEST(AnalogDataTest, PyramidEntriesAreMinMaxOfTheirGroups)
{
    std::mt19937 rng(7);
    // 597 samples: 37 full groups, an odd number, so halving drops an entry, plus 5 samples
    // outside the groups.
    const auto samples = RandomSamples(16 * 37 + 5, rng, -1000, 1000);
    const auto data = MakeData(samples);
    const auto& levels = data->GetStatsLevels();
    for (size_t k = 0; k < levels.size(); ++k)
        for (size_t j = 0; j < levels[k].size(); ++j)
        {
            // Entry j of level k covers [j * width, (j + 1) * width). On level 2 the width is 64,
            // so entry 3 covers samples 192 to 255.
            const size_t width = 16u << k;
            AnalogStats expected;
            for (size_t i = j * width; i < (j + 1) * width; ++i)
                expected.Merge(samples[i]);
            ASSERT_EQ(levels[k][j], expected) << "level " << k << " entry " << j;
        }
}

TEST(AnalogDataTest, MemorySize)
{
    auto samples = std::make_shared<std::vector<int16_t>>();
    // Reserving first lets assign fill the buffer without reallocating.
    samples->reserve(16);
    samples->assign(16, 1);
    EXPECT_EQ(AnalogData(samples).GetMemorySize(), 80u + 32u + 24u * 32u + 4u * 1u);
}

TEST(AnalogDataTest, StatsAndSearchesOnSmallCases)
{
    // 40 samples: the last 8 belong to no group but are still searched and counted.
    std::vector<int16_t> samples(40, 0);
    samples[39] = 5;
    const auto data = MakeData(samples);
    // The two full groups cover samples 0 to 31, so the 5 at sample 39 can only be found by
    // looking at the tail itself.
    EXPECT_EQ(data->FindNextValueGT(0, 0), 39);
    EXPECT_EQ(data->GetStats({0, 40}), AnalogStats(0, 5));
    EXPECT_EQ(data->GetStats({3, 3}), AnalogStats());
    EXPECT_EQ(data->FindNextValueGE(0, 5), 39);
    EXPECT_EQ(data->FindNextValueGT(0, 5), AnalogData::kNotFound);
    EXPECT_EQ(data->FindNextValueLT(0, 0), AnalogData::kNotFound);
    // A start at or past the sample count is a miss, not an error, unlike the ranges given to
    // GetStats below.
    EXPECT_EQ(data->FindNextValueGE(40, 0), AnalogData::kNotFound);
    EXPECT_EQ(data->FindNextValueGE(1000, 0), AnalogData::kNotFound);
    EXPECT_THROW(data->GetStats({0, 41}), std::out_of_range);
    // A reversed range throws, as do an end past the last sample and a negative start; only begin
    // equal to end gives the empty value.
    EXPECT_THROW(data->GetStats({5, 4}), std::out_of_range);
    EXPECT_THROW(data->GetStats({-1, 4}), std::out_of_range);
}

// Every query compared with a plain scan, over lengths around the group and the search
// thresholds and a few larger ones.
TEST(AnalogDataTest, MatchesBruteForceOnRandomData)
{
    std::mt19937 rng(1234);
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 40, 48, 255, 256, 600, 1027, 5000})
    {
        const auto samples = RandomSamples(n, rng);
        const auto data = MakeData(samples);
        // n itself is included, so ranges can end at the last sample and searches can start at the
        // end. With n = 0 both positions are 0.
        std::uniform_int_distribution<size_t> pos(0, n);
        for (int trial = 0; trial < 400; ++trial)
        {
            size_t a = pos(rng);
            size_t b = pos(rng);
            if (a > b)
                std::swap(a, b);
            AnalogStats expected;
            for (size_t i = a; i < b; ++i)
                expected.Merge(samples[i]);
            ASSERT_EQ(data->GetStats({int64_t(a), int64_t(b)}), expected) << n << " [" << a << "," << b << ")";

            // Goes 5 beyond the sample range on both sides, so some thresholds match nothing and
            // others match at once.
            const auto value = static_cast<int16_t>(std::uniform_int_distribution<int>(-45, 45)(rng));
            // The reference search: a plain walk from a that gives kNotFound on a miss, as the
            // tested functions do.
            auto scan = [&](auto test) -> int64_t {
                for (size_t i = a; i < n; ++i)
                    if (test(samples[i]))
                        return int64_t(i);
                return AnalogData::kNotFound;
            };
            const auto start = static_cast<uint32_t>(a);
            ASSERT_EQ(data->FindNextValueGE(start, value), scan([&](int16_t s) { return s >= value; })) << n;
            ASSERT_EQ(data->FindNextValueGT(start, value), scan([&](int16_t s) { return s > value; })) << n;
            ASSERT_EQ(data->FindNextValueLE(start, value), scan([&](int16_t s) { return s <= value; })) << n;
            ASSERT_EQ(data->FindNextValueLT(start, value), scan([&](int16_t s) { return s < value; })) << n;
        }
    }
}

// A single sample far away from the start, found through the pyramid from every start
// that leaves more than 32 samples.
TEST(AnalogDataTest, SearchFindsALoneSampleFromAnyStart)
{
    // 1075 samples: 67 full groups and a tail of 3.
    const size_t n = 16 * 67 + 3;
    // The targets are the first and last sample of the first group, the first of the second, one
    // in the middle, the last grouped sample (1071) and the last of the tail (1074).
    for (size_t target : {size_t{0}, size_t{15}, size_t{16}, size_t{500}, n - 4, n - 1})
    {
        std::vector<int16_t> samples(n, 0);
        samples[target] = 100;
        const auto data = MakeData(samples);
        // Includes n, where nothing is left to search, and starts past the target, which must
        // miss.
        for (size_t start = 0; start <= n; ++start)
        {
            const int64_t expected = start <= target ? int64_t(target) : AnalogData::kNotFound;
            ASSERT_EQ(data->FindNextValueGE(uint32_t(start), 1), expected) << target << " from " << start;
            // No sample is negative, so this search always fails and shows that skipping groups
            // invents no match.
            ASSERT_EQ(data->FindNextValueLE(uint32_t(start), -1), AnalogData::kNotFound);
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing
