// Completion counts only what stays stored, and a timed capture stores nothing its plan let go: a
// capture fed by hand, checked after every message once the processing thread has stored it,
// beside a cable that is silent, late and lagging, or stops; and what it then writes. A timed capture counts its
// channels' runs, a triggered one its ledger's whole waveforms too.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/CountedIsStored.h"
#include "kez/recorder/testing/ProcessingGate.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/RegistrationHandle.h"
#include "zelkor_base/testing/TemporaryFolder.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor::Testing::CountedIsStoredTest {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;

const GraphTime T0(1'700'000'000'000, 0.0);

GraphTime At(double us) { return T0 + us * 1e-6; }

::testing::AssertionResult CountedIsStored(DataRecorderSession& session,
                                           const std::vector<DataRecorderSession::ChannelHolding>& holding)
{
    if (const std::optional<std::string> lost = CountedNotStored(session.Channels(), holding, T0))
        return ::testing::AssertionFailure() << *lost;
    return ::testing::AssertionSuccess();
}

// Whether a timed capture's storage lets go of what lies before the region its plan holds, on
// every channel: no stretch stored ends before it (a chunk that reaches into it stays whole, and a
// digital collection keeps its last sample to go on from).
::testing::AssertionResult NothingStoredBeforeThePlan(DataRecorderSession& session,
                                                      const std::vector<DataRecorderSession::ChannelHolding>& holding)
{
    constexpr double kSample = 1e-6;
    const std::optional<GraphTime> keepFrom = session.ReleasePoint();
    if (!keepFrom)
        return ::testing::AssertionSuccess();
    const std::optional<GraphInterval> held = session.HeldStretch();
    const GraphTime begin = held ? std::min(held->mBegin, *keepFrom) : *keepFrom;
    for (size_t i = 0; i < holding.size(); ++i)
        for (const GraphInterval& stretch : holding[i].mStored)
            if (stretch.mEnd < begin && stretch.mEnd.GetDifferenceSeconds(stretch.mBegin) > kSample * 1.5)
                return ::testing::AssertionFailure()
                       << "channel " << i << " stores " << stretch << " though the plan holds nothing before " << begin;
    return ::testing::AssertionSuccess();
}

TEST(CountedIsStored, AfterEveryMessageBesideACableThatIsOut)
{
    struct Case
    {
        const char* mName;
        std::optional<int> mCableFrom;  // the step of its first data; nothing: silent
        double mCableLagUs;             // how far its data trails the waveforms'
        std::optional<int> mCableStopsAt;
        bool mCompletes;
        // The steps from which until before which the processing thread is held back in the
        // middle of storing a waveform: the plans move on without it.
        std::optional<std::pair<int, int>> mHeldBack;
    };
    const Case cases[] = {
        {"silent", std::nullopt, 0.0, std::nullopt, false, std::nullopt},
        {"late and lagging", 30, 600.0, std::nullopt, true, std::nullopt},
        {"lagging from the start", 0, 900.0, std::nullopt, true, std::nullopt},
        {"stops short of the duration", 0, 0.0, 4, false, std::nullopt},
        // The plans it falls behind first let go of what the analog channels held without the cable,
        // then hold more again once the cable's data comes.
        {"late and lagging, the processing thread behind", 30, 600.0, std::nullopt, true, std::make_pair(20, 36)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        const TemporaryFolder folder{"rec-counted-stored"};
        DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(10));
        timings.mStreamLagSeconds = 0.0001;
        StartedSession session(RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe10x},
                                                 AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe10x},
                                                 LogicAnalyzerChannel{0, 0, std::nullopt}},
                                                TimedCaptureSettings{0.001}, folder / "out"),
                               timings);
        // 200 µs waveforms back to back; the cable's data in pieces of 200 µs as far as the
        // waveforms less its lag.
        std::optional<double> cableZero;  // where its stream began
        std::optional<double> cableEnd;
        ProcessingGate gate;
        Graph::RegistrationHandle atTheGate;
        for (int k = 0; k < 60; ++k)
        {
            const bool heldBack = c.mHeldBack && k >= c.mHeldBack->first && k < c.mHeldBack->second;
            if (c.mHeldBack && k == c.mHeldBack->first)
            {
                // The processing thread waits for work: the live collection is its own again once
                // it stores the next waveform.
                atTheGate = session->AnalogRecorders().at(0).mCollection->RegisterMemoryCallback(
                    [&gate](uint64_t) { gate.Pass(); });
                gate.Close();
            }
            if (c.mHeldBack && k == c.mHeldBack->second)
                gate.Open();
            for (uint8_t channel : {0, 1})
                session.Waveform(channel, static_cast<uint64_t>(k + 1), At(200.0 * k));
            const bool delivers = c.mCableFrom && k >= *c.mCableFrom && !(c.mCableStopsAt && k >= *c.mCableStopsAt);
            const double reach = 200.0 * (k + 1) - c.mCableLagUs;
            if (delivers && reach > 0.0)
            {
                const double from = cableEnd.value_or(std::max(0.0, reach - 200.0));
                if (!cableZero)
                    cableZero = from;
                session.Cable(0, 0, At(*cableZero), {static_cast<int64_t>(reach - from)}, !cableEnd);
                cableEnd = reach;
            }
            if (heldBack)
            {
                ASSERT_TRUE(WaitUntil([&] { return gate.Holds(); }));
                continue;
            }
            const std::vector<DataRecorderSession::ChannelHolding> holding = session->HoldingOnceStored();
            ASSERT_TRUE(CountedIsStored(*session, holding)) << "after step " << k;
            ASSERT_TRUE(NothingStoredBeforeThePlan(*session, holding)) << "after step " << k;
            if (session->IsCollectionComplete())
                break;
        }
        gate.Open();
        session->FinishProcessing();
        atTheGate.Unregister();
        ASSERT_TRUE(CountedIsStored(*session, session->HoldingOnceStored()));
        const CompletionOutcome outcome = session->JudgeStored(
            session->IsCollectionComplete() ? CompletionOutcome::Complete : CompletionOutcome::CompletionTimedOut);
        EXPECT_EQ(outcome == CompletionOutcome::Complete, c.mCompletes);
        session->TrimAndSummarise(CompletenessOf(outcome));
        session->Export();
        // What completion counted is what the files hold: a complete recording writes the whole
        // duration on every channel.
        if (c.mCompletes)
        {
            EXPECT_TRUE(session->HoldsWhatWasAsked());
            EXPECT_NEAR(session->GetRecordedSpan().mSeconds, 0.001, 1e-9);
        }
    }
}

