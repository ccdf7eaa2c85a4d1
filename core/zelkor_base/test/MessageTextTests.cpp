/*
 * Checks the helpers that make arbitrary text fit for a message: two cut it to a byte limit, with
 * or without the original length, and one turns control characters into escapes so that the text
 * stays on one line.
 */
#include "zelkor_base/MessageText.h"

#include <gtest/gtest.h>

#include <string>

namespace Zelkor::Testing {

TEST(ShortenForMessage, KeepsShortTextAndCutsLongTextWithItsLength)
{
    struct Case
    {
        std::string text;
        std::size_t limit;
        std::string shown;
    };
    // The limit covers the kept text and the three dots, not the length note: limit 4 keeps one
    // byte. Below 3 the dots still appear whole. With limit 6, three bytes would end inside the
    // two-byte character, so only "ab" stays; limit 7 has room for it.
    const Case cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcdefgh", 4, "a... (8 bytes)"},
        {"abcdefgh", 2, "... (8 bytes)"},
        // A two-byte sequence that would be cut in half is left out whole.
        {"ab\xC3\xA9"
         "defgh",
         6, "ab... (9 bytes)"},
        {"ab\xC3\xA9"
         "defgh",
         7,
         "ab\xC3\xA9"
         "... (9 bytes)"},
        {std::string(10'000'000, 'o'), 12, "ooooooooo... (10000000 bytes)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShortenForMessage(c.text, c.limit), c.shown) << c.text.substr(0, 20) << " " << c.limit;
    // Without a limit argument 120 bytes fit; one more leaves 117 and the dots.
    EXPECT_EQ(ShortenForMessage(std::string(121, 'x')), std::string(117, 'x') + "... (121 bytes)");
    EXPECT_EQ(ShortenForMessage(std::string(120, 'x')), std::string(120, 'x'));
}

TEST(CutForMessage, KeepsShortTextAndCutsLongTextWithoutALength)
{
    EXPECT_EQ(CutForMessage("abcd", 4), "abcd");
    EXPECT_EQ(CutForMessage("abcdefgh", 4), "a...");
    EXPECT_EQ(CutForMessage("abcdefgh", 2), "...");
    EXPECT_EQ(CutForMessage("ab\xC3\xA9"
                            "defgh",
                            6),
              "ab...");
    // ShortenForMessage is the same cut with the length beside it.
    const std::string text(300, 'x');
    EXPECT_EQ(ShortenForMessage(text, 60), CutForMessage(text, 60) + " (300 bytes)");
}

TEST(OneLineForMessage, WritesEveryControlCharacterAsAnEscape)
{
    EXPECT_EQ(OneLineForMessage("plain text, caf\xC3\xA9 \"quoted\" \\"), "plain text, caf\xC3\xA9 \"quoted\" \\");
    // The explicit length of 10 is needed because the text contains a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(OneLineForMessage(std::string("a\nb\r\tc\x1f\x7f\0d", 10)),
              R"(a\u000ab\u000d\u0009c\u001f\u007f\u0000d)");
    EXPECT_EQ(OneLineForMessage(""), "");
}

}  // namespace Zelkor::Testing
