// A cable whose packets reach the host far behind the oscilloscope's, end to end on the emulated
// instrument (`cable-lags`): the capture completes as its healthy twin does, the cable covering
// every waveform the files hold.
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <vector>

namespace Zelkor::Testing::LaggingCableEmulated {
namespace {

class LaggingCable : public testing::TestWithParam<int>, public EmulatedRecording
{
protected:
    LaggingCable() : EmulatedRecording(fmt::format("kez:program-in-flash,cable-lags={}", GetParam())) {}
};

TEST_P(LaggingCable, CompletesAsItsHealthyTwinDoes)
{
    const RecordDataResult result = Record(
        Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                 AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x}, LogicAnalyzerChannel{0, 0, std::nullopt}},
                TriggeredSettings(3, 5.0).Samples(100, 20'000).Hysteresis(0.05))
            .Ratio(16)
            .Export(ExportType::Binary));
    SCOPED_TRACE(fmt::format("notes [{}]", fmt::join(result.mNotes, " | ")));
    ASSERT_TRUE(result.mSuccessful);
    const std::vector<ExportedWaveform> waveforms = ReadWaveformFile(mOut / "analog_0.bin");
    ASSERT_EQ(waveforms.size(), 3u);
    EXPECT_EQ(ReadWaveformFile(mOut / "analog_1.bin").size(), 3u);
    const std::vector<DigitalStretch> cable = ReadDigitalFile(mOut / "digital_0.bin");
    ASSERT_FALSE(cable.empty());
    const ExportedWaveform& last = waveforms.back();
    const double end = last.mBeginSec + static_cast<double>(last.mSamples.size()) / last.mSampleRateHz;
    EXPECT_LE(cable.front().mBeginSec, waveforms.front().mBeginSec + 1e-9);
    EXPECT_GE(cable.back().mEndSec, end - 1e-9);
    EXPECT_NEAR(result.mRecordedDurationSec, end - waveforms.front().mBeginSec, 1e-9);
}

// Milliseconds behind: more than the floor of the lag allowance, up to a second.
INSTANTIATE_TEST_SUITE_P(Behind, LaggingCable, testing::Values(150, 300, 1000));

}  // namespace
}  // namespace Zelkor::Testing::LaggingCableEmulated
