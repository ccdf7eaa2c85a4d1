// What a capture holds while it runs, as the plan decides it from what the channels delivered:
// tables of cases in microseconds of data time, each stating what the plan must give.
#include "kez/recorder/HoldPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;

const GraphTime T0(1'700'000'000'000, 0.0);

GraphTime At(double us) { return T0 + us * 1e-6; }
GraphInterval Span(double fromUs, double toUs) { return {At(fromUs), At(toUs)}; }
RecordedRuns Runs(const std::vector<std::pair<double, double>>& spans)
{
    RecordedRuns runs;
    for (const auto& [from, to] : spans)
        runs.push_back(Span(from, to));
    return runs;
}

void ExpectNear(const std::optional<GraphTime>& actual, const std::optional<double>& expectedUs, const char* what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(actual.has_value(), expectedUs.has_value());
    if (actual && expectedUs)
    {
        EXPECT_NEAR(actual->GetDifferenceSeconds(At(*expectedUs)) * 1e6, 0.0, 1e-3);
    }
}

void ExpectRuns(const RecordedRuns& actual, const RecordedRuns& expected)
{
    EXPECT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
    {
        EXPECT_NEAR(actual[i].mBegin.GetDifferenceSeconds(expected[i].mBegin), 0.0, 1e-12) << "run " << i;
        EXPECT_NEAR(actual[i].mEnd.GetDifferenceSeconds(expected[i].mEnd), 0.0, 1e-12) << "run " << i;
    }
}

// One channel at one step: its runs (as the bookkeeping holds them) and from where to where it
// delivered (nothing: it has delivered nothing).
struct Seen
{
    bool mAnalog;
    RecordedRuns mRuns;
    std::optional<std::pair<double, double>> mCollected;
};

Seen Analog(const std::vector<std::pair<double, double>>& runs)
{
    return {true, Runs(runs), std::make_pair(runs.front().first, runs.back().second)};
}
Seen Cable(const std::vector<std::pair<double, double>>& runs)
{
    if (runs.empty())
        return {false, {}, std::nullopt};
    return {false, Runs(runs), std::make_pair(runs.front().first, runs.back().second)};
}
Seen Silent() { return {false, {}, std::nullopt}; }

// The steps of the oscilloscope's data from `fromUs` on, in pieces of 200 µs up to `toUs`, beside
// digital channels that deliver nothing more; the first step before its first data.
std::vector<std::vector<Seen>> ScopeInPiecesBeside(const std::vector<Seen>& others, double fromUs, double toUs)
{
    std::vector<std::vector<Seen>> steps{{Seen{true, {}, std::nullopt}}};
    for (double end = fromUs + 200.0; end <= toUs; end += 200.0)
        steps.push_back({Analog({{fromUs, end}})});
    for (std::vector<Seen>& step : steps)
        step.insert(step.end(), others.begin(), others.end());
    return steps;
}

