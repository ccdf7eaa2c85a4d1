// The model of what a recording writes (CaptureModel.h), on rows the README settles in so many
// words, so that the judge of the random plans is itself judged.
#include "kez/recorder/testing/CaptureModel.h"
#include "kez/recorder/testing/CapturePlans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zelkor::Testing::CaptureModel {
namespace {

// Builds small captures of one cable and one analog channel, runs the capture model on each, and
// compares the outcome with spans written out by hand. Timed and Triggered make the base scenario,
// the cable helpers alter its digital side, and ScopeBehind delays its analog side. All of them
// take and return values, so a row can nest them without affecting another. The test turns each
// scenario into a plan, feeds that to the model and checks completion, written spans, triggers and
// recorded time. Times are in microseconds.
const Channel kAnalog0{Kind::Analog, 0, 0};
const Channel kCable{Kind::Cable, 0, 0};

DigitalScenario Cable(int64_t lagUs = 0)
{
    DigitalScenario cable;
    cable.mChannel = kCable;
    cable.mLagUs = lagUs;
    return cable;
}

DigitalScenario SilentCable()
{
    DigitalScenario cable = Cable();
    cable.mSilent = true;
    return cable;
}

// Channel 0 is the cable, channel 1 analog channel 0 (PlanOf lists the digital ones first).
struct Row
{
    const char* mName;
    Scenario mScenario;
    bool mComplete;
    Span mAnalogWrites;
    Span mCableWrites;
    std::vector<Span> mTriggers;
    // Time both channels hold together, so 0 when the cable writes nothing, even where the analog
    // channel writes a full 2000. For triggers it runs from the first begin to the last end,
    // pauses included: 9200 - 8000 would be 1200.
    int64_t mRecordedUs;
};

// The kept span cannot begin before scopeFromUs: 2000 asked for from 500 gives 500 to 2500.
Scenario Timed(int64_t durationUs, DigitalScenario cable, int64_t scopeFromUs, int64_t endUs)
{
    Scenario s;
    s.mDurationUs = durationUs;
    s.mWaveformUs = 500;
    s.mAnalog = {kAnalog0.mNumber};
    s.mDigital = {cable};
    s.mPacketUs = 500;
    s.mScopeFromUs = scopeFromUs;
    s.mEndUs = endUs;
    return s;
}

// Triggers come every 1000 from firstUs. mWaveformUs keeps its default here, unlike in Timed, and
// the rows expect triggers 200 long.
Scenario Triggered(int32_t minWaveforms, DigitalScenario cable, int64_t firstUs, int64_t endUs, int64_t packetUs)
{
    Scenario s;
    s.mMinWaveforms = minWaveforms;
    s.mPaceUs = 1000;
    s.mFirstTriggerUs = firstUs;
    s.mScopeFromUs = firstUs;
    s.mAnalog = {kAnalog0.mNumber};
    s.mDigital = {cable};
    s.mPacketUs = packetUs;
    // Must leave room for a lagging channel: a cable 150'000 behind covers the trigger ending at
    // 152'200 only around 302'200, hence that row's 310'000.
    s.mEndUs = endUs;
    return s;
}

// The oscilloscope's data arrives `lagUs` behind the cable's of the same time.
Scenario ScopeBehind(Scenario s, int64_t lagUs)
{
    s.mScopeLagUs = lagUs;
    return s;
}

// A stop at 500 with the oscilloscope starting at 1000 leaves no common time, so the row expects
// no cable data at all.
DigitalScenario StoppedAt(int64_t stopUs)
{
    DigitalScenario cable = Cable();
    cable.mStopUs = stopUs;
    return cable;
}

// A gap counts even between triggers: 1000 to 1500 touches neither 500 to 700 nor 1500 to 1700,
// yet the first trigger is dropped.
DigitalScenario WithGaps(DigitalScenario cable, std::vector<DigitalScenario::Break> gaps)
{
    cable.mBreaks = std::move(gaps);
    return cable;
}

// {1000, 300} goes back to 700, exactly where the trigger from 500 ends, so no trigger's data is
// sent twice; {2000, 0} resumes in place.
DigitalScenario WithRestarts(DigitalScenario cable, std::vector<DigitalScenario::Restart> restarts)
{
    cable.mRestarts = std::move(restarts);
    return cable;
}

TEST(CaptureModel, SaysWhatTheReadmeSaysOfPlainCaptures)
{
    // The timed row with gaps depends on its end at 6000: 2000 to 3500 and 4500 to 6000 both last
    // 1500, which makes the tie that the earlier stretch wins.
    const Row rows[] = {
        {"timed, every channel delivers: the first durationSec, complete",
         Timed(2000, Cable(), 500, 10'000),
         true,
         {500, 2500},
         {500, 2500},
         {},
         2000},
        {"timed, a cable that never delivers: the others' first durationSec, nothing held together",
         Timed(2000, SilentCable(), 0, 10'000),
         false,
         {0, 2000},
         {},
         {},
         0},
        {"timed, a cable that stopped before the first waveform: as one that never delivered",
         Timed(2000, StoppedAt(500), 1000, 10'000),
         false,
         {1000, 3000},
         {},
         {},
         0},
        {"timed, gaps: the longest stretch held together, the first of equal ones",
         Timed(3000, WithGaps(Cable(), {{1000, 2000, false}, {3500, 4500, false}}), 500, 6000),
         false,
         {2000, 3500},
         {2000, 3500},
         {},
         1500},
        {"triggered, a cable 150 ms behind is waited for: the first minWaveforms triggers",
         Triggered(2, Cable(150'000), 151'000, 310'000, 1000),
         true,
         {151'000, 152'200},
         {151'000, 152'200},
         {{151'000, 151'200}, {152'000, 152'200}},
         1200},
        {"triggered, a cable that never delivers: the latest minWaveforms triggers",
         Triggered(2, SilentCable(), 0, 10'000, 500),
         false,
         {8000, 9200},
         {},
         {{8000, 8200}, {9000, 9200}},
         0},
        {"triggered, the oscilloscope 300 ms behind the cable: the waveforms that begin where the capture let go "
         "while it waited for the first (the newest data less 0.1 s and a waveform still to come) are let go; from "
         "there on it is waited for, and the first two it brings complete the capture",
         ScopeBehind(Triggered(2, Cable(), 1000, 600'000, 1000), 300'000),
         true,
         {200'000, 201'200},
         {200'000, 201'200},
         {{200'000, 200'200}, {201'000, 201'200}},
         1200},
        {"triggered, a cable that restarts in place and back over what it sent between triggers: no gap, the "
         "triggers either side of it are kept together",
         Triggered(3, WithRestarts(Cable(), {{1000, 300}, {2000, 0}}), 500, 10'000, 500),
         true,
         {500, 2700},
         {500, 2700},
         {{500, 700}, {1500, 1700}, {2500, 2700}},
         2200},
        {"triggered, a gap: the triggers either side of it are not kept together",
         Triggered(2, WithGaps(Cable(), {{1000, 1500, false}}), 500, 10'000, 500),
         true,
         {1500, 2700},
         {1500, 2700},
         {{1500, 1700}, {2500, 2700}},
         1200},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.mName) + "\n" + Describe(row.mScenario));
        const Expected expected = Model(PlanOf(row.mScenario), Reading{});
        EXPECT_TRUE(expected.mJudged) << expected.mLoose;
        EXPECT_EQ(expected.mCompletesAt.has_value(), row.mComplete);
        EXPECT_EQ(expected.mSuccessful, row.mComplete);
        // Fatal, since the next checks index both entries; a failure here also skips the remaining
        // rows.
        ASSERT_EQ(expected.mWritten.size(), 2u);
        EXPECT_EQ(expected.mWritten[0], row.mCableWrites);
        EXPECT_EQ(expected.mWritten[1], row.mAnalogWrites);
        EXPECT_EQ(expected.mTriggers, row.mTriggers);
        ASSERT_FALSE(expected.mRecordedUs.empty());
        EXPECT_EQ(expected.mRecordedUs.front(), row.mRecordedUs);
    }
}

}  // namespace
}  // namespace Zelkor::Testing::CaptureModel
