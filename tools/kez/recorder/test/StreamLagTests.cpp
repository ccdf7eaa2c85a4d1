// The one lag and the one judge of "stopped": fed the streams' ends as a capture would, the
// allowance follows the lag they show now, never below the floor, and a stream has stopped only
// once it has not moved on within it.
#include "kez/recorder/StreamLag.h"

#include "kez/recorder/testing/TriggerTimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace Zelkor::Testing::StreamLagTests {
namespace {

using Graph::GraphTime;

// Each stream's end in ms after kTriggerZero; nothing before it delivered.
using Ends = std::vector<std::optional<double>>;

// An update every 10 ms of the newest data from `fromMs` to `toMs`, the ends at newest data t
// given by `ends(t)`.
std::vector<Ends> Every10Ms(double fromMs, double toMs, const std::function<Ends(double)>& ends)
{
    std::vector<Ends> updates;
    for (double t = fromMs; !(t > toMs); t += 10.0)
        updates.push_back(ends(t));
    return updates;
}

std::vector<Ends> Then(std::vector<Ends> first, const std::vector<Ends>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(StreamLag, FollowsTheLagTheStreamsShowNowAndJudgesAStreamStoppedByIt)
{
    // Stream 0 is the newest data throughout.
    const auto lagging = [](double lagMs) {
        return [lagMs](double t) { return Ends{t, t - lagMs > 0.0 ? std::optional<double>(t - lagMs) : std::nullopt}; };
    };
    const auto stoppedAt = [](double stopMs) { return [stopMs](double t) { return Ends{t, std::min(t, stopMs)}; }; };
    struct Case
    {
        const char* mName;
        std::vector<Ends> mUpdates;
        double mShown;  // in seconds
        double mAllowance;
        std::vector<bool> mStopped;
    };
    const Case cases[] = {
        {"nothing delivered", {Ends{std::nullopt, std::nullopt}}, 0.0, 0.1, {false, false}},
        // Each stream shows the piece it moves on by: 10 ms here.
        {"in step", Every10Ms(0, 2000, lagging(0)), 0.02, 0.1, {false, false}},
        {"a small lag: the floor", Every10Ms(0, 2000, lagging(20)), 0.04, 0.1, {false, false}},
        // However far behind, one that keeps moving on shows its lag again and again.
        {"300 ms behind", Every10Ms(0, 3000, lagging(300)), 0.6, 0.6, {false, false}},
        {"1.5 s behind", Every10Ms(0, 6000, lagging(1500)), 3.0, 3.0, {false, false}},
        // Its packets come in bursts: the first data of each arrived 2.69 s behind the newest data.
        {"1.5 s behind, delivering every 1.2 s",
         Every10Ms(0, 5990,
                   [](double t) {
                       const double end = std::floor(t / 1200.0) * 1200.0 - 1500.0;
                       return Ends{t, end > 0.0 ? std::optional<double>(end) : std::nullopt};
                   }),
         5.38,
         5.38,
         {false, false}},
        {"silent, then 1 s behind from its first data",
         Then(Every10Ms(0, 990,
                        [](double t) {
                            return Ends{t, std::nullopt};
                        }),
              Every10Ms(1000, 1010, lagging(1000))),
         2.0,
         2.0,
         {false, false}},
        {"silent from the start: never stopped",
         Every10Ms(0, 5000,
                   [](double t) {
                       return Ends{t, std::nullopt};
                   }),
         0.02,
         0.1,
         {false, false}},
        // Stopped at 500 ms: once the newest data is more than the floor past it, and it shows no lag.
        {"stopped, within the floor", Every10Ms(0, 590, stoppedAt(500)), 0.02, 0.1, {false, false}},
        {"stopped, past the floor", Every10Ms(0, 610, stoppedAt(500)), 0.02, 0.1, {false, true}},
        {"stopped long ago shows no lag", Every10Ms(0, 9000, stoppedAt(500)), 0.02, 0.1, {false, true}},
        // 300 ms behind, then nothing after it delivered at 1000 ms: its lag counts for 600 ms more.
        {"a lagging stream that stops, within its allowance",
         Then(Every10Ms(0, 1000, lagging(300)), Every10Ms(1010, 1590,
                                                          [](double t) {
                                                              return Ends{t, 700.0};
                                                          })),
         0.6,
         0.6,
         {false, false}},
        {"a lagging stream that stops, past its allowance",
         Then(Every10Ms(0, 1000, lagging(300)), Every10Ms(1010, 1610,
                                                          [](double t) {
                                                              return Ends{t, 700.0};
                                                          })),
         0.02,
         0.1,
         {false, true}},
        // A slow moment: stream 0 moves on by 1 s in one piece, stream 1's data comes behind it once,
        // then catches up at once.
        {"a slow moment counts for the allowance it gives",
         Then(Then(Every10Ms(0, 1000, lagging(0)), {Ends{2000.0, 1010.0}}), Every10Ms(2010, 3970, lagging(0))),
         2.0,
         2.0,
         {false, false}},
        {"a slow moment is forgotten once the streams went on past it",
         Then(Then(Every10Ms(0, 1000, lagging(0)), {Ends{2000.0, 1010.0}}), Every10Ms(2010, 4010, lagging(0))),
         0.02,
         0.1,
         {false, false}},
        // A third stream comes in the middle, far behind.
        {"more streams from one update to the next",
         Then(Every10Ms(0, 1000, [](double t) { return Ends{t}; }), Every10Ms(1010, 1100,
                                                                              [](double t) {
                                                                                  return Ends{t, t, t - 400.0};
                                                                              })),
         0.8,
         0.8,
         {false, false, false}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        StreamLag lag(0.1);
        for (const Ends& ends : c.mUpdates)
        {
            std::vector<std::optional<GraphTime>> times;
            for (const std::optional<double>& end : ends)
                times.push_back(end ? std::optional<GraphTime>(kTriggerZero + *end / 1000.0) : std::nullopt);
            lag.Update(times);
        }
        EXPECT_NEAR(lag.Shown(), c.mShown, 1e-9);
        EXPECT_NEAR(lag.Allowance(), c.mAllowance, 1e-6);
        for (size_t stream = 0; stream < c.mStopped.size(); ++stream)
            EXPECT_EQ(lag.Stopped(stream), c.mStopped[stream]) << stream;
    }
}

// The time a stream skipped is not data that arrived late: a cable's gap, the time between a
// triggered capture's waveforms. Stream 0 moves on every 10 ms, in step; stream 1 as each row says,
// with where its newest gap-free stretch begins.
TEST(StreamLag, TheTimeAStreamSkippedShowsNoLag)
{
    struct Update
    {
        double mReach;  // stream 0's end, ms
        std::optional<double> mEnd;
        std::optional<double> mResumedAt;
    };
    struct Case
    {
        const char* mName;
        std::vector<Update> mUpdates;
        double mShown;
    };
    // Waveforms of 0.2 ms every 50 ms, each in the update after its end: 60 ms of data a second.
    std::vector<Update> waveforms;
    for (double t = 10.0; !(t > 1000.0); t += 10.0)
    {
        const double latest = std::floor((t - 0.2) / 50.0) * 50.0;
        waveforms.push_back({t, latest + 0.2, latest});
    }
    // In step to 500 ms, nothing to 1500 ms, then in step again from there.
    std::vector<Update> gap;
    for (double t = 10.0; !(t > 2000.0); t += 10.0)
        gap.push_back({t, t > 500.0 && t < 1500.0 ? 500.0 : t, t < 1500.0 ? 0.0 : 1500.0});
    const Case cases[] = {
        {"a triggered capture's waveforms beside a cable in step", waveforms, 0.02},
        {"a cable whose data resumed after a gap", gap, 0.02},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        StreamLag lag(0.1);
        for (const Update& update : c.mUpdates)
        {
            const auto at = [](const std::optional<double>& ms) {
                return ms ? std::optional<GraphTime>(kTriggerZero + *ms / 1000.0) : std::nullopt;
            };
            lag.Update({at(update.mReach), at(update.mEnd)}, {std::nullopt, at(update.mResumedAt)});
        }
        EXPECT_NEAR(lag.Shown(), c.mShown, 1e-9);
        EXPECT_FALSE(lag.Stopped(1));
    }
}

std::vector<std::optional<GraphTime>> Times(const Ends& ends)
{
    std::vector<std::optional<GraphTime>> times;
    for (const std::optional<double>& end : ends)
        times.push_back(end ? std::optional<GraphTime>(kTriggerZero + *end / 1000.0) : std::nullopt);
    return times;
}

// A stream's first data may lie ahead of the others' by a lag they have not had the chance to
// show: within the allowance after it, no stream has stopped. Stream 1 delivers alone to 500 ms;
// stream 0's first data ends at 25 s, then moves on by 200 ms pieces (an allowance of 0.4 s).
TEST(StreamLag, NoStreamHasStoppedWithinTheAllowanceAfterAStreamsFirstData)
{
    StreamLag lag(0.1);
    lag.Update(Times({std::nullopt, 500.0}));
    lag.Update(Times({25000.0, 500.0}));
    EXPECT_FALSE(lag.Stopped(1));
    for (const double reachMs : {25200.0, 25400.0})
    {
        lag.Update(Times({reachMs, 500.0}));
        EXPECT_NEAR(lag.Allowance(), 0.4, 1e-9);
        EXPECT_FALSE(lag.Stopped(1)) << reachMs;
    }
    lag.Update(Times({25600.0, 500.0}));
    EXPECT_TRUE(lag.Stopped(1));
}

// A stream no longer waited for counts as stopped whatever it delivers, and neither the lag it
// showed nor the one it goes on showing widens the allowance; the others' lags still count.
// Stream 0 is the newest data, stream 1 runs 1 s behind it, stream 2 300 ms.
TEST(StreamLag, AStreamNoLongerWaitedForHasStoppedAndItsLagNoLongerCounts)
{
    StreamLag lag(0.1);
    const auto until = [&](double fromMs, double toMs) {
        for (const Ends& ends : Every10Ms(fromMs, toMs, [](double t) {
                 return Ends{t, t - 1000.0 > 0.0 ? std::optional<double>(t - 1000.0) : std::nullopt,
                             t - 300.0 > 0.0 ? std::optional<double>(t - 300.0) : std::nullopt};
             }))
            lag.Update(Times(ends));
    };
    until(0, 3000);
    EXPECT_NEAR(lag.Allowance(), 2.0, 1e-9);
    EXPECT_FALSE(lag.Stopped(1));
    EXPECT_NEAR(lag.Behind(1), 1.0, 1e-9);

    lag.StopWaitingFor(1);
    EXPECT_FALSE(lag.WaitedFor(1));
    EXPECT_TRUE(lag.WaitedFor(2));
    EXPECT_TRUE(lag.Stopped(1));
    EXPECT_NEAR(lag.Allowance(), 0.6, 1e-9);
    until(3010, 6000);
    EXPECT_TRUE(lag.Stopped(1));
    EXPECT_FALSE(lag.Stopped(2));
    EXPECT_NEAR(lag.Allowance(), 0.6, 1e-9);
    EXPECT_NEAR(lag.Behind(1), 1.0, 1e-9);
}

// The reach is the newest end of any stream; nothing before any delivered.
TEST(StreamLag, ReachIsTheNewestEnd)
{
    StreamLag lag(0.0);
    lag.Update({std::nullopt, std::nullopt});
    EXPECT_FALSE(lag.Reach().has_value());
    EXPECT_FALSE(lag.Delivered(0));
    lag.Update({kTriggerZero + 0.002, kTriggerZero + 0.005});
    EXPECT_EQ(lag.Reach(), kTriggerZero + 0.005);
    EXPECT_TRUE(lag.Delivered(1));
    EXPECT_FALSE(lag.Delivered(2));
    EXPECT_NEAR(lag.Allowance(), 0.006, 1e-12);
}

// Stream 1 is a triggered capture's oscilloscope: a waveform of 200 µs every `paceMs` of data time,
// each reaching the host when stream 0, updated every 10 ms, is `behindMs` past its begin: it
// arrived behind the reach before that update, 10 ms less. Between two waveforms it sends nothing,
// for longer than a lag counts by the reach alone: one whose silence is expected keeps the lag its
// latest waveform arrived with until its next one shows another; one that is not forgets it.
TEST(StreamLag, AStreamSilentBetweenItsDataKeepsItsLatestLag)
{
    struct Case
    {
        const char* mName;
        bool mSkips;
        double mPaceMs;
        std::vector<double> mBehindMs;  // of each waveform in turn
        bool mLetGo = false;            // no longer waited for after the last
        double mAllowance;              // just before the next waveform would come
    };
    const Case cases[] = {
        {"skips: the latest lag holds across the silence", true, 1000, {220, 220, 220}, false, 0.42},
        {"does not skip: the lag is forgotten", false, 1000, {220, 220, 220}, false, 0.1},
        {"skips: a smaller latest lag takes over", true, 1000, {520, 220}, false, 0.42},
        {"skips: a larger latest lag takes over", true, 2000, {220, 520}, false, 1.02},
        {"skips, no longer waited for: the floor", true, 1000, {220, 220}, true, 0.1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        StreamLag lag(0.1);
        if (c.mSkips)
            lag.SkipsBetweenItsData(1);
        const auto at = [](double ms) { return kTriggerZero + ms * 1e-3; };
        std::optional<double> end;  // stream 1's
        double reach = 0.0;
        for (size_t k = 0; k < c.mBehindMs.size(); ++k)
        {
            const double begin = 1000.0 + c.mPaceMs * static_cast<double>(k);
            for (; reach < begin + c.mBehindMs[k]; reach += 10.0)
                lag.Update({at(reach), end ? std::optional<GraphTime>(at(*end)) : std::nullopt});
            end = begin + 0.2;
            lag.Update({at(reach), at(*end)}, {std::nullopt, at(begin)});
        }
        if (c.mLetGo)
            lag.StopWaitingFor(1);
        // Just before the next waveform would arrive.
        const double next = 1000.0 + c.mPaceMs * static_cast<double>(c.mBehindMs.size()) + c.mBehindMs.back();
        for (; reach < next - 10.0; reach += 10.0)
            lag.Update({at(reach), at(*end)});
        EXPECT_NEAR(lag.Allowance(), c.mAllowance, 1e-6);
    }
}

}  // namespace
}  // namespace Zelkor::Testing::StreamLagTests
