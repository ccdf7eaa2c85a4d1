// Every enabled channel counts, shown on a DataRecorderSession fed with fabricated messages:
// completion, the trim, the recorded span and the judgement of what the channels hold apply
// one rule to every kind of channel.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "digital_data/testing/CollectionTestSupport.h"
#include "waveform_data/testing/WaveformTestData.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor::Testing::EveryChannelCounts {
namespace {

namespace fs = std::filesystem;
using Graph::GraphInterval;
using Graph::GraphTime;

const GraphTime kStart(1'700'000'000'000, 0.0);

AnalogChannel AnalogInput(int32_t channel) { return AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe10x}; }

RecordDataOptions TimedFor(double seconds, std::vector<EnabledChannel> channels)
{
    return RecordingOptions(std::move(channels), TimedCaptureSettings{seconds}).Ratio(1000);
}

RecordDataOptions TriggeredFor(int32_t minWaveforms, std::vector<EnabledChannel> channels)
{
    return RecordingOptions(std::move(channels), TriggeredSettings(minWaveforms, 1.0)).Ratio(1000);
}

// A channel that never delivers holds nothing: a timed capture cannot complete without it, and
// what the others hold is kept, exported and judged short, whichever kind is silent; the notes
// name it as one that received no data.
TEST(EveryChannelCounts, AChannelThatDeliversNothingHoldsATimedCaptureBack)
{
    struct Case
    {
        const char* name;
        std::vector<EnabledChannel> channels;
        std::vector<std::string> silentNotes;
    };
    const Case cases[] = {
        {"a cable channel",
         {LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{0, 1, std::nullopt}},
         {"LA 0.1 received no data"}},
        {"an analog channel",
         {LogicAnalyzerChannel{0, 0, std::nullopt}, AnalogInput(2)},
         {"analog 2 received no data", "analog 2 has no waveform to export; its column in analog.csv is empty"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const TemporaryFolder folder{"kez-every-session"};
        RecordDataOptions options = TimedFor(0.001, c.channels);
        options.mOutputPath = folder.Path();
        StartedSession session(options, CompletionMargin(std::chrono::milliseconds(0)));
        auto& port = session->PortRecorders().at(0);
        // Channel 0 holds 2 ms without a gap, twice what was asked for.
        session.Cable(0, 0, kStart, {1000, 1000}, true);
        EXPECT_FALSE(session->IsCollectionComplete());
        EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::CompletionTimedOut);
        session->FinishProcessing();
        EXPECT_EQ(session->JudgeStored(CompletionOutcome::CompletionTimedOut), CompletionOutcome::CompletionTimedOut);
        session->TrimAndSummarise(Completeness::Incomplete);
        const auto files = session->Export();
        EXPECT_FALSE(session->GetExportError().has_value());
        EXPECT_FALSE(files.empty());
        // The channel that delivered keeps its samples, trimmed to the duration.
        EXPECT_EQ(port.mCollections.at(0).GetReader().GetSampleInterval(), (Graph::SampleInterval{0, 1001}));
        const auto& notes = session->GetNotes();
        for (const std::string& note : c.silentNotes)
            EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end())
                << note << " among\n"
                << fmt::format("{}", fmt::join(notes, "\n"));
        EXPECT_EQ(session->GetRecordedSpan().mSeconds, 0.0);
        EXPECT_FALSE(session->HoldsWhatWasAsked());
    }
}

// 200 µs waveforms, 1 ms apart, of two analog channels, two asked for.
GraphTime WaveformStart(int k) { return kStart + 0.001 * k; }

// Completes the capture, then checks that analog channels 0 and 1 both keep two whole
// waveforms, the first of them waveform `first`.
void ExpectBothKeepTwoWaveformsFrom(StartedSession& session, uint64_t first)
{
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    for (const int channel : {0, 1})
    {
        auto& collection = *session->AnalogRecorders().at(channel).mCollection;
        EXPECT_EQ(CountWaveforms(collection), 2) << channel;
        EXPECT_EQ(collection.GetReader().Begin()->mWaveformId, first) << channel;
    }
}

// Channel 1's first waveform is cut short: the capture completes once both hold two whole
// ones of the same triggers, and channel 0 keeps no more than channel 1 does.
TEST(EveryChannelCounts, ATriggeredCaptureBeginsWithTheFirstTriggerEveryChannelHolds)
{
    StartedSession session(TriggeredFor(2, {AnalogInput(0), AnalogInput(1)}));
    // The instrument sends every channel's chunks of a trigger before the next trigger's.
    session.Waveform(0, 1, WaveformStart(1), 2);
    session.Waveform(1, 1, WaveformStart(1), 1);
    session.Waveform(0, 2, WaveformStart(2), 2);
    session.Waveform(1, 2, WaveformStart(2), 2);
    session.Waveform(0, 3, WaveformStart(3), 2);
    // Channel 0 holds three whole waveforms, channel 1 one: only one trigger both hold.
    EXPECT_FALSE(session->IsCollectionComplete());
    session.Waveform(1, 3, WaveformStart(3), 2);
    EXPECT_TRUE(session->IsCollectionComplete());
    ExpectBothKeepTwoWaveformsFrom(session, 2u);
    const DataRecorderSession::RecordedSpan span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(WaveformStart(2)), 0.0, 1e-9);
    EXPECT_NEAR(span.mInterval.mEnd.GetDifferenceSeconds(WaveformStart(3)), 0.0002, 1e-9);
    EXPECT_TRUE(session->HoldsWhatWasAsked());
}