// A triggered capture counts the whole waveforms its ledger holds: each is stored, or waits for
// the verdict on its trigger (a cable behind has not covered it yet), after every message, beside
// a cable that lags, stops or never delivers, and waveforms of analog channel 1 cut short now and
// then.
TEST(CountedIsStored, AfterEveryMessageOfATriggeredCapture)
{
    struct Case
    {
        const char* mName;
        std::optional<uint64_t> mCableBehind;  // triggers; nothing: silent
        std::optional<uint64_t> mCableStopsAt;
        bool mCompletes;
    };
    const Case cases[] = {
        {"a cable twenty triggers behind", 20, std::nullopt, true},
        {"a cable that stops after three triggers", 0, 3, false},
        {"a cable that never delivers", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        const TemporaryFolder folder{"rec-counted-stored"};
        StartedSession session(RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe10x},
                                                 AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe10x},
                                                 LogicAnalyzerChannel{0, 0, std::nullopt}},
                                                TriggeredSettings(3, 1.0), folder / "out")
                                   .Ratio(1),
                               CompletionMargin(std::chrono::milliseconds(10)));
        bool waited = false;  // a counted waveform waited for its verdict
        for (uint64_t k = 0; k < 200; ++k)
        {
            // Trigger k every millisecond; analog channel 1 loses the second chunk of every fourth.
            session.Waveform(0, k + 1, TriggerStart(k));
            session.Waveform(1, k + 1, TriggerStart(k), k % 4 == 1 ? 1 : 2);
            if (c.mCableBehind && k >= *c.mCableBehind && !(c.mCableStopsAt && k - *c.mCableBehind >= *c.mCableStopsAt))
                session.Cable(0, 0, kTriggerZero, {500, 500}, k == *c.mCableBehind);
            ASSERT_TRUE(CountedIsStored(*session, session->HoldingOnceStored())) << "after trigger " << k;
            waited = waited || !session->AnalogRecorders().at(0).WaitingWaveforms().empty();
            if (session->IsCollectionComplete())
                break;
        }
        EXPECT_TRUE(waited);
        session->FinishProcessing();
        ASSERT_TRUE(CountedIsStored(*session, session->HoldingOnceStored()));
        EXPECT_EQ(session->IsCollectionComplete(), c.mCompletes);
        if (!c.mCompletes)
            continue;
        session->TrimAndSummarise(Completeness::Complete);
        session->Export();
        EXPECT_TRUE(session->HoldsWhatWasAsked());
    }
}

}  // namespace
}  // namespace Zelkor::Testing::CountedIsStoredTest
