// One rule for a trigger that every channel holds: completion, the release, the trim, the export
// and the result's figures and notes all follow it. A session fed with fabricated messages whose
// files are read back.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::TriggersEveryChannelHolds {
namespace {

namespace fs = std::filesystem;
using Graph::GraphInterval;
using Graph::GraphTime;

// --- the session ---------------------------------------------------------------------------

class TriggersEveryChannelHolds : public testing::Test
{
protected:
    // Analog channels 0 .. channels - 1 and cable channel 0.0, triggered, binary export. A channel
    // that lacks a trigger is waited for while it is among the latest minWaveforms, or within
    // `streamLag` seconds of the newest data (none by default: the triggers a millisecond apart
    // here would all lie within the instrument's).
    void Begin(uint8_t channels, int32_t minWaveforms, double streamLag = 0.0)
    {
        DataRecorderTimings timings;
        timings.mStreamLagSeconds = streamLag;
        std::vector<EnabledChannel> enabled;
        for (int32_t channel = 0; channel < channels; ++channel)
            enabled.push_back(AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe1x});
        enabled.push_back(LogicAnalyzerChannel{0, 0, std::nullopt});
        mChannels = channels;
        mSession.emplace(RecordingOptions(std::move(enabled), TriggeredSettings(minWaveforms, 1.0), mFolder.Path())
                             .Ratio(1)
                             .Export(ExportType::Binary),
                         timings);
    }

    // Trigger k as the instrument sends it, chunk by chunk and channel by channel in turn, in
    // one batch, after the cable's data up to its end; `lost(channel, index)` says which chunks
    // do not reach the host.
    template <class Lost>
    void Feed(uint64_t k, Lost&& lost)
    {
        (*mSession).Cable(0, 0, kTriggerZero, {500, 500}, k == 0);
        auto batch = std::make_shared<Graph::VectorRawWaveformData>();
        for (uint64_t index = 0; index < 2; ++index)
            for (uint8_t channel = 0; channel < mChannels; ++channel)
                if (!lost(channel, index))
                    batch->mChunks.push_back(WaveformChunk(channel, k, TriggerStart(k), index));
        (*mSession)->OnWaveformData(batch);
    }

    DataRecorderSession& Session() { return **mSession; }

    std::vector<uint64_t> Stored(int32_t channel)
    {
        return StoredWaveformIds(*Session().AnalogRecorders().at(channel).mCollection);
    }

    // The triggers each analog file holds, in ms after the first one.
    std::vector<std::vector<long>> ExportedTriggers()
    {
        const std::vector<fs::path> files = Session().Export();
        EXPECT_FALSE(Session().GetExportError().has_value());
        std::vector<std::vector<long>> triggers;
        for (int32_t channel = 0; channel < mChannels; ++channel)
        {
            const fs::path file = mFolder.Path() / fmt::format("analog_{}.bin", channel);
            EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
            std::vector<long> own;
            for (const ExportedWaveform& waveform : ReadWaveformFile(file))
                own.push_back(std::lround(waveform.mTriggerSec * 1000.0));
            triggers.push_back(own);
        }
        return triggers;
    }

    bool HasNote(const std::string& note)
    {
        const auto& notes = Session().GetNotes();
        return std::find(notes.begin(), notes.end(), note) != notes.end();
    }

    TemporaryFolder mFolder;
    uint8_t mChannels = 0;
    std::optional<StartedSession> mSession;
};

// Channel 1 loses the last chunk of every even trigger: triggers 1, 3 and 5 are whole on both
// channels, and complete the capture; the waveforms channel 0 alone holds are never written.
TEST_F(TriggersEveryChannelHolds, AChannelThatLosesEveryOtherTriggerCompletesWithTheOnesItHolds)
{
    Begin(2, 3);
    const auto lossy = [](uint64_t k) {
        return [k](uint8_t channel, uint64_t index) { return channel == 1 && index == 1 && k % 2 == 0; };
    };
    for (uint64_t k = 0; k <= 5; ++k)
    {
        EXPECT_FALSE(Session().IsCollectionComplete()) << k;
        Feed(k, lossy(k));
        // Trigger 1 is common from the moment it is whole: nothing from it on goes.
        if (const auto point = Session().ReleasePoint(); point && k >= 1)
        {
            EXPECT_FALSE(*point > TriggerStart(1)) << k;
        }
    }
    EXPECT_TRUE(Session().IsCollectionComplete());
    (*mSession).Cable(0, 0, kTriggerZero, {500, 500});
    Session().FinishProcessing();
    Session().TrimAndSummarise(Completeness::Complete);

    EXPECT_TRUE(Session().HoldsWhatWasAsked());
    EXPECT_NEAR(Session().GetRecordedSpan().mSeconds, 0.0042, 1e-9);
    // Trigger 2 was found lost before the capture completed, and never stored; trigger 4 only
    // with the chunks that completed it, and never written.
    const std::vector<uint64_t> stored = Stored(0);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 2), 0);
    EXPECT_EQ(Stored(1), (std::vector<uint64_t>{1, 3, 5}));
    EXPECT_EQ(ExportedTriggers(), (std::vector<std::vector<long>>{{0, 2, 4}, {0, 2, 4}}));
}

