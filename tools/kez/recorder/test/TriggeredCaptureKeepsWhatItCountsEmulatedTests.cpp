// A triggered capture keeps what it counts, end to end on the emulated instrument: an unpaced
// stream, whose cables' data may run far ahead of the oscilloscope's on the host, completes only
// with triggers it still holds and writes them; and a capture that cannot complete, as analog
// channel 1 loses every chunk on the way, writes the latest triggers that analog channel 0 holds
// and the cable covers. Every file is read back and held against the result.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordedRuns.h"
#include "kez/recorder/testing/CaptureWaits.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace Zelkor::Testing::TriggeredCaptureKeepsWhatItCountsEmulated {
namespace {

namespace fs = std::filesystem;

const AnalogChannel kAnalog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
const AnalogChannel kAnalog1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};

std::string Described(const RecordDataResult& result)
{
    return fmt::format("successful {}, {} s, errors [{}], notes [{}]", result.mSuccessful, result.mRecordedDurationSec,
                       result.mErrors.empty() ? "" : result.mErrors.front().mMessage, fmt::join(result.mNotes, " | "));
}

double EndOf(const ExportedWaveform& waveform)
{
    return waveform.mBeginSec + static_cast<double>(waveform.mSamples.size()) / waveform.mSampleRateHz;
}

// Every digital file of `files` holds data over the waveforms of `analog`, from the first one's
// begin to the last one's end.
void ExpectDigitalFilesCover(const std::vector<fs::path>& files, const std::vector<ExportedWaveform>& analog)
{
    ASSERT_FALSE(analog.empty());
    for (const fs::path& file : files)
    {
        if (file.filename().string().rfind("digital", 0) != 0)
            continue;
        SCOPED_TRACE(file.filename().string());
        const std::vector<DigitalStretch> digital = ReadDigitalFile(file);
        ASSERT_FALSE(digital.empty());
        EXPECT_LE(digital.front().mBeginSec, analog.front().mBeginSec + 1e-9);
        EXPECT_GE(digital.back().mEndSec, EndOf(analog.back()) - 1e-9);
    }
}

class UnpacedTriggeredCapture : public testing::Test, public EmulatedRecording
{
protected:
    UnpacedTriggeredCapture() : EmulatedRecording("kez:program-in-flash,unpaced") {}
};

// A0, A1, derived 1, LA 0.0 and LA 0.1, three whole waveforms of 100 + 900 samples at ratio 16,
// binary files.
RecordDataOptions FiveChannels(const EmulatedRecording& recording)
{
    return recording
        .Options({kAnalog0, kAnalog1, DerivedDigitalChannel{1, -0.5, 0.5, std::nullopt},
                  LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{0, 1, std::nullopt}},
                 TriggeredSettings(3, kFirstWaveformDeadlineSec).Samples(100, 900).Level(0.0))
        .Ratio(16)
        .Threshold(1.2)
        .Derived()
        .Export(ExportType::Binary);
}

// The five channels of a triggered capture, three whole waveforms of 100 + 900 samples at ratio 16:
// complete, and the files hold the three waveforms that completed it on both analog channels, with
// the digital channels' data over them.
TEST_F(UnpacedTriggeredCapture, CompletesWithTheTriggersItWrites)
{
    const RecordDataResult result = Record(FiveChannels(*this));
    SCOPED_TRACE(Described(result));
    ASSERT_TRUE(result.mSuccessful);
    const std::vector<ExportedWaveform> waveforms = ReadWaveformFile(mOut / "analog_0.bin");
    ASSERT_EQ(waveforms.size(), 3u);
    const std::vector<ExportedWaveform> second = ReadWaveformFile(mOut / "analog_1.bin");
    ASSERT_EQ(second.size(), 3u);
    for (size_t i = 0; i < waveforms.size(); ++i)
        EXPECT_NEAR(second[i].mTriggerSec, waveforms[i].mTriggerSec, 0.5 / waveforms[i].mSampleRateHz) << i;
    ExpectDigitalFilesCover(result.mExportedFiles, waveforms);
    EXPECT_NEAR(result.mRecordedDurationSec, EndOf(waveforms.back()) - waveforms.front().mBeginSec, 1e-9);
}

