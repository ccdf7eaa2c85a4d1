// What a capture holds for a stream that lags has a budget. Fed by hand: logic analyzer channel 0.0
// reaches the host behind the oscilloscope's data, channel 0.1 in step with it. Within the budget
// the lagging channel is waited for as ever; past it, it is no longer waited for: what its lag
// held goes, the capture ends by the rules for a channel that stopped, and a note says how far
// behind it was and what holding it would have taken.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/LagBudget.h"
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
#include <future>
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
        R"((.*) (was|were) no longer waited for once the capture held [0-9.]+ MB, past its memory )"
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
        timings.mMemoryBudgetBytes = c.mBudgetBytes;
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
                EXPECT_GT(held.mFrom->GetDifferenceSeconds(TriggerStart(ms)), -0.1 - 0.0012 - 0.001 * kStepMs)
                    << "at " << ms << " ms";
            }
        }
        EXPECT_EQ(session->IsCollectionComplete(), !c.mLetGo);
        session->FinishProcessing();
        session->TrimAndSummarise(c.mLetGo ? Completeness::Incomplete : Completeness::Complete);
        const std::vector<std::string> notes = session->GetNotes();
        SCOPED_TRACE(Joined(notes));
        const std::optional<LagNote> note = FindLagNote(notes);
        EXPECT_EQ(note.has_value(), c.mLetGo);
        EXPECT_EQ(session->HoldsWhatWasAsked(), !c.mLetGo);
        if (note)
        {
            // LA 0.1 kept in step: only the cable furthest behind goes.
            EXPECT_EQ(note->mNames, "logic analyzer channel 0.0");
            EXPECT_NEAR(note->mBehindSeconds, 0.001 * kLagMs, 0.01);
            EXPECT_NEAR(note->mBudgetMegabytes, 1.0, 1e-9);
        }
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
        timings.mMemoryBudgetBytes = c.mBudgetBytes;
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
                EXPECT_LT(held.mSeconds, kDurationSec + 0.1 + 0.001 * kStepMs) << "at " << ms << " ms";
            }
        }
        EXPECT_EQ(session->IsCollectionComplete(), !c.mLetGo);
        session->FinishProcessing();
        session->TrimAndSummarise(c.mLetGo ? Completeness::Incomplete : Completeness::Complete);
        const std::vector<std::string> notes = session->GetNotes();
        SCOPED_TRACE(Joined(notes));
        const std::optional<LagNote> note = FindLagNote(notes);
        EXPECT_EQ(note.has_value(), c.mLetGo);
        EXPECT_EQ(session->HoldsWhatWasAsked(), !c.mLetGo);
        if (note)
        {
            EXPECT_EQ(note->mNames, "logic analyzer channel 0.0");
            EXPECT_NEAR(note->mBehindSeconds, 0.001 * kLagMs, 0.01);
        }
    }
}

