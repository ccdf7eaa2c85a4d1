/*
 * Tests the parsing of unsigned 64-bit numbers, decimal or hexadecimal after 0x. One table lists
 * accepted texts with their values, the other the refused ones with the exception type and the
 * exact message, which tells apart no digits, leftover characters and a value too large.
 */
#include "zelkor_base/NumberParsing.h"

#include <gtest/gtest.h>

#include <variant>

namespace Zelkor::Testing {

TEST(ParseUnsignedInteger, DecimalAndPrefixedHexadecimal)
{
    struct Case
    {
        std::string_view text;
        std::uint64_t value;
    };
    // Leading zeros do not mean octal, and they do not count against the range: 19 hex digits are
    // fine when the value is 1.
    const Case cases[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"12", 12},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"0xFFFFFFFFFFFFFFFF", 18446744073709551615ull},
        {"0x0000000000000000001", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseUnsignedInteger(c.text), c.value) << c.text;
    EXPECT_EQ(ParseUnsignedInteger(std::string("42")), 42u);
    EXPECT_EQ(ParseUnsignedInteger("0x10"), 16u);
}

TEST(ParseUnsignedInteger, ErrorTexts)
{
    enum Kind
    {
        Invalid,
        Range
    };
    struct Case
    {
        std::string_view text;
        Kind kind;
        std::string_view error;
    };
    // After a prefix with something behind it, the message quotes the text without the prefix. A
    // bare "0x" is read as decimal instead: 0 is parsed and the x is left over. Range errors win
    // over leftovers, as the number ending in x shows.
    const Case cases[] = {
        {"0x", Invalid, "Invalid input '0x'. 1 unparsed characters present."},
        {"", Invalid, "Invalid input ''. No conversion could be performed."},
        {"-1", Invalid, "Invalid input '-1'. No conversion could be performed."},
        {" 1", Invalid, "Invalid input ' 1'. No conversion could be performed."},
        {"+1", Invalid, "Invalid input '+1'. No conversion could be performed."},
        {"18446744073709551616", Range, "Invalid input '18446744073709551616'. Number out of range."},
        {"0x10000000000000000", Range, "Invalid input '10000000000000000'. Number out of range."},
        {"99999999999999999999x", Range, "Invalid input '99999999999999999999x'. Number out of range."},
        {"12ab", Invalid, "Invalid input '12ab'. 2 unparsed characters present."},
        {"1 ", Invalid, "Invalid input '1 '. 1 unparsed characters present."},
        {"0xZZ", Invalid, "Invalid input 'ZZ'. No conversion could be performed."},
        {"0x1g", Invalid, "Invalid input '1g'. 1 unparsed characters present."},
        {"1,000", Invalid, "Invalid input '1,000'. 4 unparsed characters present."},
    };
    for (const auto& c : cases)
    {
        try
        {
            ParseUnsignedInteger(c.text);
            ADD_FAILURE() << "accepted '" << c.text << "'";
        }
        catch (const std::out_of_range& e)
        {
            // Neither exception type derives from the other, so the handler that runs identifies
            // the type thrown, and the kind is checked against it.
            EXPECT_EQ(c.kind, Range) << c.text;
            EXPECT_EQ(e.what(), c.error);
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(c.kind, Invalid) << c.text;
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

}  // namespace Zelkor::Testing
