// A triggered capture that cannot complete because one analog channel never holds the whole
// waveforms asked for, while another holds them over and over: a trigger that one channel has
// passed without holding it whole is let go on every channel (its waveforms never stored), and
// the capture keeps no more than the triggers both hold or still may, and the digital data from
// where they begin. First on the session with fabricated messages, then end to end on the
// emulated instrument that loses every chunk of one channel on the way.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "digital_data/testing/CollectionTestSupport.h"
#include "waveform_data/testing/WaveformTestData.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {
// Apart from the other tests' helpers, which share a translation unit with these.
namespace FailingCapture {

namespace fs = std::filesystem;
using Graph::GraphTime;

constexpr int32_t kAsked = 3;

// How channel 1's chunks of a waveform reach the host.
enum class Second
{
    Whole,
    FirstChunkOnly,  // never a whole waveform
    Nothing,
};

// One published batch: waveform k of both channels, their chunks interleaved as the
// instrument sends them.
std::shared_ptr<Graph::VectorRawWaveformData> Trigger(uint64_t k, Second second)
{
    auto batch = std::make_shared<Graph::VectorRawWaveformData>();
    for (uint64_t index = 0; index < 2; ++index)
    {
        batch->mChunks.push_back(WaveformChunk(0, k, TriggerStart(k), index));
        if (second == Second::Whole || (second == Second::FirstChunkOnly && index == 0))
            batch->mChunks.push_back(WaveformChunk(1, k, TriggerStart(k), index));
    }
    return batch;
}

// The cable's millisecond k, from k ms after kTriggerZero on (the first one starts its stream).
void CableMillisecond(StartedSession& session, uint64_t k) { session.Cable(0, 0, kTriggerZero, {500, 500}, k == 0); }

// Analog channels 0 and 1 and channel 0 of the cable on port 0, kAsked waveforms asked for.
RecordDataOptions Settings()
{
    return RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                             AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x},
                             LogicAnalyzerChannel{0, 0, std::nullopt}},
                            TriggeredSettings(kAsked, 1.0))
        .Ratio(1);
}

TEST(FailingTriggeredCapture, HoldsNoMoreThanTheTriggersThatMayStillCompleteItWhileThousandsArrive)
{
    struct Case
    {
        const char* mName;
        uint64_t mWholeOfChannel1;  // channel 1's first waveforms come whole: triggers both hold
        Second mThen;
        uint64_t mCableBehind = 0;  // milliseconds: the cable's data comes this much later
        // The latest triggers channel 0 keeps: a channel that lacks a trigger is waited for by no
        // more than kAsked triggers after the one it lacks when it never delivered, and, once it
        // has, no longer than the streams lag (by the cable's pieces of 1 ms here: the triggers
        // of the last 2 ms), or until it has passed them.
        uint64_t mLatest = 1;
        // How far the instrument's streams may lag: the cable's, as far as it does here.
        double mStreamLag = 0.0;
    };
    const Case cases[] = {
        {"channel 1 delivers nothing", 0, Second::Nothing, 0, kAsked + 1},
        {"channel 1 never holds a whole waveform", 0, Second::FirstChunkOnly},
        // A trigger both hold is kept until the capture ends, and the cable's data from it.
        {"channel 1 held one whole waveform, then none", 1, Second::FirstChunkOnly},
        {"channel 1 held two whole waveforms, then nothing", 2, Second::Nothing, 0, 2},
        {"channel 1 never holds a whole waveform, the cable is behind", 0, Second::FirstChunkOnly, 5, 1, 0.006},
    };
    constexpr uint64_t kTriggers = 3000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        DataRecorderTimings timings;
        timings.mStreamLagSeconds = c.mStreamLag;
        StartedSession session(Settings(), timings);
        auto& port = session->PortRecorders().at(0);
        const uint64_t common = c.mWholeOfChannel1;
        for (uint64_t k = 0; k < kTriggers; ++k)
        {
            if (k >= c.mCableBehind)
                CableMillisecond(session, k - c.mCableBehind);
            session->OnWaveformData(Trigger(k, k < c.mWholeOfChannel1 ? Second::Whole : c.mThen));
            // Every trigger before the latest is lost, unless both channels hold it.
            const uint64_t from = common > 0 ? 0 : k + 1 - std::min(k + 1, c.mLatest);
            const auto point = session->ReleasePoint();
            ASSERT_TRUE(point.has_value()) << k;
            ASSERT_NEAR(point->GetDifferenceSeconds(TriggerStart(from)), 0.0, 1e-9) << k;
        }
        EXPECT_FALSE(session->IsCollectionComplete());

        // The lost triggers' waveforms were never stored; the last one was still open. Each is a
        // stretch of its own (the cable's channel comes first, then analog channels 0 and 1).
        std::vector<uint64_t> both;
        for (uint64_t k = 0; k < common; ++k)
            both.push_back(k);
        std::vector<uint64_t> first = both;
        for (uint64_t k = kTriggers - c.mLatest; k < kTriggers; ++k)
            first.push_back(k);
        const std::vector<DataRecorderSession::ChannelHolding> holding = session->HoldingOnceStored();
        EXPECT_EQ(holding.at(1).mStored.size(), first.size());
        EXPECT_EQ(holding.at(2).mStored.size(), both.size());
        session->FinishProcessing();
        // Once it has ended, only what its files keep is stored of them.
        const std::vector<uint64_t> stored0 = StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection);
        const std::vector<uint64_t> stored1 = StoredWaveformIds(*session->AnalogRecorders().at(1).mCollection);
        EXPECT_TRUE(std::includes(first.begin(), first.end(), stored0.begin(), stored0.end()));
        EXPECT_TRUE(std::includes(both.begin(), both.end(), stored1.begin(), stored1.end()));
        // The cable's data from where the kept waveforms begin.
        if (c.mCableBehind == 0)
        {
            EXPECT_EQ(port.mCollections.at(0).GetReader().GetSampleInterval().mBegin,
                      std::llround(TriggerStart(first.front()).GetDifferenceSeconds(kTriggerZero) * 1e6));
        }
        const auto notes = session->GetNotes();
        // A channel that never delivers did not lack them: it had delivered nothing.
        const bool silent = c.mWholeOfChannel1 == 0 && c.mThen == Second::Nothing;
        const size_t gone = kTriggers - c.mLatest - common;
        const std::string letGo =
            fmt::format("analog channel 0: {} whole waveform{} let go as the capture went on, since {}", gone,
                        gone == 1 ? " was" : "s were",
                        silent ? "an analog channel had not delivered any data by then"
                               : "another analog channel did not hold their triggers whole");
        EXPECT_NE(std::find(notes.begin(), notes.end(), letGo), notes.end())
            << fmt::format("{}", fmt::join(notes, "\n"));
        session->TrimAndSummarise(Completeness::Incomplete);
        EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection), stored0);
        EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(1).mCollection), stored1);
    }
}

