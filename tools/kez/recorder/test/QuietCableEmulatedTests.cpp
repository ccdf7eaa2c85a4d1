// Cables that go quiet or lag, end to end on the emulated instrument: one that never delivers through
// the whole time-out (`late-cables` beyond the capture; beside a triggered and a timed capture),
// one that stops before the waveforms
// (`cable-stops`), one that starts after many waveforms. Every channel's files are read back and
// held against the result's figures and notes.
#include "kez/recorder/RecordedRuns.h"
#include "kez/recorder/testing/CaptureWaits.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace Zelkor::Testing::QuietCableEmulated {
namespace {

std::string Described(const RecordDataResult& result)
{
    return fmt::format("successful {}, {} s, errors [{}], notes [{}]", result.mSuccessful, result.mRecordedDurationSec,
                       result.mErrors.empty() ? "" : result.mErrors.front().mMessage, fmt::join(result.mNotes, " | "));
}

const AnalogChannel kAnalog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
const AnalogChannel kAnalog1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};

// The count a note of `channel` gives of the whole waveforms let go for `why`; 0 without one.
uint64_t LetGo(const RecordDataResult& result, int32_t channel, const std::string& why)
{
    const std::regex note(fmt::format(R"(analog channel {}: (\d+) whole waveforms? (was|were) let go as the capture )"
                                      R"(went on, since {})",
                                      channel, why));
    std::smatch match;
    for (const std::string& text : result.mNotes)
        if (std::regex_match(text, match, note))
            return std::stoull(match[1].str());
    return 0;
}

bool Noted(const RecordDataResult& result, const std::string& text)
{
    return std::find(result.mNotes.begin(), result.mNotes.end(), text) != result.mNotes.end();
}

// A complete capture of A0, A1 and LA 0.0: three whole waveforms on each analog channel, and the
// cable's data over all of them, as the recorded duration says.
void ExpectThreeTriggersTheCableCovers(const RecordDataResult& result, const std::filesystem::path& out)
{
    ASSERT_TRUE(result.mSuccessful);
    const std::vector<ExportedWaveform> waveforms = ReadWaveformFile(out / "analog_0.bin");
    ASSERT_EQ(waveforms.size(), 3u);
    EXPECT_EQ(ReadWaveformFile(out / "analog_1.bin").size(), 3u);
    const std::vector<DigitalStretch> cable = ReadDigitalFile(out / "digital_0.bin");
    ASSERT_FALSE(cable.empty());
    const ExportedWaveform& last = waveforms.back();
    const double end = last.mBeginSec + static_cast<double>(last.mSamples.size()) / last.mSampleRateHz;
    EXPECT_LE(cable.front().mBeginSec, waveforms.front().mBeginSec + 1e-9);
    EXPECT_GE(cable.back().mEndSec, end - 1e-9);
    EXPECT_NEAR(result.mRecordedDurationSec, end - waveforms.front().mBeginSec, 1e-9);
}

