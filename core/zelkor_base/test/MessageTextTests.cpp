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
    EXPECT_EQ(ShortenForMessage(std::string(121, 'x')), std::string(117, 'x') + "... (121 bytes)");
    EXPECT_EQ(ShortenForMessage(std::string(120, 'x')), std::string(120, 'x'));
}

}  // namespace Zelkor::Testing