// The same loss on a capture that asks for more than ever comes: the notes and the figures
// count what the files hold, the common triggers, not each channel's whole waveforms.
TEST_F(TriggersEveryChannelHolds, AShortCaptureCountsWhatItsFilesHold)
{
    Begin(2, 100);
    for (uint64_t k = 0; k < 20; ++k)
        Feed(k, [k](uint8_t channel, uint64_t index) { return channel == 1 && index == 1 && k % 2 == 0; });
    EXPECT_FALSE(Session().IsCollectionComplete());
    (*mSession).Cable(0, 0, kTriggerZero, {500, 500});
    Session().FinishProcessing();
    Session().TrimAndSummarise(Completeness::Incomplete);

    EXPECT_FALSE(Session().HoldsWhatWasAsked());
    const auto notes = Session().GetNotes();
    for (const char* note : {"analog channel 0 holds 10 of the 100 whole waveforms asked for",
                             "analog channel 1 holds 10 of the 100 whole waveforms asked for"})
        EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end())
            << fmt::format("{}", fmt::join(notes, "\n"));
    // From trigger 1 to the end of trigger 19.
    EXPECT_NEAR(Session().GetRecordedSpan().mSeconds, 0.0182, 1e-9);
    const auto triggers = ExportedTriggers();
    ASSERT_EQ(triggers[0].size(), 10u);
    EXPECT_EQ(triggers[0], triggers[1]);
}

// Each trigger is lost on one of three channels in turn: none can ever be written, and what is
// held stays as small as the trigger being taken in, however long the capture runs.
TEST_F(TriggersEveryChannelHolds, NoTriggerInCommonHoldsNothingBack)
{
    Begin(3, 3);
    constexpr uint64_t kTriggers = 3000;
    for (uint64_t k = 0; k < kTriggers; ++k)
    {
        Feed(k, [k](uint8_t channel, uint64_t index) { return channel == k % 3 && index == 1; });
        if (k >= 1)
        {
            const auto point = Session().ReleasePoint();
            ASSERT_TRUE(point.has_value()) << k;
            ASSERT_FALSE(*point < TriggerStart(k - 1)) << k;
        }
    }
    EXPECT_FALSE(Session().IsCollectionComplete());
    Session().FinishProcessing();
    for (int32_t channel = 0; channel < 3; ++channel)
        EXPECT_LE(Stored(channel).size(), 2u) << channel;
    Session().TrimAndSummarise(Completeness::Incomplete);

    EXPECT_FALSE(Session().HoldsWhatWasAsked());
    EXPECT_EQ(Session().GetRecordedSpan().mSeconds, 0.0);
    EXPECT_EQ(ExportedTriggers(), (std::vector<std::vector<long>>{{}, {}, {}}));
    EXPECT_TRUE(HasNote("analog channel 2 holds 0 of the 3 whole waveforms asked for"))
        << fmt::format("{}", fmt::join(Session().GetNotes(), "\n"));
}

