// A triggered capture beside a cable that goes quiet, fed by hand: one that never delivers, one
// whose data stops, one that only lags. However long the capture runs, it holds no more than the
// latest minWaveforms triggers and, beside a cable that has delivered nothing, those it could
// still cover as the instrument sends; what it writes at the end is read back against the
// result's figures and notes.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::QuietCable {
namespace {

namespace fs = std::filesystem;
using Graph::GraphTime;

constexpr int32_t kAsked = 2;

// The most waveforms a channel may store when a cable lacks every trigger after the first: the
// one both cables covered, those within the instrument's lag of the newest data, and the
// latest kAsked + 1.
constexpr size_t kBound = 1 + static_cast<size_t>(DataRecorderTimings::kStreamLagSeconds * 1000.0) + kAsked + 1;

class QuietCable : public testing::Test
{
protected:
    // A0, A1, LA 0.0 and LA 0.1, kAsked whole waveforms asked for, a binary export; the
    // instrument's own lag.
    void Begin()
    {
        mSession.reset();
        mSession.emplace(
            RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                              AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x},
                              LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{0, 1, std::nullopt}},
                             TriggeredSettings(kAsked, 1.0), mFolder.Path())
                .Ratio(1)
                .Export(ExportType::Binary));
    }

    // The cables' millisecond k (those that send it), then trigger k on both analog channels.
    void Feed(uint64_t k, bool cable0, bool cable1)
    {
        if (cable0)
            mSession->Cable(0, 0, kTriggerZero, {500, 500}, k == 0);
        if (cable1)
            mSession->Cable(0, 1, kTriggerZero, {500, 500}, k == 0);
        mSession->Waveform(0, k, TriggerStart(k));
        mSession->Waveform(1, k, TriggerStart(k));
    }

    size_t Stored(int32_t channel) { return CountWaveforms(*(*mSession)->AnalogRecorders().at(channel).mCollection); }

    // Ends the capture without completing it, exports it, and reads back what each file holds.
    struct Files
    {
        std::vector<std::vector<ExportedWaveform>> mAnalog;
        std::vector<std::vector<DigitalStretch>> mDigital;
    };
    Files EndAndExport()
    {
        (*mSession)->TrimAndSummarise(Completeness::Incomplete);
        (*mSession)->Export();
        EXPECT_FALSE((*mSession)->GetExportError().has_value());
        Files files;
        for (int32_t channel = 0; channel < 2; ++channel)
        {
            files.mAnalog.push_back(ReadWaveformFile(mFolder.Path() / fmt::format("analog_{}.bin", channel)));
            files.mDigital.push_back(ReadDigitalFile(mFolder.Path() / fmt::format("digital_{}.bin", channel)));
        }
        return files;
    }

    bool HasNote(const std::string& note)
    {
        const auto notes = (*mSession)->GetNotes();
        return std::find(notes.begin(), notes.end(), note) != notes.end();
    }
    std::string Notes() { return fmt::format("{}", fmt::join((*mSession)->GetNotes(), "\n")); }

    TemporaryFolder mFolder{"quiet-cable"};
    std::optional<StartedSession> mSession;
};

// The waveforms' triggers, in ms after kTriggerZero.
std::vector<long> TriggersMs(const std::vector<ExportedWaveform>& waveforms, double timeZeroSec)
{
    std::vector<long> triggers;
    for (const ExportedWaveform& waveform : waveforms)
        triggers.push_back(std::lround((waveform.mTriggerSec - timeZeroSec) * 1000.0));
    return triggers;
}

// LA 0.1 never delivers: the capture holds the latest triggers and those within the lag, and
// writes the latest kAsked that the channels that delivered hold together.
TEST_F(QuietCable, ACableThatNeverDeliversHoldsNoMoreThanTheBound)
{
    constexpr uint64_t kTriggers = 2000;
    Begin();
    for (uint64_t k = 0; k < kTriggers; ++k)
        Feed(k, true, false);
    EXPECT_FALSE((*mSession)->IsCollectionComplete());
    (*mSession)->FinishProcessing();
    EXPECT_LE(Stored(0), kBound);
    EXPECT_EQ(Stored(0), Stored(1));

    const Files files = EndAndExport();
    for (int32_t channel = 0; channel < 2; ++channel)
    {
        ASSERT_EQ(files.mAnalog[channel].size(), size_t{kAsked}) << channel;
        EXPECT_NEAR(files.mAnalog[channel][1].mTriggerSec - files.mAnalog[channel][0].mTriggerSec, 0.001, 1e-9);
    }
    // LA 0.0 from the first kept waveform's begin to the last one's end (and its closing sample);
    // LA 0.1 holds nothing.
    ASSERT_EQ(files.mDigital[0].size(), 1u);
    EXPECT_NEAR(files.mDigital[0][0].mEndSec - files.mDigital[0][0].mBeginSec, 0.0012, 2e-6);
    EXPECT_TRUE(files.mDigital[1].empty());
    EXPECT_FALSE((*mSession)->HoldsWhatWasAsked());
    EXPECT_EQ((*mSession)->GetRecordedSpan().mSeconds, 0.0);
    // Every trigger that ends more than the lag before the newest data went.
    const uint64_t gone = kTriggers - static_cast<uint64_t>(DataRecorderTimings::kStreamLagSeconds * 1000.0);
    for (int32_t channel = 0; channel < 2; ++channel)
        EXPECT_TRUE(HasNote(fmt::format("analog channel {}: {} whole waveforms were let go as the capture went on, "
                                        "since logic analyzer channel 0.1 had not delivered any data by then",
                                        channel, gone)))
            << Notes();
    EXPECT_TRUE(HasNote("LA 0.1 has no data to export; digital_1.bin holds only its header")) << Notes();
}

