/*
 * Checks the string helpers for splitting, trimming, hex and number parsing, number formatting and
 * UTF conversion. Most tests walk a table of inputs and expected results, with the entries chosen
 * at the edges: empty text, a trailing delimiter, the last value that fits and the first that does
 * not. The parsing tests give the target a known value before a call that must fail, so that a
 * stray write would show.
 */
#include "zelkor_base/TextUtilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace Zelkor::Testing {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Utilities::SplitString;

TEST(SplitString, KeepsInnerEmptyPiecesButNoEmptyLastOne)
{
    struct Case
    {
        std::string_view text, delimiter;
        std::vector<std::string> pieces;
    };
    // A delimiter ends the piece before it, and what follows the last one counts only if it is not
    // empty: "a,b," gives two pieces and "," gives a single empty one. Matches are taken from the
    // left, so "a:::b" is cut at its first two colons and keeps ":b".
    const Case cases[] = {
        {"a,b", ",", {"a", "b"}},
        {",a", ",", {"", "a"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {",", ",", {""}},
        {"abc", ",", {"abc"}},
        {"a::b::", "::", {"a", "b"}},
        {"a:::b", "::", {"a", ":b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitString(c.text, c.delimiter), c.pieces) << "'" << c.text << "' by '" << c.delimiter << "'";
}

// An empty delimiter would match at each position without moving forward, so it is refused instead
// of searched for.
TEST(SplitString, EmptyDelimiterIsRejected) { EXPECT_THROW(SplitString("a,b", ""), std::out_of_range); }

TEST(Trim, RemovesClassicBlanksOnTheAskedSides)
{
    struct Case
    {
        std::string_view text, left, right, both;
    };
    // Blanks between other characters stay, as in "x y". In "\xa0x" the escape ends before the x,
    // which is not a hex digit, so the text is two characters long.
    const Case cases[] = {
        {" \tx y\r\n", "x y\r\n", " \tx y", "x y"},
        {"\v\fx\f\v", "x\f\v", "\v\fx", "x"},
        {"x", "x", "x", "x"},
        {" \t\r\n", "", "", ""},
        {"", "", "", ""},
        {"\xa0x", "\xa0x", "\xa0x", "\xa0x"},  // not a blank in the classic locale
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Utilities::LeftTrim(c.text), c.left);
        EXPECT_EQ(Utilities::RightTrim(c.text), c.right);
        EXPECT_EQ(Utilities::Trim(c.text), c.both);
    }
}

TEST(HexToBytes, ReadsPairsAsScanfDoes)
{
    struct Case
    {
        std::string_view text;
        std::vector<std::uint8_t> bytes;
    };
    // Input that is not clean hex raises no error. A lone last digit is dropped ("abc" gives AB),
    // a pair stops at its first bad character ("1z" gives 01), a pair without digits gives 00, and
    // a leading blank is skipped (" 7" gives 07).
    const Case cases[] = {
        {"0A1b", {0x0A, 0x1B}}, {"abc", {0xAB}}, {"", {}},       {"ff00", {0xFF, 0x00}},
        {"1z", {0x01}},         {"zz", {0x00}},  {" 7", {0x07}},
    };
    for (const auto& c : cases)
        EXPECT_THAT(Utilities::HexToBytes(c.text), ElementsAreArray(c.bytes)) << c.text;
}

TEST(FromString, ParsesAndNarrowsLikeTheStandardConversions)
{
    std::int8_t i8 = 0;
    // The blank in front is skipped and parsing stops at the first character that cannot belong to
    // the number, so the trailing text is no error.
    Utilities::FromString(i8, " -12xyz");
    EXPECT_EQ(i8, -12);
    // 300 is 256 + 44, so the low 8 bits leave 44.
    Utilities::FromString(i8, "300");  // through long, then cut to 8 bits
    EXPECT_EQ(i8, static_cast<std::int8_t>(300));
    std::int32_t i32 = 0;
    Utilities::FromString(i32, "2147483647");
    EXPECT_EQ(i32, 2147483647);
    std::int64_t i64 = 0;
    Utilities::FromString(i64, "-9223372036854775808");
    EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
    std::uint8_t u8 = 0;
    Utilities::FromString(u8, "255");
    EXPECT_EQ(u8, 255);
    std::uint32_t u32 = 0;
    Utilities::FromString(u32, "4000000000");
    EXPECT_EQ(u32, 4000000000u);
    std::uint64_t u64 = 0;
    Utilities::FromString(u64, "18446744073709551615");
    EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
    float f = 0;
    Utilities::FromString(f, "2.5e1");
    EXPECT_FLOAT_EQ(f, 25.0f);
    double d = 0;
    Utilities::FromString(d, "  -0.125 rest");
    EXPECT_DOUBLE_EQ(d, -0.125);
}

TEST(FromString, FailuresLeaveTheTargetUnchanged)
{
    // Seven appears in none of the inputs, so finding it afterwards shows that the failed calls
    // stored nothing. Text without a number is an invalid argument, while a number too large for
    // the type is out of range.
    std::int32_t i32 = 7;
    EXPECT_THROW(Utilities::FromString(i32, "abc"), std::invalid_argument);
    EXPECT_THROW(Utilities::FromString(i32, ""), std::invalid_argument);
    EXPECT_EQ(i32, 7);
    std::int64_t i64 = 7;
    // This is 2^63, one more than the largest signed 64-bit value.
    EXPECT_THROW(Utilities::FromString(i64, "9223372036854775808"), std::out_of_range);
    EXPECT_EQ(i64, 7);
    std::uint64_t u64 = 7;
    // This is 2^64, one more than the largest unsigned 64-bit value.
    EXPECT_THROW(Utilities::FromString(u64, "18446744073709551616"), std::out_of_range);
    EXPECT_EQ(u64, 7u);
    double d = 7;
    EXPECT_THROW(Utilities::FromString(d, "1e999"), std::out_of_range);
    EXPECT_EQ(d, 7);
}

TEST(FromString, NarrowTargetsConvertThroughA32BitLong)
{
    // Within 32 bits an 8-bit target keeps the low bits; beyond them the conversion itself is
    // out of range, where a 64-bit long would have let the narrowing cut the number silently.
    struct SignedCase
    {
        std::string_view text;
        std::optional<std::int32_t> value;  // none: out of range
    };
    // The limits themselves are followed by their nearest neighbours outside. 4294967297 is 2^32 +
    // 1, so keeping its low 32 bits would quietly give 1; it must be refused instead.
    const SignedCase signedCases[] = {
        {"2147483647", 2147483647},   {" -2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"4294967297", std::nullopt}, {"9223372036854775807", std::nullopt},
    };
    for (const auto& c : signedCases)
    {
        // Both targets start afresh for each case, so a value stored by an earlier one cannot hide
        // a write.
        std::int32_t i32 = 7;
        std::int8_t i8 = 7;
        const std::string text(c.text);
        if (c.value)
        {
            Utilities::FromString(i32, text);
            // The 8-bit target fails only where the 32-bit one does. 2147483647 is accepted and
            // its low byte FF becomes -1, and -2147483648 becomes 0.
            Utilities::FromString(i8, text);
            EXPECT_EQ(i32, *c.value) << text;
            EXPECT_EQ(i8, static_cast<std::int8_t>(*c.value)) << text;
        }
        else
        {
            EXPECT_THROW(Utilities::FromString(i32, text), std::out_of_range) << text;
            EXPECT_THROW(Utilities::FromString(i8, text), std::out_of_range) << text;
            EXPECT_EQ(i32, 7) << text;
            EXPECT_EQ(i8, 7) << text;
        }
    }

    struct UnsignedCase
    {
        std::string_view text;
        std::optional<std::uint32_t> value;  // none: out of range
    };
    // The size of the number is checked before the sign is applied: " -4294967295" fits and
    // negates to 2^32 - 4294967295 = 1, while "-4294967296" is already too large.
    // 18446744069414584321 is 2^64 - 2^32 + 1, so negating it in 64 bits would give 4294967295 and
    // hide the overflow.
    const UnsignedCase unsignedCases[] = {
        {"4294967295", 4294967295u},
        {"-1", 4294967295u},  // a minus sign negates, as strtoul does
        {" -4294967295", 1u},
        {"-0", 0u},
        {"4294967296", std::nullopt},
        {"-4294967296", std::nullopt},
        {"18446744069414584321", std::nullopt},  // its 64-bit negation would fit 32 bits
        {"18446744073709551615", std::nullopt},
    };
    for (const auto& c : unsignedCases)
    {
        std::uint32_t u32 = 7;
        std::uint8_t u8 = 7;
        const std::string text(c.text);
        if (c.value)
        {
            Utilities::FromString(u32, text);
            // 4294967295 is cut to 255 here, and 1 stays 1.
            Utilities::FromString(u8, text);
            EXPECT_EQ(u32, *c.value) << text;
            EXPECT_EQ(u8, static_cast<std::uint8_t>(*c.value)) << text;
        }
        else
        {
            EXPECT_THROW(Utilities::FromString(u32, text), std::out_of_range) << text;
            EXPECT_THROW(Utilities::FromString(u8, text), std::out_of_range) << text;
            EXPECT_EQ(u32, 7u) << text;
            EXPECT_EQ(u8, 7u) << text;
        }
    }
}

TEST(DoubleToStringWithPrecision, TrimsTrailingZerosUnlessPrecisionIsZero)
{
    struct Case
    {
        double value;
        std::int32_t precision;
        std::string_view text;
    };
    // The value is rounded to the precision first and trimmed afterwards: 0.001 at 2 becomes 0.00
    // and then "0", and 100.0 becomes 100.00 and then "100", with the zeros before the point kept.
    // At precision 0 there is no point to stop at, and trimming would turn "10" into "1".
    const Case cases[] = {
        {1.5, 3, "1.5"}, {2.0, 2, "2"},      {100.0, 2, "100"}, {0.25, 0, "0"},
        {10.0, 0, "10"}, {-1.26, 1, "-1.3"}, {0.001, 2, "0"},   {1234.5678, 2, "1234.57"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utilities::DoubleToStringWithPrecision(c.value, c.precision), c.text)
            << c.value << " at " << c.precision;
}

TEST(Utf, RoundTripsEveryPlane)
{
    struct Case
    {
        std::string_view utf8;
        std::u16string_view utf16;
    };
    // The entries cover UTF-8 sequences of one to four bytes. U+FFFF is the last code point that
    // fits one UTF-16 unit; the two entries after it need a surrogate pair.
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xef\xbf\xbf", u"\uffff"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Utilities::ConvertUtf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utilities::ConvertUtf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Utf, IllFormedInputIsABadConversion)
{
    // The length of each entry is found from its terminator, so none may contain a zero byte. Both
    // overlong forms would decode to U+002F, which fits in one byte; the encoded surrogate is
    // U+D800, and F4 90 80 80 is U+110000, the first value past the limit.
    const std::string_view badUtf8[] = {
        "\x80",              // continuation without a lead byte
        "\xc3",              // cut sequence
        "\xc3\x28",          // lead byte followed by a non-continuation
        "\xc0\xaf",          // overlong
        "\xe0\x80\xaf",      // overlong
        "\xed\xa0\x80",      // encoded surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xff",
    };
    for (const auto text : badUtf8)
    {
        try
        {
            // ADD_FAILURE records the accepted input and lets the loop go on to the remaining
            // ones.
            Utilities::ConvertUtf8ToUtf16(text);
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(std::string(text));
        }
        catch (const std::range_error& e)
        {
            EXPECT_STREQ(e.what(), "bad conversion");
        }
    }
    const std::u16string badUtf16[] = {
        std::u16string(1, char16_t(0xD800)),
        std::u16string(1, char16_t(0xDC00)),
        std::u16string{char16_t(0xD800), u'a'},
        std::u16string{char16_t(0xDC00), char16_t(0xD800)},
    };
    for (const auto& text : badUtf16)
        EXPECT_THROW(Utilities::ConvertUtf16ToUtf8(text), std::range_error);
}

}  // namespace Zelkor::Testing