// The same capture with the oscilloscope started half a second after its settings were written:
// meanwhile the unpaced cables run ahead of the instrument's clock, and the oscilloscope begins
// where the stream has got to, not seconds behind the cables' data (which the capture, waiting for
// a waveform, had let go by then). It completes with its first waveforms, and nothing is let go.
class LateUnpacedOscilloscope : public testing::Test, public EmulatedRecording
{
protected:
    LateUnpacedOscilloscope() : EmulatedRecording("kez:program-in-flash,unpaced,scope-starts-late=500")
    {
        // An oscilloscope that began behind would crawl through the cables' lead for tens of
        // seconds; this one completes at once.
        mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(1000);
    }
};

TEST_F(LateUnpacedOscilloscope, CompletesWithItsFirstWaveforms)
{
    const RecordDataResult result = Record(FiveChannels(*this));
    SCOPED_TRACE(Described(result));
    ASSERT_TRUE(result.mSuccessful);
    const std::vector<ExportedWaveform> waveforms = ReadWaveformFile(mOut / "analog_0.bin");
    ASSERT_EQ(waveforms.size(), 3u);
    ExpectDigitalFilesCover(result.mExportedFiles, waveforms);
    for (const std::string& note : result.mNotes)
        EXPECT_EQ(note.find("let go"), std::string::npos) << note;
}

// Every second chunk packet is lost on the way: every chunk of analog channel 1.
class SilentAnalogChannel : public testing::Test, public EmulatedRecording
{
protected:
    SilentAnalogChannel() : EmulatedRecording("kez:program-in-flash,drop-waveform-chunks=2") {}
};

// Whether analog channel 0 holds `count` whole waveforms that the cable's data covers, as the
// session lists the channels: the cable, then analog channels 0 and 1.
bool CableCoversWholeWaveforms(DataRecorderSession& session, size_t count)
{
    const std::vector<DataRecorderSession::ChannelHolding> holding = session.HoldingOnceStored();
    const RecordedRuns& cable = holding.at(0).mCounted;
    const RecordedRuns& waveforms = holding.at(1).mCounted;
    const auto covered = std::count_if(waveforms.begin(), waveforms.end(), [&](const Graph::GraphInterval& waveform) {
        return std::any_of(cable.begin(), cable.end(), [&](const Graph::GraphInterval& run) {
            return !(waveform.mBegin < run.mBegin) && !(run.mEnd < waveform.mEnd);
        });
    });
    return static_cast<size_t>(covered) >= count;
}

// The capture cannot complete, and its wait ends as its limit would once analog channel 0 holds
// three whole waveforms the cable covers (the limit alone would make the test wait for a time,
// which a busy machine may need more of, its first waveform included): it writes those latest
// three, and the cable's data around them, with the default lag allowance: the cable's data comes
// a little behind the oscilloscope's.
TEST_F(SilentAnalogChannel, WritesTheLatestTriggersTheOtherChannelsHoldTogether)
{
    mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(500);
    mWaits.mTimings.mWaitEndsOnce = [](DataRecorderSession& session) { return CableCoversWholeWaveforms(session, 3); };
    const RecordDataResult result =
        Record(Options({kAnalog0, kAnalog1, LogicAnalyzerChannel{0, 1, std::nullopt}},
                       TriggeredSettings(3, kFirstWaveformDeadlineSec).Samples(100, 900).Level(0.0))
                   .Ratio(8)
                   .Threshold(1.2)
                   .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    const std::vector<ExportedWaveform> waveforms = ReadWaveformFile(mOut / "analog_0.bin");
    ASSERT_EQ(waveforms.size(), 3u);
    EXPECT_TRUE(ReadWaveformFile(mOut / "analog_1.bin").empty());
    ExpectDigitalFilesCover(result.mExportedFiles, waveforms);
    // Analog channel 1 holds nothing, so the channels hold no time together.
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_NE(std::find(result.mNotes.begin(), result.mNotes.end(),
                        "asked for 3 whole waveforms of every analog channel; the files hold 3 of analog 0, 0 of "
                        "analog 1"),
              result.mNotes.end());
}

}  // namespace
}  // namespace Zelkor::Testing::TriggeredCaptureKeepsWhatItCountsEmulated