// The instrument may send a channel's chunks of the next trigger before another channel's of
// this one: each channel's own data decides what it can no longer hold, so every trigger stays
// until each channel has come past it, and all of them complete the capture.
TEST_F(TriggersEveryChannelHolds, ChannelsInterleavedAcrossTriggersHoldEveryTrigger)
{
    Begin(2, 3);
    (*mSession).Cable(0, 0, kTriggerZero, {500, 500}, true);
    (*mSession).Waveform(0, 0, TriggerStart(0));
    for (uint64_t k = 1; k <= 3; ++k)
    {
        (*mSession).Cable(0, 0, kTriggerZero, {500, 500});
        EXPECT_FALSE(Session().IsCollectionComplete()) << k;
        // Channel 0 runs a trigger ahead of channel 1.
        (*mSession).Waveform(0, k, TriggerStart(k));
        (*mSession).Waveform(1, k - 1, TriggerStart(k - 1));
    }
    EXPECT_TRUE(Session().IsCollectionComplete());
    Session().FinishProcessing();
    Session().TrimAndSummarise(Completeness::Complete);

    EXPECT_TRUE(Session().HoldsWhatWasAsked());
    EXPECT_EQ(ExportedTriggers(), (std::vector<std::vector<long>>{{0, 1, 2}, {0, 1, 2}}));
    EXPECT_TRUE(Session().GetNotes().empty()) << fmt::format("{}", fmt::join(Session().GetNotes(), "\n"));
}

// Channel 1 delivers nothing, so the capture cannot complete: it keeps the latest minWaveforms
// triggers that channel 0 holds and the cable covers, however many more come. The last trigger
// lies past the cable's end and counts for none of them.
TEST_F(TriggersEveryChannelHolds, ASilentChannelBesideACableKeepsTheLatestTriggersTheCableCovers)
{
    Begin(2, 3);
    constexpr uint64_t kTriggers = 8;
    for (uint64_t k = 0; k < kTriggers; ++k)
    {
        if (k + 1 < kTriggers)
            (*mSession).Cable(0, 0, kTriggerZero, {500, 500}, k == 0);
        (*mSession).Waveform(0, k, TriggerStart(k));
    }
    EXPECT_FALSE(Session().IsCollectionComplete());
    Session().FinishProcessing();
    Session().TrimAndSummarise(Completeness::Incomplete);

    EXPECT_FALSE(Session().HoldsWhatWasAsked());
    // Triggers 4, 5 and 6; those before them went as the capture went on. The channels hold no
    // time together.
    EXPECT_EQ(ExportedTriggers(), (std::vector<std::vector<long>>{{0, 1, 2}, {}}));
    EXPECT_EQ(Session().GetRecordedSpan().mSeconds, 0.0);
    EXPECT_TRUE(HasNote("analog channel 0: 4 whole waveforms were let go as the capture went on, since an analog "
                        "channel had not delivered any data by then"))
        << fmt::format("{}", fmt::join(Session().GetNotes(), "\n"));
}

// The cable's data begins inside the first waveform, after its first chunks came: that waveform
// and the next, which also begins before the cable's data, never count, though their last chunks
// come after it. The capture completes with waveforms 2 .. m + 1, and the files hold m.
TEST_F(TriggersEveryChannelHolds, AWaveformThatBeginsBeforeTheCablesDataNeverCounts)
{
    // Waveform n begins n + 1 ms after kTriggerZero; the cable's data from 2.5 ms, a millisecond at a time.
    const auto start = [](uint64_t n) { return TriggerStart(n + 1); };
    const GraphTime cableStart = kTriggerZero + 0.0025;
    for (int32_t m = 1; m <= 3; ++m)
    {
        SCOPED_TRACE(m);
        Begin(2, m);
        const auto chunk = [&](uint64_t n, uint64_t index) {
            auto batch = std::make_shared<Graph::VectorRawWaveformData>();
            for (uint8_t channel = 0; channel < 2; ++channel)
                batch->mChunks.push_back(WaveformChunk(channel, n, start(n), index));
            Session().OnWaveformData(batch);
        };
        chunk(0, 0);
        (*mSession).Cable(0, 0, cableStart, {500}, true);
        chunk(0, 1);
        EXPECT_FALSE(Session().IsCollectionComplete());
        chunk(1, 0);
        chunk(1, 1);
        EXPECT_FALSE(Session().IsCollectionComplete());
        for (uint64_t n = 2; n <= static_cast<uint64_t>(m) + 1; ++n)
        {
            EXPECT_FALSE(Session().IsCollectionComplete()) << n;
            (*mSession).Cable(0, 0, cableStart, {1000});
            chunk(n, 0);
            chunk(n, 1);
        }
        EXPECT_TRUE(Session().IsCollectionComplete());
        Session().FinishProcessing();
        Session().TrimAndSummarise(Completeness::Complete);

        EXPECT_TRUE(Session().HoldsWhatWasAsked());
        std::vector<long> asked;
        for (long n = 0; n < m; ++n)
            asked.push_back(n);
        EXPECT_EQ(ExportedTriggers(), (std::vector<std::vector<long>>{asked, asked}));
        EXPECT_TRUE(Session().GetNotes().empty()) << fmt::format("{}", fmt::join(Session().GetNotes(), "\n"));
        mSession.reset();
    }
    // With no waveform after them the capture cannot complete, and the files hold none: not a
    // piece of one either.
    Begin(2, 1);
    const auto chunk = [&](uint64_t n, uint64_t index) {
        auto batch = std::make_shared<Graph::VectorRawWaveformData>();
        for (uint8_t channel = 0; channel < 2; ++channel)
            batch->mChunks.push_back(WaveformChunk(channel, n, start(n), index));
        Session().OnWaveformData(batch);
    };
    chunk(0, 0);
    (*mSession).Cable(0, 0, cableStart, {500}, true);
    chunk(0, 1);
    chunk(1, 0);
    chunk(1, 1);
    (*mSession).Cable(0, 0, cableStart, {1000});
    EXPECT_FALSE(Session().IsCollectionComplete());
    Session().FinishProcessing();
    Session().TrimAndSummarise(Completeness::Incomplete);
    EXPECT_FALSE(Session().HoldsWhatWasAsked());
    EXPECT_EQ(ExportedTriggers(), (std::vector<std::vector<long>>{{}, {}}));
    for (const std::string& note : Session().GetNotes())
        EXPECT_EQ(note.find("let go"), std::string::npos) << note;
}

