/*
 * Pins down the helpers that build and read bit fields in registers, with bit positions given as
 * most and least significant bit, both inclusive. BitMask gives the mask for a range,
 * SetFieldInternal ORs a value into a range, and GetField and GetMaskedField take it out again,
 * shifted down or left in place. The setter builds a register up from zero: a field may be filled
 * once, and the value must fit. The death tests at the end show that breaking these requirements
 * ends the process with the failed condition in the log.
 */
#include "zelkor_base/Bits.h"
#include "zelkor_base/Enum.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {

using Utilities::BitMask;
using Utilities::GetField;
using Utilities::GetMaskedField;
using Utilities::SetFieldInternal;

// Run (binary 101) fits three bits and Wide (binary 1001) needs four; the death test on a
// three-bit field relies on that.
ZELKOR_ENUM_TYPED(TestMode, std::uint8_t, Idle = 0, Run = 5, Wide = 9)

TEST(BitMask, SetsTheInclusiveRange)
{
    EXPECT_EQ(BitMask<std::uint16_t>(15, 0), 0xFFFF);
    EXPECT_EQ(BitMask<std::uint16_t>(3, 2), 0x000C);
    EXPECT_EQ(BitMask<std::uint8_t>(7, 7), 0x80);
    EXPECT_EQ(BitMask<std::uint32_t>(31, 0), 0xFFFFFFFFu);
    // The full width is the edge case for a mask: shifting a 64-bit value by 64 is undefined in
    // C++.
    EXPECT_EQ(BitMask<std::uint64_t>(63, 0), ~std::uint64_t{0});
    EXPECT_EQ(BitMask<std::uint64_t>(63, 63), std::uint64_t{1} << 63);
    EXPECT_EQ(BitMask<std::int64_t>(63, 0), -1);
    EXPECT_EQ(BitMask<std::int64_t>(1, 0), 3);
}

TEST(SetFieldInternal, BuildsRegistersFieldByField)
{
    std::uint16_t reg16 = 0;
    SetFieldInternal(reg16, 5, 6, 4);
    EXPECT_EQ(reg16, 0x0050);
    // The false argument drops the test that the field is still clear. With the default form,
    // setting bit 4 of 0x50 again would end the process, as the death test below shows.
    SetFieldInternal<false>(reg16, 1, 4, 4);  // ORs only: the bit is already set
    EXPECT_EQ(reg16, 0x0050);
    SetFieldInternal(reg16, true, 15, 15);
    EXPECT_EQ(reg16, 0x8050);
    // Writing false ORs in a zero; it cannot clear a bit that is set.
    SetFieldInternal(reg16, false, 0, 0);
    EXPECT_EQ(reg16, 0x8050);

    std::uint32_t reg32 = 0;
    // -3 in four bits is 1101, or 0xD, and shifted up by 4 it gives 0xD0.
    SetFieldInternal(reg32, -3, 7, 4);  // two's complement in the field
    EXPECT_EQ(reg32, 0xD0u);
    SetFieldInternal(reg32, std::int64_t{-1}, 31, 8);
    EXPECT_EQ(reg32, 0xFFFFFFD0u);

    std::uint8_t reg8 = 0;
    SetFieldInternal(reg8, TestMode::Run, 3, 0);
    // 3 << 6 is 0xC0, which joins the 5 from Run to make 0xC5. Bit 32 of the value lies outside
    // the 8-bit register and is dropped without an error.
    SetFieldInternal(reg8, std::uint64_t{0x1'0000'0003}, 7, 6);  // bits beyond the register are not tested
    EXPECT_EQ(reg8, 0xC5);

    std::uint32_t full = 0;
    SetFieldInternal(full, 0xFFFFFFFFu, 31, 0);
    EXPECT_EQ(full, 0xFFFFFFFFu);
}

TEST(GetField, ReadsShiftedMaskedAndTruthForms)
{
    EXPECT_EQ(GetField<std::uint16_t>(0x00F0, 7, 4), 0xF);
    EXPECT_EQ(GetMaskedField<std::uint16_t>(0x00F0, 7, 4), 0xF0);
    EXPECT_EQ(GetField<std::uint32_t>(0x80000000u, 31, 31), 1u);
    EXPECT_EQ(GetField<std::uint8_t>(0xA5, 7, 0), 0xA5);
    // The bool form asks whether any bit of the field is set: 0x10 has bit 4. 0xCF has both bits 5
    // and 4 clear.
    EXPECT_TRUE(GetField<bool>(0x10, 5, 4));
    EXPECT_FALSE(GetField<bool>(0xCF, 5, 4));
}

TEST(BitsDeathTest, ViolatedRequirementsAreFatal)
{
    // EXPECT_DEATH matches the child's stderr, so the log has to be mirrored there before the
    // failing call.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            BitMask<std::uint16_t>(2, 3);
        },
        "Assert: msb >= lsb");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            BitMask<std::uint16_t>(16, 0);
        },
        "Assert: msb < \\( sizeof\\( T \\) \\* 8 \\)");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            std::uint16_t reg = 0;
            SetFieldInternal(reg, 1, 16, 16);
        },
        "Assert: msb < \\( sizeof\\( T \\) \\* 8 \\)");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            std::uint16_t reg = 0x0050;
            SetFieldInternal(reg, 1, 4, 4);
        },
        "Assert: Value being updated already has bits set : \\( target_value & \\( mask << lsb \\) \\) == 0");
    // Bits 6 to 4 hold 0 to 7, and 8 needs a fourth bit.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            std::uint16_t reg = 0;
            SetFieldInternal(reg, 8, 6, 4);
        },
        "Assert: Trying to set a value that is outside the range of the bits being set : "
        "\\( value & upper_mask \\) == 0");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            std::uint32_t reg = 0;
            SetFieldInternal(reg, 16, 7, 4);
        },
        "outside the range of the bits being set : \\( value & upper_mask \\) == 0");
    // For a negative value the bits above the field must all be ones. -17 ends in 0xEF, so bit 4,
    // just above the four-bit field, is zero.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            std::uint32_t reg = 0;
            SetFieldInternal(reg, -17, 7, 4);
        },
        "outside the range of the bits being set : \\( value & upper_mask \\) == upper_mask");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            std::uint8_t reg = 0;
            SetFieldInternal(reg, TestMode::Wide, 2, 0);
        },
        "outside the range of the bits being set : \\( value & upper_mask \\) == 0");
}

}  // namespace Zelkor::Testing
