// A triggered capture whose oscilloscope (its analog and derived channels) is the late stream, fed
// by hand: its first data comes far behind the cables' and it may fall further behind. Waiting for
// a trigger, the capture held only what a waveform still to come could span (the newest data less
// the 0.1 s floor and a waveform), so the oscilloscope's waveforms that begin before that are let
// go; from its first data on its lag widens what the cables keep, however far behind it falls, and
// the capture completes with the first waveforms it brings from there.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::LateOscilloscope {
namespace {

// A0, A1, derived 1, LA 0.0 and LA 0.1, every sample kept; `asked` waveforms of 200 samples.
RecordDataOptions FiveChannels(int32_t asked)
{
    return RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                             AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x},
                             DerivedDigitalChannel{1, -0.5, 0.5, std::nullopt},
                             LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{0, 1, std::nullopt}},
                            TriggeredSettings(asked, 1.0).Samples(100, 100))
        .Ratio(1)
        .Derived();
}

TEST(LateOscilloscope, IsWaitedForFromItsFirstDataHoweverFarBehindItFalls)
{
    constexpr uint64_t kStartMs = 5;  // the oscilloscope's first data, a trigger every millisecond
    for (const uint64_t lagMs : {300u, 1800u})
        for (const bool fallsBehind : {false, true})
            for (const int32_t asked : {1, 3})
            {
                SCOPED_TRACE(testing::Message()
                             << "first data " << lagMs << " ms behind"
                             << (fallsBehind ? ", at half the cables' pace" : "") << ", minWaveforms " << asked);
                StartedSession session(FiveChannels(asked));
                uint64_t scopeMs = kStartMs;  // the oscilloscope's next millisecond
                uint64_t cableMs = 0;         // the cables' next millisecond
                std::optional<uint64_t> reachAtFirstMs;
                for (; cableMs < 20'000 && !session->IsCollectionComplete(); ++cableMs)
                {
                    session.Cable(0, 0, TriggerStart(0), {500, 500}, cableMs == 0);
                    session.Cable(0, 1, TriggerStart(0), {500, 500}, cableMs == 0);
                    if (cableMs < kStartMs + lagMs)
                        continue;
                    // Its data of this time comes with the cables' data lagMs later, or, falling
                    // behind, a millisecond for every two of theirs.
                    const uint64_t due = fallsBehind ? kStartMs + (cableMs - kStartMs - lagMs) / 2 : cableMs - lagMs;
                    for (; scopeMs <= due && !session->IsCollectionComplete(); ++scopeMs)
                    {
                        if (!reachAtFirstMs)
                            reachAtFirstMs = cableMs + 1;
                        session.Derived(1, TriggerStart(kStartMs), {500, 500}, scopeMs == kStartMs);
                        session->OnWaveformData(OneBatch({WaveformChunks(0, scopeMs, TriggerStart(scopeMs)),
                                                          WaveformChunks(1, scopeMs, TriggerStart(scopeMs))}));
                    }
                    // What the cables keep reaches back to the oscilloscope's data: its lag holds it.
                    if (const std::optional<Graph::GraphTime> point = session->ReleasePoint();
                        point && scopeMs - 1 > *reachAtFirstMs)
                    {
                        ASSERT_LE(point->GetDifferenceSeconds(TriggerStart(scopeMs)), 0.0)
                            << "at the cables' " << cableMs << " ms";
                    }
                }
                ASSERT_TRUE(session->IsCollectionComplete()) << "the oscilloscope at " << scopeMs << " ms";
                session->FinishProcessing();
                session->TrimAndSummarise(Completeness::Complete);
                EXPECT_TRUE(session->HoldsWhatWasAsked());
                // The first trigger that begins where the capture still held the cables' data when
                // the oscilloscope's first waveform came: the newest data less 0.1 s and 1.2 ms.
                const uint64_t firstKept = *reachAtFirstMs - 100 - 1;
                std::vector<Graph::GraphTime> triggers;
                for (size_t c = 0; c < session->Channels().size(); ++c)
                    if (session->Channels()[c].Analog() && session->Channels()[c].Number() == 0)
                        triggers = session->Account().mChannels.at(c).mTriggers;
                ASSERT_EQ(triggers.size(), static_cast<size_t>(asked));
                for (int32_t k = 0; k < asked; ++k)
                    EXPECT_NEAR(triggers[k].GetDifferenceSeconds(TriggerStart(firstKept + k)), 0.0, 1e-6) << k;
                const std::string letGo = fmt::format(
                    "{} whole waveforms were let go as the capture went on, since they came more than the lag "
                    "allowance behind the newest data of another stream",
                    firstKept - kStartMs);
                EXPECT_EQ(session->GetNotes(),
                          (std::vector<std::string>{"analog channel 0: " + letGo, "analog channel 1: " + letGo}));
            }
}

}  // namespace
}  // namespace Zelkor::Testing::LateOscilloscope