// A note says what happened. Channel 1 loses the last chunk of the trigger before the cable's
// data: it never counted, so letting it go leaves the files as they would be and goes unnoted.
// Channel 1 then falls silent while channel 0 runs on, and comes back with every trigger whole:
// channel 0's first ones were let go while channel 1 had delivered nothing, which is what the
// note says, not that channel 1 did not hold them.
TEST_F(TriggersEveryChannelHolds, TheNotesTellWhyWaveformsWereLetGo)
{
    Begin(2, 2);
    const GraphTime cableStart = TriggerStart(1) + 0.0005;
    const auto chunks = [&](uint64_t k, std::vector<uint8_t> channels, uint64_t count = 2) {
        auto batch = std::make_shared<Graph::VectorRawWaveformData>();
        for (uint64_t index = 0; index < count; ++index)
            for (uint8_t channel : channels)
                batch->mChunks.push_back(WaveformChunk(channel, k, TriggerStart(k), index));
        Session().OnWaveformData(batch);
    };
    chunks(0, {0});
    chunks(0, {1}, 1);
    chunks(1, {0, 1});  // channel 1 passed trigger 0: lost, before the cable's data
    (*mSession).Cable(0, 0, cableStart, {1000}, true);
    Session().FinishProcessing();
    Session().TrimAndSummarise(Completeness::Incomplete);
    for (const std::string& note : Session().GetNotes())
        EXPECT_EQ(note.find("let go"), std::string::npos) << note;

    // Channel 0 runs four triggers ahead of a channel 1 that has delivered nothing, so the first,
    // with more than minWaveforms after it, goes; then channel 1 delivers all of them whole, its
    // waveform of the first let go at once for the same reason. The cable's millisecond of each
    // trigger comes before its waveform, no earlier.
    Begin(2, 2);
    for (uint64_t k = 0; k < 4; ++k)
    {
        (*mSession).Cable(0, 0, kTriggerZero, {500, 500}, k == 0);
        chunks(k, {0});
    }
    (*mSession).Cable(0, 0, kTriggerZero, {500, 500});
    for (uint64_t k = 0; k < 4; ++k)
        chunks(k, {1});
    Session().FinishProcessing();
    Session().TrimAndSummarise(Completeness::Complete);
    EXPECT_TRUE(Session().HoldsWhatWasAsked());
    for (const char* note : {"analog channel 0: 1 whole waveform was let go as the capture went on, since an "
                             "analog channel had not delivered any data by then",
                             "analog channel 1: 1 whole waveform was let go as the capture went on, since an "
                             "analog channel had not delivered any data by then"})
        EXPECT_TRUE(HasNote(note)) << fmt::format("{}", fmt::join(Session().GetNotes(), "\n"));
    for (const std::string& note : Session().GetNotes())
        EXPECT_EQ(note.find("did not hold"), std::string::npos) << note;
}

}  // namespace
}  // namespace Zelkor::Testing::TriggersEveryChannelHolds
