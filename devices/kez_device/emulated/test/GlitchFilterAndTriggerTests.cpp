// What the FPGA does to its inputs before they are sent: a cable channel's glitch filter, and
// where an edge or pulse-width trigger fires.
#include "kez_device/emulated/EmulatedStreamGenerator.h"
#include "kez_device/emulated/EmulatedTrigger.h"

#include "kez_device/emulated/testing/StreamReader.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace Zelkor::Testing {

namespace {

// One period, sample by sample, from (level, count) pieces.
std::vector<bool> Expand(const std::vector<std::pair<bool, uint64_t>>& pieces)
{
    std::vector<bool> levels;
    for (const auto& [level, count] : pieces)
        levels.insert(levels.end(), count, level);
    return levels;
}

}  // namespace

TEST(EmulatedKezInputs, ACablesGlitchFilterDropsPulsesShorterThanItsWidth)
{
    // High 3, low 100, high 50, low 2, repeated.
    const EmulatedDigitalSignal input{true, {3, 100, 50, 2}};
    struct Case
    {
        uint32_t width;
        bool invert;
        std::vector<std::pair<bool, uint64_t>> expected;  // one period from sample 0
    };
    const Case cases[] = {
        {0, false, {{true, 3}, {false, 100}, {true, 50}, {false, 2}}},
        // A pulse as long as the width passes.
        {2, false, {{true, 3}, {false, 100}, {true, 50}, {false, 2}}},
        // The low 2 joins the high around it; the period's run table no longer starts at 0.
        {5, false, {{true, 3}, {false, 100}, {true, 52}}},
        {5, true, {{false, 3}, {true, 100}, {false, 52}}},
        // Only the low 100 passes: it holds for the whole period.
        {60, false, {{false, 155}}},
        // Nothing passes: the level the period starts with stays.
        {101, false, {{true, 155}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "width " << c.width << (c.invert ? ", inverted" : ""));
        EmulatedKezOptions options;
        options.signals.cable[2] = input;
        EmulatedCaptureSettings s;
        s.dataPath = true;
        s.channelEnables = 1u << 6;  // port 1, channel 2
        s.cableConfigIds[1] = 77;
        s.cableInstrumentIds[1] = 2;
        s.cableInvert[6] = c.invert;
        s.cableMinimumPulseSamples[6] = c.width;
        EmulatedStreamGenerator g(options, s);
        std::vector<uint8_t> bytes(131072);
        bytes.resize(g.Produce(bytes, 1'000'000));
        StreamRecord r;
        ReadStream(bytes, r);
        ASSERT_FALSE(r.digital.empty());
        const std::vector<bool> period = Expand(c.expected);
        uint64_t at = r.digital.front().timestamp;
        for (const DigitalRecord& d : r.digital)
        {
            ASSERT_EQ(d.instrument, 2);
            ASSERT_EQ(d.channel, 2);
            bool level = d.firstLevel;
            for (const uint64_t run : d.runs)
            {
                for (uint64_t n = at; n < at + run; ++n)
                    ASSERT_EQ(level, period[n % period.size()]) << "sample " << n;
                at += run;
                level = !level;
            }
        }
        EXPECT_EQ(at, 1'000'000u);
    }
}

TEST(EmulatedKezInputs, APulseTriggerFiresAtTheEndOfAPulseWhoseWidthMeetsItsCondition)
{
    // Output samples of one period at ratio 8 (widths in ADC samples are 8 times theirs):
    // positive pulses over [4, 6) and [9, 14), negative ones over [6, 9) and [14, 20) (into
    // the next period).
    const std::vector<int16_t> x{-9, -9, -9, -9, 9, 9, -9, -9, -9, 9, 9, 9, 9, 9, -9, -9};
    struct Case
    {
        const char* name;
        uint8_t type, condition;
        uint32_t min, max;
        std::vector<uint64_t> points;
    };
    const Case cases[] = {
        {"rising edge", 1, 0, 8, 8, {4, 9}},
        {"either edge", 3, 0, 8, 8, {4, 6, 9, 14}},
        {"positive, at least 32", 4, 0, 32, 8, {14}},
        {"positive, at most 32", 4, 1, 8, 32, {6}},
        {"negative, at least 40: the pulse across the period's end", 5, 0, 40, 8, {4}},
        {"either, 20 to 44", 6, 2, 20, 44, {9, 14}},
        {"either, held at least 48", 6, 3, 48, 8, {4}},
        {"positive, 2000 to 8: none", 4, 2, 2000, 8, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EmulatedCaptureSettings s;
        s.ratio = 8;
        s.threshold = 0;
        s.triggerType = c.type;
        s.pulseCondition = c.condition;
        s.pulseMinSamples = c.min;
        s.pulseMaxSamples = c.max;
        EXPECT_EQ(EmulatedTriggerPoints(x, s), c.points);
    }
}

}  // namespace Zelkor::Testing