// LA 0.1 delivers its first millisecond, then nothing: it covers trigger 0 alone. Once it is past
// the bound on a later trigger its data has stopped, so trigger 0 can complete the capture with no
// other: it goes too, rather than keep the other channels' data from it on. Found stopped, it
// covers nothing after its data: every trigger but the latest kAsked + 1 goes, those within the
// lag too, however many come, and the files hold nothing.
TEST_F(QuietCable, ACableWhoseDataStopsHoldsNoMoreThanTheBound)
{
    for (const uint64_t triggers : {200u, 2000u})
    {
        SCOPED_TRACE(triggers);
        Begin();
        for (uint64_t k = 0; k < triggers; ++k)
            Feed(k, true, k == 0);
        (*mSession)->FinishProcessing();
        EXPECT_LE(Stored(0), size_t{kAsked} + 1);

        const Files files = EndAndExport();
        for (int32_t channel = 0; channel < 2; ++channel)
        {
            EXPECT_TRUE(files.mAnalog[channel].empty()) << channel;
            EXPECT_TRUE(files.mDigital[channel].empty()) << channel;
            EXPECT_TRUE(HasNote(fmt::format("analog channel {} holds 0 of the 2 whole waveforms asked for", channel)))
                << Notes();
            EXPECT_TRUE(HasNote(fmt::format("analog channel {}: 1 whole waveform was let go as the capture went on, "
                                            "since the data of logic analyzer channel 0.1 stopped after it, before "
                                            "the capture could complete",
                                            channel)))
                << Notes();
        }
        EXPECT_EQ((*mSession)->GetRecordedSpan().mSeconds, 0.0);
        const uint64_t gone = triggers - 1 - (kAsked + 1);
        EXPECT_TRUE(HasNote(fmt::format("analog channel 0: {} whole waveforms were let go as the capture went on, "
                                        "since the data of logic analyzer channel 0.1 did not reach them in time",
                                        gone)))
            << Notes();
    }
}

// A cable that lags, by fewer triggers than asked for or by more but within the instrument's lag,
// is waited for: the capture completes with the first triggers, and nothing is let go.
TEST_F(QuietCable, ACableThatLagsStillCompletes)
{
    const uint64_t behind = 60;  // ms: 60 triggers, well within the lag
    Begin();
    for (uint64_t k = 0; k < behind + 5 && !(*mSession)->IsCollectionComplete(); ++k)
    {
        mSession->Cable(0, 0, kTriggerZero, {500, 500}, k == 0);
        if (k >= behind)
            mSession->Cable(0, 1, kTriggerZero, {500, 500}, k == behind);
        mSession->Waveform(0, k, TriggerStart(k));
        mSession->Waveform(1, k, TriggerStart(k));
    }
    ASSERT_TRUE((*mSession)->IsCollectionComplete());
    (*mSession)->FinishProcessing();
    (*mSession)->TrimAndSummarise(Completeness::Complete);
    EXPECT_TRUE((*mSession)->HoldsWhatWasAsked());
    (*mSession)->Export();
    for (int32_t channel = 0; channel < 2; ++channel)
    {
        const auto waveforms = ReadWaveformFile(mFolder.Path() / fmt::format("analog_{}.bin", channel));
        ASSERT_EQ(waveforms.size(), size_t{kAsked}) << channel;
        EXPECT_EQ(TriggersMs(waveforms, waveforms[0].mTriggerSec), (std::vector<long>{0, 1}));
    }
    EXPECT_TRUE((*mSession)->GetNotes().empty()) << Notes();
}

}  // namespace
}  // namespace Zelkor::Testing::QuietCable