// Which streams go, from plain inputs: a floor of 0.1 s, and the plan of generation 2 now.
TEST(LagBudget, ChoosesTheStreamsFurthestBehindOnlyPastTheBudgetAndTheFloor)
{
    struct Choice
    {
        const char* mName;
        uint64_t mHeldBytes;
        uint64_t mBudgetBytes;
        uint64_t mMeasuredAt;  // the plan generation the measure was taken at; the current one is 2
        std::vector<LagCandidate> mCandidates;
        std::vector<size_t> mChosen;  // nothing chosen: empty
        double mFurthestSeconds;
    };
    const Choice choices[] = {
        {"within the budget", 100, 100, 2, {{0, true, 0.0}, {1, true, 1.0}}, {}, 0.0},
        {"past the budget, none beyond the floor", 101, 100, 2, {{0, true, 0.05}, {1, true, 0.1}}, {}, 0.0},
        {"one stream", 101, 100, 2, {{0, true, 0.0}, {1, true, 0.5}}, {1}, 0.5},
        {"two lagging, one less than half as far: only the furthest",
         1000,
         100,
         2,
         {{0, true, 0.0}, {3, true, 0.49}, {5, true, 1.0}},
         {5},
         1.0},
        {"two lagging, both at least half as far: both, in their order",
         1000,
         100,
         2,
         {{0, true, 0.0}, {3, true, 1.0}, {5, true, 0.5}},
         {3, 5},
         1.0},
        // Neither chosen nor judged by: the one waited for goes, where half of the stopped one's
        // lag would have spared it.
        {"a stopped stream furthest behind", 1000, 100, 2, {{1, false, 2.0}, {2, true, 0.5}}, {2}, 0.5},
        {"only a stopped stream beyond the floor", 1000, 100, 2, {{1, false, 2.0}, {2, true, 0.05}}, {}, 0.0},
        {"one that never delivered", 1000, 100, 2, {{1, false, 0.0}, {2, true, 0.3}}, {2}, 0.3},
        {"a measure taken under the plan before", 1000, 100, 1, {{0, true, 0.0}, {1, true, 0.5}}, {}, 0.0},
        // A budget of 0 (ZELKOR_CLI_MEMORY_BUDGET_MB=0): whatever lies past the floor goes as soon as
        // anything is held, and nothing while nothing is.
        {"a budget of 0, a byte held", 1, 0, 2, {{0, true, 0.0}, {1, true, 0.2}}, {1}, 0.2},
        {"a budget of 0, nothing held", 0, 0, 2, {{0, true, 0.0}, {1, true, 0.2}}, {}, 0.0},
    };
    for (const Choice& c : choices)
    {
        SCOPED_TRACE(c.mName);
        const std::optional<LagBudgetChoice> choice =
            StreamsPastTheBudget({c.mHeldBytes, c.mMeasuredAt, 2, c.mBudgetBytes, 0.1, c.mCandidates});
        EXPECT_EQ(choice.has_value(), !c.mChosen.empty());
        if (!choice)
            continue;
        EXPECT_EQ(choice->mStreams, c.mChosen);
        EXPECT_DOUBLE_EQ(choice->mFurthestSeconds, c.mFurthestSeconds);
    }
}

// What a second of the data costs to hold, for the note: the bytes over the time the plan holds.
TEST(LagBudget, BytesPerSecondAreWhatIsHeldOverTheTimeThePlanHolds)
{
    const GraphTime t = kTriggerZero;
    struct Rate
    {
        const char* mName;
        std::optional<GraphTime> mFrom;
        std::optional<Graph::GraphInterval> mHeldStretch;
        std::optional<double> mBytesPerSecond;  // of 3000 bytes, the newest data at t + 11 s
    };
    const Rate rates[] = {
        {"before any plan", std::nullopt, std::nullopt, std::nullopt},
        {"from a point: a triggered capture", t + 9.0, std::nullopt, 1500.0},
        {"a held stretch before it: both", t + 10.0, Graph::GraphInterval{t, t + 0.5}, 2000.0},
        {"a held stretch across it: its part before", t + 10.0, Graph::GraphInterval{t + 9.5, t + 10.5}, 2000.0},
        {"a held stretch after it: only from it", t + 10.0, Graph::GraphInterval{t + 10.2, t + 10.5}, 3000.0},
        {"no time held", t + 11.0, std::nullopt, std::nullopt},
    };
    for (const Rate& r : rates)
    {
        SCOPED_TRACE(r.mName);
        const std::optional<double> rate = BytesPerSecondHeld(3000, t + 11.0, r.mFrom, r.mHeldStretch);
        EXPECT_EQ(rate.has_value(), r.mBytesPerSecond.has_value());
        if (rate && r.mBytesPerSecond)
        {
            EXPECT_NEAR(*rate, *r.mBytesPerSecond, 1e-6);
        }
    }
}

