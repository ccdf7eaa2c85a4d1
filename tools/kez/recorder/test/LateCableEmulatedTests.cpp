// A cable whose data begins halfway through the oscilloscope's first waveform (the emulated
// instrument's `late-cables=1`), end to end: that waveform, whole only after the cable's first
// data came, never counts, and the capture completes with the next minWaveforms. Every channel's
// files are read back and held against the result's figures and notes.
#include "kez/recorder/testing/CaptureWaits.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::LateCable {
namespace {

std::string Described(const RecordDataResult& result)
{
    return fmt::format("successful {}, {} s, errors [{}], notes [{}]", result.mSuccessful, result.mRecordedDurationSec,
                       result.mErrors.empty() ? "" : result.mErrors.front().mMessage, fmt::join(result.mNotes, " | "));
}

class LateCable : public testing::TestWithParam<int32_t>, public EmulatedRecording
{
protected:
    LateCable() : EmulatedRecording("kez:program-in-flash,late-cables=1")
    {
        // The cable sends nothing before the oscilloscope starts: its wait only delays the start.
        mWaits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(100);
    }
};

// Whether the cable's data reaches 10 ms past its first sample: the oscilloscope's one waveform
// (3.2 ms, the cable beginning halfway through it) has come whole by then, its chunks sent among
// the cable's packets in time order, and a capture of one waveform can never complete. The first
// sample is the earliest seen at any look: the capture lets go of what lies behind its triggers.
std::function<bool(DataRecorderSession&)> OnceTheCableWentOnPastTheOneWaveform()
{
    auto first = std::make_shared<std::optional<Graph::GraphTime>>();
    return [first](DataRecorderSession& session) {
        const std::vector<DataRecorderSession::ChannelHolding> holding = session.HoldingOnceStored();
        for (size_t i = 0; i < holding.size(); ++i)
        {
            const RecordedRuns& runs = holding[i].mCounted;
            if (!session.Channels()[i].IsDigital() || runs.empty())
                continue;
            if (!*first || runs.front().mBegin < **first)
                *first = runs.front().mBegin;
            return runs.back().mEnd.GetDifferenceSeconds(**first) >= 0.01;
        }
        return false;
    };
}

// 3.2 ms waveforms at ratio 16: the cable's first packet (at most 1 ms of its data) comes before
// the last chunks of the waveform it begins in.
TEST_P(LateCable, AWaveformThatBeginsBeforeTheCablesDataNeverCounts)
{
    const int32_t minWaveforms = GetParam();
    if (minWaveforms == 1)
        mWaits.mTimings.mWaitEndsOnce = OnceTheCableWentOnPastTheOneWaveform();
    const AnalogChannel analog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
    const AnalogChannel analog1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};
    const RecordDataResult result = Record(
        Options({analog0, analog1, LogicAnalyzerChannel{0, 0, std::nullopt}},
                TriggeredSettings(minWaveforms, kFirstWaveformDeadlineSec).Samples(100, 200'000).Hysteresis(0.05))
            .Ratio(16)
            .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    const std::vector<ExportedWaveform> files[] = {ReadWaveformFile(mOut / "analog_0.bin"),
                                                   ReadWaveformFile(mOut / "analog_1.bin")};
    // A capture of one waveform gets only the one the cable begins in. A complete one keeps the
    // minWaveforms triggers that completed it.
    EXPECT_EQ(result.mSuccessful, minWaveforms > 1);
    if (minWaveforms == 1)
    {
        EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
        EXPECT_TRUE(files[0].empty());
        // The notes say why, and that no later waveform could complete it.
        for (int32_t channel = 0; channel < 2; ++channel)
            EXPECT_NE(std::find(result.mNotes.begin(), result.mNotes.end(),
                                fmt::format("analog channel {}: 1 whole waveform began before every digital channel "
                                            "had data, so it could not count",
                                            channel)),
                      result.mNotes.end());
        EXPECT_NE(std::find(result.mNotes.begin(), result.mNotes.end(),
                            "a capture of 1 whole waveform has the oscilloscope trigger once, and that waveform began "
                            "before every digital channel had data, so the capture could never complete"),
                  result.mNotes.end());
    }
    else
    {
        EXPECT_EQ(files[0].size(), static_cast<size_t>(minWaveforms));
    }
    ASSERT_EQ(files[1].size(), files[0].size());
    for (size_t i = 0; i < files[0].size(); ++i)
        EXPECT_NEAR(files[1][i].mTriggerSec, files[0][i].mTriggerSec, 0.5 / files[0][i].mSampleRateHz) << i;
    // Nothing was lost on the way, and nothing let go.
    for (const std::string& note : result.mNotes)
        EXPECT_EQ(note.find("let go"), std::string::npos) << note;

    if (files[0].empty())
    {
        // What the cable's file holds without a waveform is not this test's matter (it can be
        // seconds of the cable, slow to read back here).
        EXPECT_EQ(result.mRecordedDurationSec, 0.0);
        return;
    }
    const std::vector<DigitalStretch> cable = ReadDigitalFile(mOut / "digital_0.bin");
    // The waveforms lie within the cable's data, and the result's span is theirs.
    ASSERT_FALSE(cable.empty());
    const ExportedWaveform& first = files[0].front();
    const ExportedWaveform& last = files[0].back();
    const double end = last.mBeginSec + static_cast<double>(last.mSamples.size()) / last.mSampleRateHz;
    EXPECT_LE(cable.front().mBeginSec, first.mBeginSec + 1e-9);
    EXPECT_GE(cable.back().mEndSec, end - 1e-9);
    EXPECT_NEAR(result.mRecordedDurationSec, end - first.mBeginSec, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(MinWaveforms, LateCable, testing::Values(1, 2, 3));

}  // namespace
}  // namespace Zelkor::Testing::LateCable
