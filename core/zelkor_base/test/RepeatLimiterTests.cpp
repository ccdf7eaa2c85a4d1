/*
 * Drives a rate limiter for repeated log lines with a hand-moved clock, so the timing cases run
 * without waiting. LimitedLines sets the time, asks the limiter about an occurrence, a due report
 * or the held remainder, and records what comes out as text. The tests compare those records with
 * exact lists, or add up the counts to show that no occurrence is lost. A sequence that ends with
 * End also sees what was still held.
 */
#include "zelkor_base/RepeatLimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// A limiter on a clock that the test moves; the lines it lets through, as "+ms:repeats".
struct LimitedLines
{
    RepeatLimiter::TimePoint now{};
    // The clock lambda captures this, so a copied or moved LimitedLines would still read the time
    // of the original object.
    RepeatLimiter limiter{1s, [this] { return now; }};
    std::vector<std::string> lines;

    void At(std::chrono::milliseconds t) { now = RepeatLimiter::TimePoint{} + t; }
    void Occur()
    {
        // The test is on the optional, not on the number: the first occurrence yields an engaged 0
        // and must be recorded, while an empty result means it was held.
        if (const auto repeats = limiter.Occur())
            Line(*repeats);
    }
    void Due()
    {
        // Here a plain 0 means that there is nothing to report, unlike in Occur.
        if (const uint64_t repeats = limiter.TakeDue())
            Line(repeats);
    }
    void End()
    {
        if (const uint64_t repeats = limiter.TakeHeld())
            Line(repeats);
    }
    void Line(uint64_t repeats)
    {
        lines.push_back(std::to_string((now - RepeatLimiter::TimePoint{}) / 1ms) + ":" + std::to_string(repeats));
    }
};

TEST(RepeatLimiter, FirstAtOnceThenAtMostOnceAnIntervalWithTheCountSinceTheLineBefore)
{
    struct Case
    {
        const char* name;
        // Times in ms; a negative one is a look without an occurrence (TakeDue); the run ends after the last.
        std::vector<int> events;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a single occurrence", {5}, {"5:0"}},
        {"a burst within the interval", {0, 1, 2, 3, 999}, {"0:0", "999:4"}},
        {"one a millisecond for 2.5 s", {}, {"0:0", "1000:1000", "2000:1000", "2500:500"}},
        {"the interval passed with none held: a line without a number", {0, 1500, 3000}, {"0:0", "1500:0", "3000:0"}},
        {"the line after a held one counts it and itself", {0, 10, 1010}, {"0:0", "1010:2"}},
        {"a look before the interval passed reports nothing", {0, 10, -500, -1010, 2100}, {"0:0", "1010:1", "2100:0"}},
        {"a look with none held reports nothing", {0, -2000, 2500}, {"0:0", "2500:0"}},
    };
    for (const Case& c : cases)
    {
        LimitedLines limited;
        std::vector<int> events = c.events;
        // An empty list stands for 0 to 2500 ms, 2501 occurrences, which the four lines account
        // for as 1 + 1000 + 1000 + 500.
        if (events.empty())
            for (int t = 0; t <= 2500; ++t)
                events.push_back(t);
        for (const int t : events)
        {
            limited.At(std::chrono::milliseconds(t < 0 ? -t : t));
            if (t < 0)
                limited.Due();
            else
                limited.Occur();
        }
        limited.End();
        EXPECT_EQ(limited.lines, c.lines) << c.name;
    }
}

TEST(RepeatLimiter, TheLinesAddUpToEveryOccurrence)
{
    LimitedLines limited;
    uint64_t occurrences = 0;
    // Steps of 7 ms give 715 occurrences. The first multiple of 7 past a second is 1001, so lines
    // come 143 occurrences apart: 1 + 4 * 143 = 573, and End reports the other 142.
    for (int t = 0; t < 5000; t += 7)
    {
        limited.At(std::chrono::milliseconds(t));
        limited.Occur();
        ++occurrences;
    }
    limited.End();
    uint64_t reported = 0;
    for (const std::string& line : limited.lines)
    {
        const uint64_t repeats = std::stoull(line.substr(line.find(':') + 1));
        // A line without a number stands for the one occurrence that caused it; other counts
        // already include their own.
        reported += repeats == 0 ? 1 : repeats;
    }
    EXPECT_EQ(reported, occurrences);
    EXPECT_EQ(limited.lines.size(), 6u);  // at 0, 1001, 2002, 3003, 4004 and the end
}

TEST(RepeatLimiter, AfterTheEndTheNextOccurrenceIsLoggedAtOnce)
{
    LimitedLines limited;
    limited.At(0ms);
    limited.Occur();
    limited.At(10ms);
    limited.Occur();
    // Taking the held count also starts afresh: the occurrence at 20 ms passes although the first
    // line is only 20 ms old.
    limited.End();
    limited.At(20ms);
    limited.Occur();
    limited.End();
    EXPECT_EQ(limited.lines, (std::vector<std::string>{"0:0", "10:1", "20:0"}));
}

TEST(RepeatLimiter, SuffixGivesTheCountInTheLogsForm)
{
    EXPECT_EQ(RepeatSuffix(0), "");
    EXPECT_EQ(RepeatSuffix(1), " (1 more times)");
    EXPECT_EQ(RepeatSuffix(57), " (57 more times)");
}

}  // namespace
}  // namespace Zelkor::Testing
