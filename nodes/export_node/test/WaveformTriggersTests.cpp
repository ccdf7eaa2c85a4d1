// Waveform files of a channel that names its triggers: only those waveforms are written and
// counted, even one left out between two that are kept, and the rows of the CSV follow.

#include "ExportReader.h"
#include "export_node/testing/ExportTestSupport.h"

#include "export_node/WaveformBinaryWriter.h"
#include "export_node/WaveformCsvWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

constexpr double kWaveformRate = 1e6;
constexpr int64_t kTriggerSample = 2;

// Waveform w starts w seconds after kT0; its trigger is at its sample 2.
GraphTime WaveformStart(size_t w) { return kT0 + static_cast<double>(w); }
GraphTime TriggerOf(size_t w) { return ToGraphTime(kTriggerSample, kWaveformRate, WaveformStart(w)); }

// Two chunks of four samples per waveform, for each of `waveforms`.
WaveformRecording Recording(const std::vector<size_t>& waveforms, int16_t sign)
{
    // Waveform w gets the id w + 1 whichever others are listed, so a recording that leaves one out
    // still agrees with a full one on the ids and times of the rest.
    std::vector<ChunkShape> chunks;
    for (const size_t w : waveforms)
        for (uint64_t c = 0; c < 2; ++c)
        {
            // The codes tell waveform and chunk apart: with sign 1, waveform 2 holds 200 to 203
            // and then 210 to 213. With sign -1 the base is negated but the codes still count
            // upwards, so its second chunk runs from -210 to -207.
            const auto base = static_cast<int16_t>(sign * static_cast<int16_t>(100 * w + 10 * c));
            chunks.push_back({.waveformId = w + 1,
                              .index = c,
                              .total = 2,
                              .firstSample = static_cast<int64_t>(4 * c),
                              .codes = {base, static_cast<int16_t>(base + 1), static_cast<int16_t>(base + 2),
                                        static_cast<int16_t>(base + 3)},
                              .rate = kWaveformRate,
                              .start = WaveformStart(w),
                              .triggerSample = kTriggerSample});
        }
    return WaveformRecording(chunks);
}

// offsetSamples moves every trigger off its waveform's own by a part of a sample; 0.4 is 0.4 µs at
// this rate.
std::vector<GraphTime> TriggersOf(const std::vector<size_t>& waveforms, double offsetSamples = 0.0)
{
    std::vector<GraphTime> triggers;
    for (const size_t w : waveforms)
        triggers.push_back(TriggerOf(w) + offsetSamples / kWaveformRate);
    return triggers;
}

// Holds waveforms 0 to 4 whole, so whatever is absent from a file was left out because of its
// trigger and not because of the interval.
const GraphInterval kAll{kT0, kT0 + 5.0};

}  // namespace

TEST(WaveformTriggers, BinaryWritesAndCountsOnlyTheNamedTriggers)
{
    const WaveformRecording recording = Recording({0, 1, 2, 3, 4}, 1);
    struct Case
    {
        const char* name;
        // No value and an empty vector are opposites: without a set every waveform is written,
        // with an empty set none.
        std::optional<std::vector<GraphTime>> triggers;
        std::vector<size_t> written;
    };
    const std::vector<Case> cases = {
        {"no set: every waveform", std::nullopt, {0, 1, 2, 3, 4}},
        {"one left out in the middle", TriggersOf({0, 1, 3, 4}), {0, 1, 3, 4}},
        {"within half a sample after", TriggersOf({0, 2, 4}, 0.4), {0, 2, 4}},
        {"within half a sample before", TriggersOf({1, 3}, -0.4), {1, 3}},
        {"more than half a sample off", TriggersOf({0, 1, 2}, 0.6), {}},
        {"a trigger no waveform holds", TriggersOf({5, 7}), {}},
        {"an empty set", std::vector<GraphTime>{}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WaveformChannelInfo info = recording.Info("analog 0");
        info.mTriggers = c.triggers;
        for (const bool codes : {true, false})
        {
            WaveformBinaryWriter writer(info, codes ? ZelkorBinaryDataType::WaveformAdc : ZelkorBinaryDataType::Analog);
            const auto parsed = ParseWaveformBinary(WriteToString(writer, Context(kAll, kT0)), codes);
            // Has to stop the test on a mismatch, since parsed and written are indexed side by
            // side below.
            ASSERT_EQ(parsed.size(), c.written.size());
            for (size_t i = 0; i < parsed.size(); ++i)
            {
                const size_t w = c.written[i];
                // The waveform's own trigger is expected, also in the cases where the named one
                // was 0.4 samples off.
                EXPECT_EQ(parsed[i].trigger, TriggerOf(w).GetDifferenceSeconds(kT0));
                EXPECT_EQ(parsed[i].begin, WaveformStart(w).GetDifferenceSeconds(kT0));
                if (codes)
                {
                    ASSERT_EQ(parsed[i].codes.size(), 8u);
                    // First and last code show that both chunks arrived in order: 300 and 313 for
                    // waveform 3.
                    EXPECT_EQ(parsed[i].codes.front(), static_cast<int16_t>(100 * w));
                    EXPECT_EQ(parsed[i].codes.back(), static_cast<int16_t>(100 * w + 13));
                }
                else
                    EXPECT_EQ(parsed[i].volts.size(), 8u);
            }
        }
    }
}

// A waveform that the second channel lacks between two common triggers gets no rows, not rows
// with the second channel's cell empty.
TEST(WaveformTriggers, CsvRowsHoldOnlyTheNamedTriggers)
{
    // Only the first channel has waveform 2, and the trigger set given to both channels leaves it
    // out.
    const WaveformRecording first = Recording({0, 1, 2, 3, 4}, 1);
    const WaveformRecording second = Recording({0, 1, 3, 4}, -1);
    std::vector<WaveformChannelInfo> channels = {first.Info("analog 0"), second.Info("analog 1")};
    for (WaveformChannelInfo& channel : channels)
        channel.mTriggers = TriggersOf({0, 1, 3, 4});
    for (const int64_t d : {1, 3})
    {
        SCOPED_TRACE(d);
        WaveformCsvWriter writer(channels);
        const auto rows = ParseCsv(WriteToString(writer, Context(kAll, kT0, d)));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], (std::vector<std::string>{"Trigger [s]", "Time [s]", "analog 0", "analog 1"}));
        // Rounds up, as the first sample is kept: a step of 3 takes samples 0, 3 and 6 of 8, so 3
        // rows per waveform and 13 with the header. A step of 1 gives 33.
        const size_t rowsPerWaveform = static_cast<size_t>((8 + d - 1) / d);
        EXPECT_EQ(rows.size(), 1 + 4 * rowsPerWaveform);
        std::set<size_t> waveforms;
        for (size_t r = 1; r < rows.size(); ++r)
        {
            ASSERT_EQ(rows[r].size(), 4u);
            EXPECT_FALSE(rows[r][2].empty()) << "row " << r;
            EXPECT_FALSE(rows[r][3].empty()) << "row " << r;
            // Waveforms start on whole seconds after zero and last 8 µs, so the integer part of
            // the time is the waveform's number.
            waveforms.insert(static_cast<size_t>(std::floor(std::stod(rows[r][1]))));
        }
        // The row count alone would not notice waveform 2 written in place of another.
        EXPECT_EQ(waveforms, (std::set<size_t>{0, 1, 3, 4}));
    }
}

}  // namespace Zelkor::Testing
