// What a capture holds for a stream that lags has a budget. Fed by hand: logic analyzer channel 0.0
// reaches the host behind the oscilloscope's data, channel 0.1 in step with it. Within the budget
// the lagging channel is waited for as ever; past it, it is no longer waited for: what its lag
// held goes, the capture ends by the rules for a channel that stopped, and a note says how far
// behind it was and what holding it would have taken.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordDataCommand.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/ErrorText.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor::Testing::LagBudget {
namespace {

using Graph::GraphTime;

constexpr uint64_t kStepMs = 5;  // a step: each channel's next 5 ms of data
constexpr uint64_t kMegabyte = uint64_t{1} << 20;

std::string Joined(const std::vector<std::string>& notes) { return fmt::format("{}", fmt::join(notes, "\n")); }

// The note of the streams no longer waited for: their names, how far behind they ran and the
// budget (in MB); nothing without one.
struct LagNote
{
    std::string mNames;
    double mBehindSeconds = 0.0;
    double mBudgetMegabytes = 0.0;
};
std::optional<LagNote> FindLagNote(const std::vector<std::string>& notes)
{
    const std::regex note(
        R"((.*) (was|were) no longer waited for once the capture held [0-9.]+ MB, past its lag )"
        R"(budget of ([0-9.]+) MB: (it|they) ran ([0-9.]+) s behind the newest data of another )"
        R"(stream, and holding what came in that time would have taken about [0-9.]+ MB \([0-9.]+ MB for each )"
        R"(second behind\))");
    for (const std::string& text : notes)
        if (std::smatch match; std::regex_match(text, match, note))
            return LagNote{match[1].str(), std::stod(match[5].str()), std::stod(match[3].str())};
    return std::nullopt;
}

struct Case
{
    const char* mName;
    uint64_t mBudgetBytes;
    bool mLetGo;  // whether LA 0.0 is no longer waited for
};
const Case kCases[] = {
    {"within the budget: waited for as ever", 1024 * kMegabyte, false},
    {"past the budget: no longer waited for", kMegabyte, true},
};

// A0, LA 0.0 and LA 0.1, every sample kept.
std::vector<EnabledChannel> Channels()
{
    return {AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}, LogicAnalyzerChannel{0, 0, std::nullopt},
            LogicAnalyzerChannel{0, 1, std::nullopt}};
}

// What the analog channel's storage holds, once the processing thread has stored what was queued
// (and told what its storage holds, which the budget is judged by: each step waits for that):
// from where (nothing while it holds none), and how many seconds in all.
struct AnalogHeld
{
    std::optional<GraphTime> mFrom;
    double mSeconds = 0.0;
};
AnalogHeld AnalogHolds(StartedSession& session)
{
    const std::vector<DataRecorderSession::ChannelHolding> holding = session->HoldingOnceStored();
    AnalogHeld held;
    for (const Graph::GraphInterval& stretch : holding.back().mStored)  // the analog channel comes last
    {
        held.mFrom = held.mFrom ? std::min(*held.mFrom, stretch.mBegin) : stretch.mBegin;
        held.mSeconds += stretch.mEnd.GetDifferenceSeconds(stretch.mBegin);
    }
    return held;
}

// The cable's channel 0.0 covers the time `lagMs` behind the oscilloscope's newest data, channel
// 0.1 the oscilloscope's time. At data time `ms` of the oscilloscope `scope(ms)` feeds its data
// of that step; the cable starts with the oscilloscope's first step.
template <class Scope>
void FeedStep(StartedSession& session, uint64_t ms, uint64_t lagMs, uint64_t startMs, Scope&& scope)
{
    scope(ms);
    session.Cable(0, 1, TriggerStart(startMs), {2500, 2500}, ms == startMs);
    if (ms >= startMs + lagMs)
        session.Cable(0, 0, TriggerStart(startMs), {2500, 2500}, ms == startMs + lagMs);
}