// What the budget counts of a triggered capture includes the whole waveforms waiting for their
// triggers' verdict. A0 alone beside LA 0.0, which runs a second behind: until the cable's data
// reaches the first trigger held, no trigger is decided and A0 stores nothing, so what the
// cable's storage holds stays within the budget, and only the waiting waveforms push past it.
// Once the cable is let go, no later trigger can be covered: the capture's wait ends at once,
// however long its limit, and its intake with it.
TEST(LagBudget, CountsTheWaveformsWaitingForTheirTriggers)
{
    constexpr uint64_t kLagMs = 1000;
    constexpr uint64_t kChunks = 10;  // of 100 µs: a waveform of 1 ms, a trigger every millisecond
    // Above what the cable's collection takes once it has data (a block of 8 MB), below that and
    // the waveforms of the 400 ms or so that wait before the cable reaches a trigger.
    constexpr uint64_t kBudgetBytes = 10 * kMegabyte;
    DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(600'000));
    timings.mMemoryBudgetBytes = kBudgetBytes;
    StartedSession session(RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                                             LogicAnalyzerChannel{0, 0, std::nullopt}},
                                            TriggeredSettings(3, 1.0).Samples(500, 500))
                               .Ratio(1),
                           timings);
    // Fed until the cable's data comes near the first trigger held (about the floor of the lag
    // allowance before the cable's first data came): from there, stored triggers fill A0's
    // collection past the budget on their own.
    uint64_t id = 0;
    for (uint64_t ms = 0; ms < 2 * kLagMs - 200 && session->LagsLetGoPastTheBudget() == 0; ms += kStepMs)
    {
        for (uint64_t t = ms; t < ms + kStepMs; ++t)
            session.Waveform(0, id++, TriggerStart(t), kChunks, kChunks);
        if (ms >= kLagMs)
            session.Cable(0, 0, TriggerStart(0), {2500, 2500}, ms == kLagMs);
        // The test's own premise: the cable's collection and A0's hold no more than the budget.
        (void)session->HoldingOnceStored();
        uint64_t collections = session->AnalogRecorders().at(0).mCollection->GetMemoryUse();
        for (const RecordedChannel& channel : session->Channels())
            if (channel.IsDigital())
                collections += channel.HeldBytes();
        EXPECT_LE(collections, kBudgetBytes) << "at " << ms << " ms";
    }
    EXPECT_EQ(session->LagsLetGoPastTheBudget(), 1u);
    EXPECT_TRUE(session->CannotComplete());
    auto waited = std::async(std::launch::async, [&] { return session->WaitForCompletion(); });
    const bool ended = waited.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended)
        session->OnDeviceError("the wait did not end");  // so that the test ends
    EXPECT_EQ(waited.get(), CompletionOutcome::CompletionTimedOut);
    const auto taken = session->AnalogRecorders().at(0).mWaveformCount;
    session.Waveform(0, id++, TriggerStart(2 * kLagMs), kChunks, kChunks);
    EXPECT_EQ(session->AnalogRecorders().at(0).mWaveformCount, taken);
    session->FinishProcessing();
    EXPECT_EQ(session->JudgeStored(CompletionOutcome::CompletionTimedOut), CompletionOutcome::CompletionTimedOut);
    session->TrimAndSummarise(Completeness::Incomplete);
    const std::vector<std::string> notes = session->GetNotes();
    SCOPED_TRACE(Joined(notes));
    const std::optional<LagNote> note = FindLagNote(notes);
    EXPECT_TRUE(note.has_value());
    if (note)
    {
        EXPECT_EQ(note->mNames, "logic analyzer channel 0.0");
        EXPECT_NEAR(note->mBehindSeconds, 0.001 * kLagMs, 0.01);
    }
}

// ZELKOR_CLI_MEMORY_BUDGET_MB, in megabytes of 2^20 bytes; unset, the recorder's own (a quarter of the
// machine's memory); a value that is not a whole number, or too large, an error naming it.
TEST(LagBudget, ComesFromTheEnvironmentInMegabytes)
{
    {
        const ScopedEnvironment unset("ZELKOR_CLI_MEMORY_BUDGET_MB", std::nullopt);
        EXPECT_FALSE(Cli::RecordDataWaits::FromEnvironment().mTimings.mMemoryBudgetBytes.has_value());
        EXPECT_GT(DefaultMemoryBudgetBytes(), 0u);
    }
    for (const auto& [text, bytes] : {std::pair<const char*, uint64_t>{"0", 0}, {"12", 12 * kMegabyte}})
    {
        const ScopedEnvironment set("ZELKOR_CLI_MEMORY_BUDGET_MB", text);
        EXPECT_EQ(Cli::RecordDataWaits::FromEnvironment().mTimings.mMemoryBudgetBytes, bytes) << text;
    }
    for (const char* text : {"twelve", "-1", "1.5", "17592186044416"})
    {
        const ScopedEnvironment set("ZELKOR_CLI_MEMORY_BUDGET_MB", text);
        EXPECT_THAT(ErrorText([] { Cli::RecordDataWaits::FromEnvironment(); }),
                    testing::StartsWith("ZELKOR_CLI_MEMORY_BUDGET_MB "))
            << text;
    }
}

}  // namespace
}  // namespace Zelkor::Testing::LagBudget
