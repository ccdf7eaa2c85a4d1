/*
 * Exercises the enum macros and the conversions built on them: value to name, name to value,
 * count, value by index and fmt output. The two enumerations declared here supply the cases, one
 * with default values and one with explicit, repeated and unordered ones.
 */
#include "zelkor_base/Enum.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace Zelkor::Testing {

// Attenuation lets Alias repeat the value 10 of Probe10x, so looking up a name by value has two
// candidates and the earlier entry must win.
ZELKOR_ENUM(Coupling, AcCoupling, DcCoupling)
ZELKOR_ENUM_TYPED(Attenuation, uint8_t, Probe1x = 1, Probe10x = 10, Full = 0b000, Alias = 10)

TEST(Enum, NamesAreCutBeforeBlankOrEquals)
{
    EXPECT_EQ(EnumToName(Attenuation::Probe10x), "Probe10x");
    EXPECT_EQ(EnumToName(Attenuation::Full), "Full");
    EXPECT_EQ(EnumToName(Coupling::DcCoupling), "DcCoupling");
    EXPECT_EQ(static_cast<int>(Attenuation_impl::Attenuation::Probe1x), 1);
}

TEST(Enum, FirstEntryOfAValueGivesTheName) { EXPECT_EQ(EnumToName(Attenuation::Alias), "Probe10x"); }

TEST(Enum, ConversionErrors)
{
    try
    {
        (void)EnumToName(static_cast<Attenuation>(7));
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "No such string");
    }
    try
    {
        (void)NameToEnum<Attenuation>("probe10x");
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "No such value");
    }
    EXPECT_EQ(NameToEnum<Attenuation>("Probe10x"), Attenuation::Probe10x);
}

TEST(Enum, CountAndValueAt)
{
    static_assert(EnumCount<Attenuation>() == 4);
    EXPECT_EQ(EnumValueAt<Attenuation>(1), Attenuation::Probe10x);
    // Index 4 equals the count and still yields the zero value, while index 5 throws.
    EXPECT_EQ(EnumValueAt<Attenuation>(4), Attenuation{});
    EXPECT_THROW((void)EnumValueAt<Attenuation>(5), std::runtime_error);
}

TEST(Enum, FormatsAsNameIgnoringFormatOptions)
{
    EXPECT_EQ(fmt::format("{}", Coupling::AcCoupling), "AcCoupling");
    EXPECT_EQ(fmt::format("{:>12}", Coupling::AcCoupling), "AcCoupling");
    EXPECT_THROW((void)fmt::format("{}", static_cast<Coupling>(9)), std::runtime_error);
}

}  // namespace Zelkor::Testing