TEST(LagBudget, PastItATriggeredCaptureNoLongerWaitsForTheCableFurthestBehind)
{
    constexpr uint64_t kLagMs = 1000;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.mName);
        DataRecorderTimings timings;
        timings.mLagBudgetBytes = c.mBudgetBytes;
        StartedSession session(RecordingOptions(Channels(), TriggeredSettings(3, 1.0).Samples(100, 100)).Ratio(1),
                               timings);
        // A trigger every millisecond from the start; LA 0.0 covers the first three a second later.
        uint64_t id = 0;
        const auto triggers = [&](uint64_t ms) {
            for (uint64_t t = ms; t < ms + kStepMs; ++t)
                session.Waveform(0, id++, TriggerStart(t));
        };
        uint64_t ms = 0;
        for (; ms < 3 * kLagMs && !session->IsCollectionComplete(); ms += kStepMs)
        {
            FeedStep(session, ms, kLagMs, 0, triggers);
            // Once LA 0.0 is let go, the analog channel holds only what a waveform still to come
            // could span: the floor of the lag allowance, a waveform and the step just fed.
            const AnalogHeld held = AnalogHolds(session);
            if (c.mLetGo && ms >= kLagMs + kStepMs && held.mFrom)
            {
                ASSERT_GT(held.mFrom->GetDifferenceSeconds(TriggerStart(ms)), -0.1 - 0.0012 - 0.001 * kStepMs)
                    << "at " << ms << " ms";
            }
        }
        EXPECT_EQ(session->IsCollectionComplete(), !c.mLetGo);
        session->FinishProcessing();
        session->TrimAndSummarise(c.mLetGo ? Completeness::Incomplete : Completeness::Complete);
        const std::vector<std::string> notes = session->GetNotes();
        SCOPED_TRACE(Joined(notes));
        const std::optional<LagNote> note = FindLagNote(notes);
        ASSERT_EQ(note.has_value(), c.mLetGo);
        if (!note)
        {
            EXPECT_TRUE(session->HoldsWhatWasAsked());
            continue;
        }
        // LA 0.1 kept in step: only the cable furthest behind goes.
        EXPECT_EQ(note->mNames, "logic analyzer channel 0.0");
        EXPECT_NEAR(note->mBehindSeconds, 0.001 * kLagMs, 0.01);
        EXPECT_NEAR(note->mBudgetMegabytes, 1.0, 1e-9);
        EXPECT_FALSE(session->HoldsWhatWasAsked());
    }
}

TEST(LagBudget, PastItATimedCaptureNoLongerWaitsForTheCableFurthestBehind)
{
    constexpr uint64_t kLagMs = 300;
    constexpr double kDurationSec = 0.05;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.mName);
        DataRecorderTimings timings;
        timings.mLagBudgetBytes = c.mBudgetBytes;
        StartedSession session(RecordingOptions(Channels(), TimedCaptureSettings{kDurationSec}).Ratio(1), timings);
        // The oscilloscope's data from the start, in waveforms of 200 µs that follow on.
        uint64_t id = 0;
        const auto waveforms = [&](uint64_t ms) {
            for (uint64_t us = 1000 * ms; us < 1000 * (ms + kStepMs); us += 200)
                session.Waveform(0, id++, kTriggerZero + 1e-6 * static_cast<double>(us));
        };
        for (uint64_t ms = 0; ms < 4 * kLagMs && !session->IsCollectionComplete(); ms += kStepMs)
        {
            FeedStep(session, ms, kLagMs, 0, waveforms);
            // Once LA 0.0 is let go, the analog channel holds the stretch held for the result (what
            // the channels held together, no longer than the duration) and the floor of the lag
            // allowance before the newest data, with the step just fed.
            const AnalogHeld held = AnalogHolds(session);
            if (c.mLetGo && ms >= kLagMs + kStepMs)
            {
                ASSERT_LT(held.mSeconds, kDurationSec + 0.1 + 0.001 * kStepMs) << "at " << ms << " ms";
            }
        }
        EXPECT_EQ(session->IsCollectionComplete(), !c.mLetGo);
        session->FinishProcessing();
        session->TrimAndSummarise(c.mLetGo ? Completeness::Incomplete : Completeness::Complete);
        const std::vector<std::string> notes = session->GetNotes();
        SCOPED_TRACE(Joined(notes));
        const std::optional<LagNote> note = FindLagNote(notes);
        ASSERT_EQ(note.has_value(), c.mLetGo);
        EXPECT_EQ(session->HoldsWhatWasAsked(), !c.mLetGo);
        if (note)
        {
            EXPECT_EQ(note->mNames, "logic analyzer channel 0.0");
            EXPECT_NEAR(note->mBehindSeconds, 0.001 * kLagMs, 0.01);
        }
    }
}

// ZELKOR_CLI_LAG_BUDGET_MB, in megabytes of 2^20 bytes; unset, the recorder's own (a quarter of the
// machine's memory); a value that is not a whole number, or too large, an error naming it.
TEST(LagBudget, ComesFromTheEnvironmentInMegabytes)
{
    {
        const ScopedEnvironment unset("ZELKOR_CLI_LAG_BUDGET_MB", std::nullopt);
        EXPECT_FALSE(Cli::RecordDataWaits::FromEnvironment().mTimings.mLagBudgetBytes.has_value());
        EXPECT_GT(DefaultLagBudgetBytes(), 0u);
    }
    for (const auto& [text, bytes] : {std::pair<const char*, uint64_t>{"0", 0}, {"12", 12 * kMegabyte}})
    {
        const ScopedEnvironment set("ZELKOR_CLI_LAG_BUDGET_MB", text);
        EXPECT_EQ(Cli::RecordDataWaits::FromEnvironment().mTimings.mLagBudgetBytes, bytes) << text;
    }
    for (const char* text : {"twelve", "-1", "1.5", "17592186044416"})
    {
        const ScopedEnvironment set("ZELKOR_CLI_LAG_BUDGET_MB", text);
        EXPECT_THAT(ErrorText([] { Cli::RecordDataWaits::FromEnvironment(); }),
                    testing::StartsWith("ZELKOR_CLI_LAG_BUDGET_MB "))
            << text;
    }
}

}  // namespace
}  // namespace Zelkor::Testing::LagBudget