// The instrument sends the channels' chunks of a trigger in turn: between two batches a
// channel is behind the one before it by a chunk or so, and lets nothing go that a complete
// capture keeps. Here every chunk comes in a batch of its own.
TEST(FailingTriggeredCapture, AChannelOnlyBehindByAChunkLetsNothingGo)
{
    StartedSession session(Settings());
    auto& port = session->PortRecorders().at(0);
    CableMillisecond(session, 0);
    for (uint64_t k = 0; k < kAsked; ++k)
    {
        const auto trigger = Trigger(k, Second::Whole);
        for (const auto& chunk : trigger->mChunks)
        {
            auto one = std::make_shared<Graph::VectorRawWaveformData>();
            one->mChunks = {chunk};
            session->OnWaveformData(one);
            // Nothing goes (nothing at all while channel 1 has delivered nothing).
            if (const auto point = session->ReleasePoint())
            {
                EXPECT_NEAR(point->GetDifferenceSeconds(TriggerStart(0)), 0.0, 1e-9) << k;
            }
        }
        CableMillisecond(session, k + 1);
    }
    EXPECT_TRUE(session->IsCollectionComplete());
    session->FinishProcessing();
    for (const uint8_t channel : {0, 1})
        EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(channel).mCollection),
                  (std::vector<uint64_t>{0, 1, 2}))
            << int(channel);
    EXPECT_EQ(port.mCollections.at(0).GetReader().GetSampleInterval().mBegin, 0);
    for (const std::string& note : session->GetNotes())
        EXPECT_EQ(note.find("let go"), std::string::npos) << note;
}

// End to end: every second chunk packet is lost on the way, which is every chunk of analog
// channel 1 (the instrument sends the channels' chunks in turn), so the capture can never
// complete; it waits out its limit and exports what it kept.
class FailingTriggeredCaptureEmulated : public testing::Test, public EmulatedRecording
{
protected:
    FailingTriggeredCaptureEmulated() : EmulatedRecording("kez:program-in-flash,drop-waveform-chunks=2") {}
};

TEST_F(FailingTriggeredCaptureEmulated, ExportsOnlyTheLatestWholeWaveforms)
{
    // A time-out long enough for the first waveform on a loaded machine; the wait for completion
    // is the time-out per waveform asked for, plus the short margin below.
    const TriggeredSettings triggered = TriggeredSettings(kAsked, 1.0).Samples(100, 900).Hysteresis(0.05);
    // No cable: with the lag allowed below, a cable that lags a few milliseconds on a loaded
    // machine would cover none of the latest waveforms (the hand-fed tests above hold the cable).
    const RecordDataOptions options = Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                                               AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x}},
                                              triggered)
                                          .Ratio(8)
                                          .Threshold(1.2)
                                          .Export(ExportType::Binary);
    mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(500);
    // Under the sanitizers the emulated stream brings about 65 ms of data in the whole capture:
    // with a lag of a few milliseconds what is let go still shows in any build.
    mWaits.mTimings.mStreamLagSeconds = 0.002;

    const RecordDataResult result = Record(options);
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    const std::vector<fs::path> files{mOut / "analog_0.bin", mOut / "analog_1.bin"};
    ASSERT_EQ(result.mExportedFiles, files);
    const std::vector<ExportedWaveform> first = ReadWaveformFile(mOut / "analog_0.bin");
    EXPECT_GE(first.size(), 1u);
    EXPECT_LE(first.size(), static_cast<size_t>(kAsked));
    EXPECT_TRUE(ReadWaveformFile(mOut / "analog_1.bin").empty());
    // The notes say what the files hold, and that what came before it was let go: the kept
    // waveforms are the latest.
    const std::string held = fmt::format(
        "asked for {} whole waveforms of every analog channel; the files hold {} of analog 0, 0 of analog 1", kAsked,
        first.size());
    EXPECT_NE(std::find(result.mNotes.begin(), result.mNotes.end(), held), result.mNotes.end())
        << fmt::format("{}", fmt::join(result.mNotes, "\n"));
    const std::regex letGo("analog channel 0: ([0-9]+) whole waveforms? (?:was|were) let go .*");
    uint64_t released = 0;
    for (const std::string& note : result.mNotes)
        if (std::smatch match; std::regex_match(note, match, letGo))
            released += std::stoull(match[1]);
    // The emulated sine triggers thousands of times a second.
    EXPECT_GT(released, 500u) << fmt::format("{}", fmt::join(result.mNotes, "\n"));
}

}  // namespace FailingCapture
}  // namespace
}  // namespace Zelkor::Testing