// Records A0, A1 and LA 0.0, three triggers of 20,100 samples at ratio 16 into binary files, and
// checks what ExpectThreeTriggersTheCableCovers does.
void RecordThreeTriggersTheCableCovers(const EmulatedRecording& recording)
{
    const RecordDataResult result = recording.Record(
        recording
            .Options({kAnalog0, kAnalog1, LogicAnalyzerChannel{0, 0, std::nullopt}},
                     TriggeredSettings(3, kFirstWaveformDeadlineSec).Samples(100, 20'000).Hysteresis(0.05))
            .Ratio(16)
            .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    ExpectThreeTriggersTheCableCovers(result, recording.mOut);
}

class QuietCable : public testing::Test, public EmulatedRecording
{
protected:
    explicit QuietCable(const char* devices) : EmulatedRecording(devices)
    {
        // The cables' first data never comes, or comes late: their wait only delays the start.
        mWaits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(100);
        mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(500);
        // Under the sanitizers the emulated stream brings less than the instrument's lag of data
        // in the whole capture: a few milliseconds let these cables' faults show in any build.
        mWaits.mTimings.mStreamLagSeconds = 0.005;
    }

    // A0, A1 and `cables`, 20,100-sample waveforms at ratio 16, `minWaveforms` asked for. The
    // capture cannot complete: its wait ends once more than the 10 waveforms of analog channel 0
    // the tests want let go were, however wide the lag the streams show.
    RecordDataResult Capture(std::vector<EnabledChannel> cables, int32_t minWaveforms)
    {
        std::vector<EnabledChannel> channels{kAnalog0, kAnalog1};
        channels.insert(channels.end(), cables.begin(), cables.end());
        mWaits.mTimings.mWaitEndsOnce = OnceWholeWaveformsLetGo(0, 10);
        return Record(
            Options(channels,
                    TriggeredSettings(minWaveforms, kFirstWaveformDeadlineSec).Samples(100, 20'000).Hysteresis(0.05))
                .Ratio(16)
                .Export(ExportType::Binary));
    }
};

class SilentCable : public QuietCable
{
protected:
    SilentCable() : QuietCable("kez:program-in-flash,late-cables=100000") {}
};

// The cable never delivers: the files hold the latest two triggers of both analog channels and
// nothing of the cable; every waveform before them was let go as the capture went on.
TEST_F(SilentCable, WritesTheLatestMinWaveformsAndNothingOfTheCable)
{
    const RecordDataResult result = Capture({LogicAnalyzerChannel{0, 0, std::nullopt}}, 2);
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    const std::vector<ExportedWaveform> files[] = {ReadWaveformFile(mOut / "analog_0.bin"),
                                                   ReadWaveformFile(mOut / "analog_1.bin")};
    for (const auto& file : files)
    {
        ASSERT_EQ(file.size(), 2u);
        // Two triggers of the emulated signal in a row, the same on both channels.
        EXPECT_GT(file[1].mTriggerSec, file[0].mTriggerSec);
    }
    EXPECT_NEAR(files[1][0].mTriggerSec, files[0][0].mTriggerSec, 0.5 / files[0][0].mSampleRateHz);
    EXPECT_TRUE(ReadDigitalFile(mOut / "digital_0.bin").empty());
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_TRUE(Noted(result, "asked for 2 whole waveforms of every analog channel; the files hold 2 of analog 0, 2 "
                              "of analog 1"));
    EXPECT_TRUE(Noted(result, "LA 0.0 has no data to export; digital_0.bin holds only its header"));
    const std::string why = "logic analyzer channel 0.0 had not delivered any data by then";
    EXPECT_GT(LetGo(result, 0, why), 10u);
    EXPECT_EQ(LetGo(result, 0, why), LetGo(result, 1, why));
}

class StoppedCable : public QuietCable
{
protected:
    StoppedCable() : QuietCable("kez:program-in-flash,cable-on-port=1,cable-stops=5") {}
};

// The cable on port 0 sends its first 5 ms, long before the oscilloscope's first waveform, then
// nothing, while the one on port 1 goes on: no trigger is covered by both, so every waveform goes
// as the capture goes on and every file holds only its header.
TEST_F(StoppedCable, LetsGoWhatItCanNoLongerCoverAndWritesNothing)
{
    const RecordDataResult result =
        Capture({LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{1, 0, std::nullopt}}, 2);
    SCOPED_TRACE(Described(result));
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    EXPECT_TRUE(ReadWaveformFile(mOut / "analog_0.bin").empty());
    EXPECT_TRUE(ReadWaveformFile(mOut / "analog_1.bin").empty());
    EXPECT_TRUE(ReadDigitalFile(mOut / "digital_0.bin").empty());
    EXPECT_TRUE(ReadDigitalFile(mOut / "digital_4.bin").empty());
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_TRUE(Noted(result, "asked for 2 whole waveforms of every analog channel; the files hold 0 of analog 0, 0 "
                              "of analog 1"));
    // The cable on port 1 may lag more than the few milliseconds allowed here now and then.
    const std::string why =
        "the data of logic analyzer channel 0\\.0(?: and logic analyzer channel 1\\.0)? did not reach them in time";
    EXPECT_GT(LetGo(result, 0, why), 10u);
    EXPECT_EQ(LetGo(result, 0, why), LetGo(result, 1, why));
}

class SilentCableBesideATimedCapture : public testing::Test, public EmulatedRecording
{
protected:
    SilentCableBesideATimedCapture() : EmulatedRecording("kez:program-in-flash,late-cables=100000")
    {
        mWaits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(100);
        // The capture cannot complete: its wait ends once the analog channels hold the 50 ms
        // together, as the plan holds it for the result.
        mWaits.mTimings.mWaitEndsOnce = [](DataRecorderSession& session) {
            const std::optional<Graph::GraphInterval> held = session.HeldStretch();
            return held && HoldsDuration(*held, 0.05);
        };
    }
};

// The cable never delivers: the files hold the first 50 ms the two analog channels held together
// without a gap, whole, in every file alike, however often their common time broke after it;
// the cable's file holds nothing and is named.
TEST_F(SilentCableBesideATimedCapture, WritesTheFirstDurationTheOthersHeldTogether)
{
    const RecordDataResult result =
        Record(Options({kAnalog0, kAnalog1, LogicAnalyzerChannel{0, 0, std::nullopt}}, TimedCaptureSettings{0.05})
                   .Ratio(8)
                   .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    const std::vector<ExportedWaveform> files[] = {ReadWaveformFile(mOut / "analog_0.bin"),
                                                   ReadWaveformFile(mOut / "analog_1.bin")};
    for (const auto& file : files)
    {
        ASSERT_FALSE(file.empty());
        double seconds = 0.0;
        for (const ExportedWaveform& waveform : file)
            seconds += static_cast<double>(waveform.mSamples.size()) / waveform.mSampleRateHz;
        EXPECT_NEAR(seconds, 0.05, 1.5 / file.front().mSampleRateHz);
        EXPECT_NEAR(file.front().mBeginSec, files[0].front().mBeginSec, 1e-9);
    }
    EXPECT_TRUE(ReadDigitalFile(mOut / "digital_0.bin").empty());
    // A channel that holds nothing leaves no time together.
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_TRUE(Noted(result, "LA 0.0 has no data to export; digital_0.bin holds only its header"));
}

class LateCables : public testing::TestWithParam<int>, public EmulatedRecording
{
protected:
    LateCables() : EmulatedRecording(fmt::format("kez:program-in-flash,late-cables={}", GetParam()))
    {
        mWaits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(100);
    }
};

// The cable starts after many waveforms: the capture completes with the first minWaveforms it
// covers, all within its data.
TEST_P(LateCables, CompleteOnceTheCablesDataComes) { RecordThreeTriggersTheCableCovers(*this); }

INSTANTIATE_TEST_SUITE_P(AfterWaveforms, LateCables, testing::Values(50, 500));

// A cable whose packets reach the host far behind the oscilloscope's (`cable-lags`): the capture
// completes as its healthy twin does.
class LaggingCable : public testing::TestWithParam<int>, public EmulatedRecording
{
protected:
    LaggingCable() : EmulatedRecording(fmt::format("kez:program-in-flash,cable-lags={}", GetParam())) {}
};

TEST_P(LaggingCable, CompletesAsItsHealthyTwinDoes) { RecordThreeTriggersTheCableCovers(*this); }

// Milliseconds behind: more than the floor of the lag allowance, up to a second.
INSTANTIATE_TEST_SUITE_P(Behind, LaggingCable, testing::Values(150, 300, 1000));

}  // namespace
}  // namespace Zelkor::Testing::QuietCableEmulated