// A timed capture of 10 ms beside a lag of 100 µs, an analog channel and smart cables. Each case
// is fed step by step, as the intake plans after each message, and the bookkeeping clipped to
// each plan; the last plan is checked. The region held is the held stretch and all from
// mKeepFrom on.
TEST(TimedHoldPlan, HoldsTheStretchForTheResultAndWhatCouldStillComplete)
{
    constexpr double kDurationSec = 0.01;
    constexpr double kLagSec = 0.0001;
    struct Case
    {
        const char* mName;
        std::vector<std::vector<Seen>> mSteps;
        std::optional<std::pair<double, double>> mHeld;
        std::optional<double> mKeepFrom;
        bool mMayGoAside;  // the held stretch may be set aside
    };
    const Case cases[] = {
        {"healthy, running: the stretch still growing, from its begin",
         {{Analog({{0, 5000}}), Cable({{0, 5000}})}},
         std::make_pair(0.0, 5000.0),
         0.0,
         false},
        {"silent cable, running: the growing stretch may yet be what the recording writes",
         {{Analog({{0, 5000}}), Silent()}},
         std::make_pair(0.0, 5000.0),
         0.0,
         false},
        {"silent cable after a gap: the longest stretch, and the one still growing",
         {{Analog({{0, 3000}, {3100, 5000}}), Silent()}},
         std::make_pair(0.0, 3000.0),
         3100.0,
         true},
        {"silent cable, the duration held: that and only the lag before the newest data",
         {{Analog({{0, 25000}}), Silent()}},
         std::make_pair(0.0, 10000.0),
         24900.0,
         true},
        {"stopped cable: what it held, and the lag the streams show (their pieces of 200 µs)",
         {{Analog({{0, 3000}}), Cable({{0, 3000}})},
          {Analog({{0, 3200}}), Cable({{0, 3000}})},
          {Analog({{0, 3400}}), Cable({{0, 3000}})},
          {Analog({{0, 3600}}), Cable({{0, 3000}})}},
         std::make_pair(0.0, 3000.0),
         3200.0,
         true},
        {"a stream restarted after a gap: the longer stretch since",
         {{Analog({{0, 5000}}), Cable({{0, 2000}, {2500, 5000}})}},
         std::make_pair(2500.0, 5000.0),
         2500.0,
         false},
        {"lagging cable: waited for however far behind, from the stretch growing",
         {{Analog({{0, 3000}, {3100, 8000}}), Cable({{0, 3000}, {3100, 7700}})}},
         std::make_pair(3100.0, 7700.0),
         3100.0,
         false},
        {"late cable: what the others held without it goes; it counts from its first data",
         {{Analog({{0, 25000}}), Silent()}, {Analog({{0, 25200}}), Cable({{25000, 25200}})}},
         std::make_pair(25000.0, 25200.0),
         25000.0,
         false},
        {"late and lagging cable: what was let go stays gone; what could complete begins at its data",
         {{Analog({{0, 25000}}), Silent()}, {Analog({{0, 25000}}), Cable({{24000, 24700}})}},
         std::nullopt,
         24700.0,
         false},
        {"late cable beside short stretches that complete nothing: the lag before the newest data stays, as the "
         "cable's first data may begin there and the stretch it holds with the others is the one written",
         {{Seen{true, Runs({{0, 3000}, {3100, 4500}, {4920, 4950}}), std::make_pair(0.0, 5000.0)}, Silent()},
          {Seen{true, Runs({{0, 3000}, {3100, 4500}, {4920, 4950}, {5000, 5100}}), std::make_pair(0.0, 5100.0)},
           Cable({{4900, 5000}})}},
         std::make_pair(4920.0, 4950.0),
         5000.0,
         true},
        {"beside a silent cable, one that ended before the oscilloscope's first data and may only lag keeps "
         "nothing of the others' first stretch from being held (pieces of 200 µs)",
         ScopeInPiecesBeside({Cable({{0, 500}}), Silent()}, 1000.0, 3000.0), std::make_pair(1000.0, 3000.0), 1000.0,
         false},
        // The oscilloscope's first data may lie ahead of the cable's by a lag the cable has not had
        // the chance to show yet: within the allowance after it, the cable has not stopped.
        {"a cable behind the oscilloscope's first data is not taken for stopped at once: all it may still cover "
         "stays",
         {{Seen{true, {}, std::nullopt}, Cable({{0, 500}})}, {Analog({{1000, 25000}}), Cable({{0, 500}})}},
         std::make_pair(1000.0, 11000.0),
         500.0,
         false},
        {"a cable that stopped before the oscilloscope's first data holds nothing of the span (pieces of 200 µs)",
         {{Seen{true, {}, std::nullopt}, Cable({{0, 500}})},
          {Analog({{1000, 25000}}), Cable({{0, 500}})},
          {Analog({{1000, 25200}}), Cable({{0, 500}})},
          {Analog({{1000, 25400}}), Cable({{0, 500}})},
          {Analog({{1000, 25600}}), Cable({{0, 500}})}},
         std::make_pair(1000.0, 11000.0),
         25200.0,
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TimedHold hold;
        StreamLag lag(kLagSec);
        std::vector<RecordedRuns> bookkeeping;
        for (const std::vector<Seen>& step : c.mSteps)
        {
            std::vector<std::optional<GraphTime>> ends(step.size());
            bookkeeping.resize(step.size());
            std::vector<TimedChannelView> views;
            for (size_t i = 0; i < step.size(); ++i)
            {
                // The bookkeeping grows by the new data only: what an earlier plan let go stays gone.
                RecordedRuns& runs = bookkeeping[i];
                if (runs.empty())
                    runs = step[i].mRuns;
                else
                    for (const GraphInterval& run : step[i].mRuns)
                        if (run.mEnd > runs.back().mEnd)
                            ExtendRuns(runs, {std::max(run.mBegin, runs.back().mEnd), run.mEnd}, 1e-9);
                const GraphInterval collected =
                    step[i].mCollected ? Span(step[i].mCollected->first, step[i].mCollected->second) : GraphInterval{};
                // The analog channel is channel 0, the cable channel 1, each on a stream of its own.
                views.push_back({&runs, collected, step[i].mAnalog});
                if (step[i].mCollected)
                    ends[i] = collected.mEnd;
            }
            lag.Update(ends);
            hold = PlanTimedHold(hold, views, kDurationSec, lag);
            for (RecordedRuns& runs : bookkeeping)
                ClipRunsToHold(runs, hold);
        }
        EXPECT_EQ(hold.mHeld.has_value(), c.mHeld.has_value());
        if (c.mHeld && hold.mHeld)
        {
            ExpectNear(hold.mHeld->mBegin, c.mHeld->first, "held begin");
            ExpectNear(hold.mHeld->mEnd, c.mHeld->second, "held end");
        }
        ExpectNear(hold.mKeepFrom, c.mKeepFrom, "keep from");
        EXPECT_EQ(hold.HeldMayGoAside(), c.mMayGoAside);
    }
}

TEST(TimedHoldPlan, WhatAPlanLetGoStaysOutOfTheBookkeeping)
{
    // A cable that stops and then goes on: the plan while it was stopped let go of what lay
    // between the held stretch and the lag; the next plan holds more again, and the bookkeeping,
    // clipped to each plan as it was made, still counts none of what went (the processing thread
    // may still be letting it go under the plan before).
    RecordedRuns analog = Runs({{0, 30000}});
    RecordedRuns cable = Runs({{0, 30000}});
    TimedHold hold;
    StreamLag lag(0.0001);
    const auto plan = [&](double analogEnd, double cableEnd) {
        analog.back().mEnd = std::max(analog.back().mEnd, At(analogEnd));
        cable.back().mEnd = std::max(cable.back().mEnd, At(cableEnd));
        lag.Update({At(analogEnd), At(cableEnd)});
        hold =
            PlanTimedHold(hold, {{&analog, Span(0, analogEnd), true}, {&cable, Span(0, cableEnd), false}}, 0.01, lag);
        for (RecordedRuns* runs : {&analog, &cable})
            ClipRunsToHold(*runs, hold);
    };
    plan(30000, 30000);
    plan(40000, 30000);  // the cable stopped: the held stretch and the lag
    ASSERT_TRUE(hold.mKeepFrom.has_value());
    const GraphTime stoppedFrom = *hold.mKeepFrom;
    plan(40100, 40100);  // it goes on, far behind the duration before it
    for (const GraphInterval& run : analog)
        EXPECT_FALSE(run.mBegin < stoppedFrom && run.mEnd > At(10000)) << run;
}

TEST(TimedHoldPlan, ClipsTheBookkeepingToTheRegionAndKeepsWhereTheChannelGotTo)
{
    struct Case
    {
        const char* mName;
        RecordedRuns mRuns;
        std::optional<std::pair<double, double>> mHeld;
        std::optional<double> mKeepFrom;
        RecordedRuns mExpected;
    };
    const Case cases[] = {
        {"no plan yet: everything", Runs({{0, 300}, {400, 600}}), std::nullopt, std::nullopt,
         Runs({{0, 300}, {400, 600}})},
        {"all after the point", Runs({{500, 600}}), std::nullopt, 400.0, Runs({{500, 600}})},
        {"a run across the point is cut there", Runs({{0, 600}}), std::nullopt, 400.0, Runs({{400, 600}})},
        {"the held stretch and the region meet: one run", Runs({{0, 900}}), std::make_pair(0.0, 500.0), 300.0,
         Runs({{0, 900}})},
        {"the held stretch apart from what could complete", Runs({{0, 300}, {400, 600}, {700, 900}}),
         std::make_pair(0.0, 300.0), 700.0, Runs({{0, 300}, {700, 900}})},
        {"a held stretch cut out of a longer run", Runs({{0, 2000}, {2100, 2500}}), std::make_pair(0.0, 1000.0), 2200.0,
         Runs({{0, 1000}, {2200, 2500}})},
        {"the end cut away: where the channel got to stays", Runs({{0, 300}}), std::nullopt, 500.0, Runs({{300, 300}})},
        {"where the channel got to, already alone", Runs({{300, 300}}), std::nullopt, 500.0, Runs({{300, 300}})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TimedHold hold;
        if (c.mHeld)
            hold.mHeld = Span(c.mHeld->first, c.mHeld->second);
        if (c.mKeepFrom)
            hold.mKeepFrom = At(*c.mKeepFrom);
        RecordedRuns runs = c.mRuns;
        ClipRunsToHold(runs, hold);
        ExpectRuns(runs, c.mExpected);
    }
}

// The processing thread's side, by channel: a channel sets the stretch aside once nothing of it
// can grow, lets go of its live collection up to what could still complete only once its copy
// holds the stretch, and lets go of a copy once the region holds none of it.
TEST(TimedHoldPlan, EachChannelLetsGoOfTheHeldStretchOnlyOnceItsCopyHoldsIt)
{
    struct Case
    {
        const char* mName;
        std::optional<std::pair<double, double>> mHeld;
        double mKeepFrom;
        std::optional<std::pair<double, double>> mAside;
        bool mSetsAside;
        double mLiveFrom;
        bool mDropsAside;
        bool mHeldOpenEnded = false;
    };
    const Case cases[] = {
        {"nothing held", std::nullopt, 700.0, std::nullopt, false, 700.0, false},
        {"held, still growing", std::make_pair(0.0, 500.0), 300.0, std::nullopt, false, 0.0, false, true},
        {"held, may go aside, not set aside yet", std::make_pair(0.0, 300.0), 700.0, std::nullopt, true, 0.0, false},
        {"set aside", std::make_pair(0.0, 300.0), 700.0, std::make_pair(0.0, 300.0), false, 700.0, false},
        {"a copy that holds a stretch cut shorter", std::make_pair(0.0, 200.0), 700.0, std::make_pair(0.0, 300.0),
         false, 700.0, false},
        {"a copy of another stretch, before the region", std::make_pair(1000.0, 1300.0), 1700.0,
         std::make_pair(0.0, 300.0), true, 1000.0, true},
        {"a copy of another stretch, between the held one and what could complete", std::make_pair(0.0, 300.0), 1700.0,
         std::make_pair(1000.0, 1300.0), true, 0.0, true},
        {"a copy that what could still complete reaches into", std::make_pair(0.0, 300.0), 1200.0,
         std::make_pair(1000.0, 1300.0), true, 0.0, false},
        {"a copy before the held stretch that still grows", std::make_pair(1000.0, 1300.0), 1000.0,
         std::make_pair(0.0, 300.0), false, 1000.0, true, true},
        {"a copy that the held stretch, still growing, began in", std::make_pair(200.0, 1300.0), 1000.0,
         std::make_pair(0.0, 300.0), false, 200.0, false, true},
        {"nothing planned yet: every copy stays", std::nullopt, 0.0, std::make_pair(0.0, 300.0), false, 0.0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TimedHold hold;
        if (c.mHeld)
            hold.mHeld = Span(c.mHeld->first, c.mHeld->second);
        hold.mHeldOpenEnded = c.mHeldOpenEnded;
        std::optional<GraphInterval> aside;
        if (c.mAside)
            aside = Span(c.mAside->first, c.mAside->second);
        if (!c.mHeld && c.mAside)
        {
            // Before the first plan the region is everything.
            EXPECT_FALSE(DropsAside(hold, *aside));
            continue;
        }
        hold.mKeepFrom = At(c.mKeepFrom);
        EXPECT_EQ(SetsAside(hold, aside), c.mSetsAside);
        ExpectNear(LiveReleasePoint(hold, aside), c.mLiveFrom, "live from");
        if (aside)
        {
            EXPECT_EQ(DropsAside(hold, *aside), c.mDropsAside);
        }
    }
}

TEST(TriggeredHoldPlan, HoldsTheTriggersStillHeldAndWhatAWaveformToComeCouldSpan)
{
    // The newest data at 1000 µs, a lag allowance of 100 µs and waveforms of 200 µs: a waveform
    // still to come begins no earlier than 700 µs.
    struct Case
    {
        const char* mName;
        std::optional<double> mHeldFrom;
        std::vector<double> mInProgress;
        std::optional<double> mLatestChunkEnd;
        std::optional<double> mExpected;
    };
    const Case cases[] = {
        {"waiting for a trigger", std::nullopt, {}, 600.0, 700.0},
        {"the latest chunk ends later: a piece of a waveform that cannot count", std::nullopt, {}, 900.0, 900.0},
        {"a trigger held", 300.0, {}, 900.0, 300.0},
        {"a waveform in progress that may still be whole", std::nullopt, {800.0}, 900.0, 800.0},
        {"a waveform in progress that began too early to be whole", std::nullopt, {500.0}, 600.0, 700.0},
        {"a trigger held and a waveform in progress", 300.0, {800.0}, 900.0, 300.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TriggeredHoldInputs inputs;
        if (c.mHeldFrom)
            inputs.mHeldFrom = At(*c.mHeldFrom);
        inputs.mReach = At(1000);
        inputs.mLagAllowance = 100e-6;
        inputs.mWaveformSeconds = 200e-6;
        for (double begin : c.mInProgress)
            inputs.mInProgress.push_back(At(begin));
        if (c.mLatestChunkEnd)
            inputs.mLatestChunkEnd = At(*c.mLatestChunkEnd);
        ExpectNear(TriggeredReleasePoint(inputs), c.mExpected, "release point");
    }
    EXPECT_FALSE(TriggeredReleasePoint({}).has_value());
}

}  // namespace
}  // namespace Zelkor
