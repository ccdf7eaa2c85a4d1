// A triggered capture whose oscilloscope lags the cable steadily, fed by hand: each waveform
// reaches the host lagMs after the cable's data of its time, and between the sparse triggers the
// oscilloscope sends nothing. The time it skips between waveforms is no lag; the lag with which
// each waveform arrives is, and once it has shown, the oscilloscope's waveforms are held: only its
// first ones, which came before the lag had shown, may go, and the capture completes.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Zelkor::Testing::LaggingOscilloscope {
namespace {

// A0, A1 and LA 0.0, every sample kept; a triggered capture of `asked` waveforms of 200 samples.
RecordDataOptions TwoAnalogAndCable(int32_t asked)
{
    return RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                             AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x},
                             LogicAnalyzerChannel{0, 0, std::nullopt}},
                            TriggeredSettings(asked, 1.0).Samples(100, 100))
        .Ratio(1);
}

TEST(LaggingOscilloscope, ThatLagsSteadilyIsHeldOnceItsLagHasShownHoweverSparseItsTriggers)
{
    constexpr uint64_t kStepMs = 5;     // the cable's pieces
    constexpr uint64_t kFirstMs = 100;  // the first trigger
    constexpr uint64_t kTriggers = 78;  // one every paceMs
    constexpr int32_t kAsked = 34;
    constexpr auto kFloorMs = static_cast<uint64_t>(DataRecorderTimings::kStreamLagSeconds * 1000.0);
    struct Case
    {
        uint64_t mLagMs;
        uint64_t mPaceMs;
    };
    for (const Case c : {Case{215, 400}, Case{215, 1000}, Case{50, 400}, Case{1500, 2000}, Case{300, 5}})
    {
        SCOPED_TRACE(testing::Message() << "the oscilloscope " << c.mLagMs << " ms behind, a trigger every "
                                        << c.mPaceMs << " ms");
        StartedSession session(TwoAnalogAndCable(kAsked));
        uint64_t next = 0;  // the next trigger
        const uint64_t lastMs = kFirstMs + c.mPaceMs * kTriggers + c.mLagMs + kStepMs;
        for (uint64_t ms = 0; ms < lastMs && !session->IsCollectionComplete(); ms += kStepMs)
        {
            session.Cable(0, 0, TriggerStart(0), {2500, 2500}, ms == 0);
            // The oscilloscope's waveforms of the time the cable delivered lagMs before.
            for (; next < kTriggers && kFirstMs + c.mPaceMs * next + c.mLagMs < ms + kStepMs; ++next)
            {
                const uint64_t at = kFirstMs + c.mPaceMs * next;
                session->OnWaveformData(
                    OneBatch({WaveformChunks(0, next, TriggerStart(at)), WaveformChunks(1, next, TriggerStart(at))}));
            }
        }
        ASSERT_TRUE(session->IsCollectionComplete()) << next << " triggers came";
        session->FinishProcessing();
        session->TrimAndSummarise(Completeness::Complete);
        EXPECT_TRUE(session->HoldsWhatWasAsked());
        // Of the first waveforms, those that begin before what the capture still held when the lag
        // first showed (the cable's data less the floor of the allowance, as it waited for a trigger)
        // may go; none after: the triggers kept follow one another from the first held.
        const std::vector<uint64_t> stored = StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection);
        ASSERT_EQ(stored.size(), static_cast<size_t>(kAsked));
        const uint64_t heldFromMs = kFirstMs + c.mLagMs + kStepMs - kFloorMs;
        EXPECT_LE(kFirstMs + c.mPaceMs * stored.front(), std::max(kFirstMs, heldFromMs) + c.mPaceMs)
            << fmt::format("{}", fmt::join(stored, " "));
        EXPECT_EQ(stored.back(), stored.front() + kAsked - 1) << fmt::format("{}", fmt::join(stored, " "));
    }
}

}  // namespace
}  // namespace Zelkor::Testing::LaggingOscilloscope
