// A triggered capture beside a cable that keeps delivering far behind the oscilloscope, fed by
// hand: however far behind it runs, it is waited for, and the capture completes once it has
// covered the triggers asked for, at every trigger pace and number asked for. The cable's data
// reaches the host lagMs after the oscilloscope's of the same time, and the oscilloscope starts
// once the cable's first data came, as the recorder starts it only once every cable delivered.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace Zelkor::Testing::LaggingCable {
namespace {

// A0 and LA 0.0, every sample kept; a triggered capture of `asked` waveforms of 200 samples.
RecordDataOptions AnalogAndCable(int32_t asked)
{
    return RecordingOptions(
               {AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}, LogicAnalyzerChannel{0, 0, std::nullopt}},
               TriggeredSettings(asked, 1.0).Samples(100, 100))
        .Ratio(1);
}

TEST(LaggingCable, IsWaitedForHoweverFarBehindItRuns)
{
    constexpr uint64_t kStepMs = 5;  // a step: the cable's next 5 ms, the oscilloscope's next triggers
    for (const uint64_t lagMs : {50u, 150u, 300u, 1000u, 1500u})
        for (const uint64_t paceMs : {1u, 50u})
            for (const int32_t asked : {1, 3, 100})
            {
                SCOPED_TRACE(testing::Message()
                             << "lag " << lagMs << " ms, a trigger every " << paceMs << " ms, minWaveforms " << asked);
                StartedSession session(AnalogAndCable(asked));
                // Once the cable has covered the triggers asked for, and a step more.
                const uint64_t lastMs = lagMs + paceMs * static_cast<uint64_t>(asked) + lagMs + 2 * kStepMs;
                uint64_t id = 0;
                for (uint64_t ms = 0; ms < lastMs && !session->IsCollectionComplete(); ms += kStepMs)
                {
                    // Data time `ms` of the oscilloscope; the cable's data is lagMs behind it.
                    for (uint64_t t = ms; t < ms + kStepMs; ++t)
                        if (t >= lagMs && (t - lagMs) % paceMs == 0)
                            session.Waveform(0, id++, TriggerStart(t));
                    if (ms >= lagMs)
                        session.Cable(0, 0, TriggerStart(0), {2500, 2500}, ms == lagMs);
                }
                ASSERT_TRUE(session->IsCollectionComplete());
                session->FinishProcessing();
                session->TrimAndSummarise(Completeness::Complete);
                EXPECT_TRUE(session->HoldsWhatWasAsked());
                // The first triggers are the ones kept: nothing was let go while the cable came.
                EXPECT_TRUE(session->GetNotes().empty()) << fmt::format("{}", fmt::join(session->GetNotes(), "\n"));
            }
}

// A cable that also starts late: its data begins 100 ms into the capture, while the oscilloscope
// triggers from the start. The triggers before its data never count; once its first data comes,
// however far behind, the capture completes with triggers from there on.
TEST(LaggingCable, ThatStartsLateCountsFromItsFirstData)
{
    constexpr uint64_t kStepMs = 5;
    constexpr uint64_t kStartMs = 100;
    for (const uint64_t lagMs : {50u, 110u, 300u, 1000u})
        for (const uint64_t paceMs : {1u, 5u, 50u})
            for (const int32_t asked : {1, 3})
            {
                SCOPED_TRACE(testing::Message()
                             << "lag " << lagMs << " ms, a trigger every " << paceMs << " ms, minWaveforms " << asked);
                StartedSession session(AnalogAndCable(asked));
                // Once the cable has covered the triggers asked for from where the floor of the lag
                // allowance reaches back when it first delivers, and a step more.
                const uint64_t firstHeldMs = std::max(kStartMs, lagMs);
                const uint64_t lastMs = firstHeldMs + paceMs * static_cast<uint64_t>(asked + 1) + lagMs + 3 * kStepMs;
                uint64_t id = 0;
                for (uint64_t ms = 0; ms < lastMs && !session->IsCollectionComplete(); ms += kStepMs)
                {
                    for (uint64_t t = ms; t < ms + kStepMs; ++t)
                        if (t % paceMs == 0)
                            session.Waveform(0, id++, TriggerStart(t));
                    if (ms >= kStartMs + lagMs)
                        session.Cable(0, 0, TriggerStart(kStartMs), {2500, 2500}, ms == kStartMs + lagMs);
                }
                ASSERT_TRUE(session->IsCollectionComplete());
                session->FinishProcessing();
                session->TrimAndSummarise(Completeness::Complete);
                EXPECT_TRUE(session->HoldsWhatWasAsked());
            }
}