// The batch that completes the capture ends between the channels' last chunks of a third
// waveform: channel 0 holds it whole, channel 1 not. Both keep the two they hold together.
TEST(EveryChannelCounts, ATriggeredCaptureEndsWithTheLastTriggerEveryChannelHolds)
{
    StartedSession session(TriggeredFor(2, {AnalogInput(0), AnalogInput(1)}));
    std::vector<std::shared_ptr<Graph::VectorRawWaveformData>> parts;
    for (const int k : {1, 2, 3})
        for (const uint8_t channel : {0, 1})
            parts.push_back(
                WaveformChunks(channel, static_cast<uint64_t>(k), WaveformStart(k), k == 3 && channel == 1 ? 1 : 2));
    session->OnWaveformData(OneBatch(parts));
    EXPECT_TRUE(session->IsCollectionComplete());
    ExpectBothKeepTwoWaveformsFrom(session, 1u);
    // The span they hold together, which the result gives.
    const DataRecorderSession::RecordedSpan span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(WaveformStart(1)), 0.0, 1e-9);
    EXPECT_NEAR(span.mInterval.mEnd.GetDifferenceSeconds(WaveformStart(2)), 0.0002, 1e-9);
    EXPECT_NEAR(span.mSeconds, 0.0012, 1e-9);
    EXPECT_TRUE(session->HoldsWhatWasAsked());
}

// The analog storage keeps the whole chunk that holds the end; the recorded span, and with it
// the export and the result, ends at the duration all the same.
TEST(EveryChannelCounts, ATimedCaptureOfAnalogChannelsAloneEndsAtItsDuration)
{
    const TemporaryFolder folder{"kez-every-session"};
    RecordDataOptions options = TimedFor(0.00025, {AnalogInput(0)});
    options.mOutputPath = folder.Path();
    options.mExportType = ExportType::Csv;
    StartedSession session(options);
    // Two 200 µs waveforms back to back: 400 µs without a gap, the end inside the third chunk.
    session.Waveform(0, 1, kStart, 2);
    session.Waveform(0, 2, kStart + 0.0002, 2);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    const DataRecorderSession::RecordedSpan span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(kStart), 0.0, 1e-12);
    EXPECT_NEAR(span.mSeconds, 0.00025, 1e-12);
    EXPECT_TRUE(session->HoldsWhatWasAsked());
    ASSERT_EQ(session->Export(), std::vector<fs::path>{folder.Path() / "analog.csv"});
    // A header and one row per sample of the 250 µs.
    std::ifstream csv(folder.Path() / "analog.csv");
    size_t rows = 0;
    for (std::string line; std::getline(csv, line);)
        ++rows;
    EXPECT_EQ(rows, 1u + 250u);
}

// A timed capture whose waveforms are as long as its duration: the last chunk of the first
// one completes it at once, without waiting for the next waveform or the limit.
TEST(EveryChannelCounts, AWaveformsLastChunkClosesTheStretchItEnds)
{
    StartedSession session(TimedFor(0.0002, {AnalogInput(0), AnalogInput(1)}));
    session.Waveform(0, 1, kStart, 2);
    session.Waveform(1, 1, kStart, 1);
    EXPECT_FALSE(session->IsCollectionComplete());
    auto rest = WaveformChunks(1, 1, kStart, 2);
    rest->mChunks.erase(rest->mChunks.begin());
    session->OnWaveformData(rest);
    EXPECT_TRUE(session->IsCollectionComplete());
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);

    // A digital stream exactly as long may still grow: it waits for more.
    StartedSession digital(TimedFor(0.0002, {LogicAnalyzerChannel{0, 0, std::nullopt}}));
    digital.Cable(0, 0, kStart, {200}, true);
    EXPECT_FALSE(digital->IsCollectionComplete());
}

// A wait that ran out while the data was on its way is no error when what was stored holds
// what was asked for: the log says the limit passed, at info level.
TEST(EveryChannelCounts, ALimitThatPassedIsAnErrorOnlyWhenTheStoredDataFallsShort)
{
    for (const bool whole : {true, false})
    {
        SCOPED_TRACE(whole ? "the stored data holds the duration" : "the stored data falls short");
        LogCapture log;
        StartedSession session(TimedFor(0.0004, {AnalogInput(0)}), CompletionMargin(std::chrono::milliseconds(0)));
        ASSERT_EQ(session->WaitForCompletion(), CompletionOutcome::CompletionTimedOut);
        session.Waveform(0, 1, kStart, 2);
        session.Waveform(0, 2, kStart + 0.0002, whole ? 2 : 1);
        session->FinishProcessing();
        const CompletionOutcome judged = session->JudgeStored(CompletionOutcome::CompletionTimedOut);
        EXPECT_EQ(judged, whole ? CompletionOutcome::Complete : CompletionOutcome::CompletionTimedOut);
        log.Sync();
        const auto errors = log.LinesContaining("did not complete within");
        const auto errorLines = std::count_if(errors.begin(), errors.end(), [](const std::string& line) {
            return line.find("[error]") != std::string::npos;
        });
        EXPECT_EQ(errorLines, whole ? 0 : 1) << fmt::format("{}", fmt::join(errors, "\n"));
        EXPECT_EQ(log.LinesContaining("passed, and the data stored after it holds what was asked for").empty(), !whole);
    }
}

}  // namespace
}  // namespace Zelkor::Testing::EveryChannelCounts
