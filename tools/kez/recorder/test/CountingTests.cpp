// The one rule by which the notes agree with a count: exactly one is singular, whatever the
// count's type; zero, many, a negative setting and the largest count are plural.
#include "kez/recorder/Counting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace Zelkor::Testing {
namespace {

TEST(Counting, OneIsSingularAndEveryOtherCountPlural)
{
    struct Case
    {
        std::string counted;
        std::string_view verb;
        const char* expected;
        const char* expectedVerb;
    } cases[] = {
        {Counting::CountOf(uint64_t{1}, "message"), Counting::WasOrWere(uint64_t{1}), "1 message", "was"},
        {Counting::CountOf(uint64_t{0}, "message"), Counting::WasOrWere(uint64_t{0}), "0 messages", "were"},
        {Counting::CountOf(size_t{10}, "waveform chunk"), Counting::WasOrWere(size_t{10}), "10 waveform chunks",
         "were"},
        {Counting::CountOf(int32_t{1}, "whole waveform"), Counting::WasOrWere(int32_t{1}), "1 whole waveform", "was"},
        {Counting::CountOf(int32_t{2}, "whole waveform"), Counting::WasOrWere(int32_t{2}), "2 whole waveforms", "were"},
        // minWaveforms is a setting: a negative one is counted as it was given.
        {Counting::CountOf(int32_t{-1}, "whole waveform"), Counting::WasOrWere(int32_t{-1}), "-1 whole waveforms",
         "were"},
        {Counting::CountOf(std::numeric_limits<uint64_t>::max(), "incomplete waveform"),
         Counting::WasOrWere(std::numeric_limits<uint64_t>::max()), "18446744073709551615 incomplete waveforms",
         "were"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.counted, c.expected);
        EXPECT_EQ(c.verb, c.expectedVerb) << c.expected;
    }
}

}  // namespace
}  // namespace Zelkor::Testing