// A cable silent at the oscilloscope's start that then delivers lagging: its data begins with
// the oscilloscope's first trigger but reaches the host lagMs after the oscilloscope's data of the
// same time (as a cable whose first data came after the wait for it before the oscilloscope
// started). Until it delivers it cannot be told from a cable that never will, beside which the
// capture holds no more than the latest triggers and those within the floor of the lag allowance:
// the triggers before that are gone when its first data comes, however early that data begins.
// It completes with the first triggers still held then, as soon as it covers them, and its lag,
// shown with its first data, keeps them held until it does: lagMs less the floor later than
// holding its first triggers too would have (which would keep every channel's data from them on
// beside a cable that never delivers).
TEST(LaggingCable, ThatIsSilentAtItsStartCompletesOnceItCoversTheTriggersStillHeld)
{
    constexpr int32_t kAsked = 3;
    constexpr auto kFloorMs = static_cast<uint64_t>(DataRecorderTimings::kStreamLagSeconds * 1000.0);
    for (const uint64_t lagMs : {150u, 1000u})
    {
        SCOPED_TRACE(testing::Message() << "lag " << lagMs << " ms");
        StartedSession session(AnalogAndCable(kAsked));
        std::optional<uint64_t> completesAt;
        for (uint64_t k = 0; k < 3 * lagMs && !completesAt; ++k)
        {
            // Trigger k, then the cable's millisecond k - lagMs, from its first on.
            session.Waveform(0, k, TriggerStart(k));
            if (k >= lagMs)
                session.Cable(0, 0, TriggerStart(0), {500, 500}, k == lagMs);
            if (session->IsCollectionComplete())
                completesAt = k;
        }
        // The first trigger held when the cable first delivers (trigger lagMs came just before):
        // the one that ends no more than the floor before it.
        const uint64_t firstHeld = lagMs - kFloorMs;
        ASSERT_TRUE(completesAt.has_value());
        // Once the cable's millisecond of the last of them came: lagMs after it.
        EXPECT_EQ(*completesAt, firstHeld + kAsked - 1 + lagMs);
        session->FinishProcessing();
        session->TrimAndSummarise(Completeness::Complete);
        EXPECT_TRUE(session->HoldsWhatWasAsked());
        EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection),
                  (std::vector<uint64_t>{firstHeld, firstHeld + 1, firstHeld + 2}));
    }
}

// A capture that ends before the cable has covered the triggers asked for keeps the latest
// triggers both hold together: of the whole waveforms that still wait for the cable when it ends,
// none is stored only for the trim to let it go. The cable runs 50 ms behind; the capture asks for
// more triggers than come, one a millisecond, and ends 70 ms into them (as at its limit).
TEST(LaggingCable, ACaptureThatEndsShortStoresOnlyTheTriggersItKeeps)
{
    constexpr uint64_t kStepMs = 5;
    constexpr uint64_t kLagMs = 50;
    StartedSession session(AnalogAndCable(100));
    uint64_t id = 0;
    for (uint64_t ms = 0; ms < kLagMs + 70; ms += kStepMs)
    {
        for (uint64_t t = std::max(ms, kLagMs); t < ms + kStepMs; ++t)
            session.Waveform(0, id++, TriggerStart(t));
        if (ms >= kLagMs)
            session.Cable(0, 0, TriggerStart(0), {2500, 2500}, ms == kLagMs);
    }
    ASSERT_FALSE(session->IsCollectionComplete());
    session->FinishProcessing();
    const std::vector<uint64_t> stored = StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection);
    session->TrimAndSummarise(Completeness::Incomplete);
    const std::vector<uint64_t> kept = StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection);
    EXPECT_GE(kept.size(), 15u);
    EXPECT_EQ(stored, kept);
}

}  // namespace
}  // namespace Zelkor::Testing::LaggingCable
