#include "export_node/FixedFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

std::string Fast(double value, int decimals)
{
    char buffer[kMaxFixedTextBytes];
    return std::string(buffer, FormatFixed(buffer, value, decimals));
}

std::string Reference(double value, int decimals)
{
    char buffer[kMaxFixedTextBytes];
    return std::string(buffer,
                       std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals).ptr);
}

TEST(FixedFormat, KnownTexts)
{
    const struct
    {
        double value;
        int decimals;
        std::string text;
    } cases[] = {
        {0.0, 9, "0.000000000"},
        {-0.5, 9, "-0.500000000"},
        {1.0 / 1024, 9, "0.000976562"},  // an exact tie rounds to even
        {3.0 / 1024, 9, "0.002929688"},  // and up when the even digit is above
        {2.5, 0, "2"},
        {-1e-12, 9, "-0.000000000"},
        {123456.789, 3, "123456.789"},
        {0.0105, 3, "0.011"},  // 0.0105 is slightly above its decimal text
        {0.0115, 3, "0.011"},  // and 0.0115 slightly below
        {1e300, 3, Reference(1e300, 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fast(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
}

TEST(FixedFormat, NonFiniteValuesAsToChars)
{
    for (double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(Fast(value, 6), Reference(value, 6));
}

// Every decimal count against std::to_chars, over the ranges export files hold and beyond.
TEST(FixedFormat, MatchesToCharsOnRandomValues)
{
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    std::uniform_int_distribution<uint64_t> bits;
    for (int i = 0; i < 200000; ++i)
    {
        const int decimals = i % 18;
        double value = 0;
        switch (i % 3)
        {
        case 0: value = std::pow(10.0, exponent(rng)) * ((i & 8) != 0 ? -1 : 1); break;
        case 1: value = std::bit_cast<double>(bits(rng)); break;
        default:
            // Times of samples: k / rate seconds.
            value = static_cast<double>(bits(rng) % 100000000) / 1e6 - 50.0;
        }
        ASSERT_EQ(Fast(value, decimals), Reference(value, decimals)) << value << " with " << decimals;
    }
}

}  // namespace
}  // namespace Zelkor::Testing
