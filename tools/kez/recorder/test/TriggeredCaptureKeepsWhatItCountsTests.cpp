// A triggered capture keeps what it counts, fed by hand: completion counts only waveforms that stay
// stored (one whose begin the release point passed before it came whole is let go, not counted);
// a capture that cannot complete keeps the latest triggers that the channels that delivered hold
// together, beside an analog channel that never delivers and a cable that lags; and one of a
// single waveform that began before the cable's data says that it could never complete.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zelkor::Testing::TriggeredCaptureKeepsWhatItCounts {
namespace {

const AnalogChannel kAnalog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
const AnalogChannel kAnalog1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};
const LogicAnalyzerChannel kCable{0, 0, std::nullopt};

// A0, A1 and LA 0.0, three whole waveforms asked for.
RecordDataOptions ThreeTriggers()
{
    return RecordingOptions({kAnalog0, kAnalog1, kCable}, TriggeredSettings(3, 1.0).Samples(100, 100)).Ratio(1);
}

std::string Notes(DataRecorderSession& session) { return fmt::format("{}", fmt::join(session.GetNotes(), "\n")); }

bool Noted(DataRecorderSession& session, const std::string& note)
{
    const std::vector<std::string> notes = session.GetNotes();
    return std::find(notes.begin(), notes.end(), note) != notes.end();
}

// The cable's data is half a second ahead when the oscilloscope's first waveform comes (the
// host took in the cable's stream faster): what a waveform still to come could span behind it
// was all the capture held, so the first waveforms can no longer be held together with the
// cable's data. They are let go, not counted; the capture completes with the first three
// triggers from where it still held the cable's data, and writes them.
TEST(TriggeredCaptureKeepsWhatItCounts, WaveformsThatCameAfterTheirDataWentDoNotCount)
{
    StartedSession session(ThreeTriggers());
    constexpr uint64_t kAheadMs = 500;
    session.Cable(0, 0, kTriggerZero, {250'000, 250'000}, true);
    // Held behind the cable's newest data before any waveform came: the floor of the lag allowance
    // and a waveform's length (StartedSession sets 1.2 ms).
    const Graph::GraphTime released = TriggerStart(kAheadMs) - (DataRecorderTimings::kStreamLagSeconds + 0.0012);
    ASSERT_TRUE(session->ReleasePoint().has_value());
    EXPECT_NEAR(session->ReleasePoint()->GetDifferenceSeconds(released), 0.0, 1e-9);

    uint64_t k = 0;
    for (; k < kAheadMs && !session->IsCollectionComplete(); ++k)
    {
        session.Waveform(0, k, TriggerStart(k));
        session.Waveform(1, k, TriggerStart(k));
        session.Cable(0, 0, kTriggerZero, {500, 500});
    }
    ASSERT_TRUE(session->IsCollectionComplete());
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    EXPECT_TRUE(session->HoldsWhatWasAsked()) << Notes(*session);
    // The first triggers that began after the release point complete it, and both channels
    // store them.
    const uint64_t first = static_cast<uint64_t>(std::ceil(released.GetDifferenceSeconds(kTriggerZero) * 1000.0));
    EXPECT_EQ(k, first + 3);
    for (const uint8_t channel : {0, 1})
        EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(channel).mCollection),
                  (std::vector<uint64_t>{first, first + 1, first + 2}))
            << int(channel);
    for (const int32_t channel : {0, 1})
        EXPECT_TRUE(Noted(*session, fmt::format("analog channel {}: {} whole waveforms were let go as the capture went "
                                                "on, since they came more than the lag allowance behind the newest "
                                                "data of another stream",
                                                channel, first)))
            << Notes(*session);
}

// Analog channel 1 never delivers, so the capture cannot complete; the cable's data reaches the
// host 5 ms after the oscilloscope's of the same time. What the capture writes is the latest
// three triggers that channel 0 holds and the cable covers, however many more come: those the
// cable has not reached yet are held for it, and no more than that.
TEST(TriggeredCaptureKeepsWhatItCounts, ASilentAnalogChannelBesideALaggingCableKeepsTheLatestTriggersItCovers)
{
    StartedSession session(ThreeTriggers());
    constexpr uint64_t kTriggers = 1000;
    constexpr uint64_t kBehindMs = 5;
    for (uint64_t k = 0; k < kTriggers; ++k)
    {
        session.Waveform(0, k, TriggerStart(k));
        if (k >= kBehindMs)
            session.Cable(0, 0, kTriggerZero, {500, 500}, k == kBehindMs);
        // Held: the latest three the cable covers and those it has not reached.
        if (const auto point = session->ReleasePoint(); point && k > 10)
        {
            ASSERT_LE(TriggerStart(k).GetDifferenceSeconds(*point), 0.001 * (kBehindMs + 4)) << k;
        }
    }
    EXPECT_FALSE(session->IsCollectionComplete());
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Incomplete);

    EXPECT_FALSE(session->HoldsWhatWasAsked());
    // The cable covers trigger k - 5 when trigger k comes, the last time trigger 994.
    const uint64_t lastCovered = kTriggers - 1 - kBehindMs;
    EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection),
              (std::vector<uint64_t>{lastCovered - 2, lastCovered - 1, lastCovered}))
        << Notes(*session);
    EXPECT_TRUE(StoredWaveformIds(*session->AnalogRecorders().at(1).mCollection).empty());
    for (const RecordedChannel& channel : session->Channels())
        if (channel.IsDigital())
        {
            ASSERT_TRUE(channel.HoldsData());
            EXPECT_NEAR(channel.StoredInterval().mBegin.GetDifferenceSeconds(TriggerStart(lastCovered - 2)), 0.0,
                        1.5e-6);
            EXPECT_NEAR(channel.StoredInterval().mEnd.GetDifferenceSeconds(TriggerSpan(lastCovered).mEnd), 0.0, 1.5e-6);
        }
    EXPECT_TRUE(Noted(*session, "analog channel 1 holds 0 of the 3 whole waveforms asked for")) << Notes(*session);
}

// A capture of one waveform has the oscilloscope trigger once: when that waveform begins before
// the cable's first data, no later one comes, and the notes say so beside why it did not count.
TEST(TriggeredCaptureKeepsWhatItCounts, AOneWaveformCaptureWhoseWaveformBeganBeforeTheCableNeverCompletes)
{
    StartedSession session(RecordingOptions({kAnalog0, kCable}, TriggeredSettings(1, 1.0).Samples(100, 100)).Ratio(1));
    // Its first chunk before the cable's first data, its last after.
    session.Waveform(0, 0, TriggerStart(0), 1);
    session.Cable(0, 0, TriggerStart(0) + 0.00015, {500, 500}, true);
    auto last = std::make_shared<Graph::VectorRawWaveformData>();
    last->mChunks.push_back(WaveformChunk(0, 0, TriggerStart(0), 1));
    session->OnWaveformData(last);
    EXPECT_FALSE(session->IsCollectionComplete());
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Incomplete);
    EXPECT_TRUE(Noted(*session, "analog channel 0: 1 whole waveform began before every digital channel had data, so "
                                "it could not count"))
        << Notes(*session);
    EXPECT_TRUE(Noted(*session, "a capture of 1 whole waveform has the oscilloscope trigger once, and that waveform "
                                "began before every digital channel had data, so the capture could never complete"))
        << Notes(*session);
}

}  // namespace
}  // namespace Zelkor::Testing::TriggeredCaptureKeepsWhatItCounts
