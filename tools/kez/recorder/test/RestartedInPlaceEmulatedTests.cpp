// A cable whose streams restart in place, end to end on the emulated instrument
// (`cable-restarts`): each restart begins exactly where the data before it ended, so it skips
// nothing, and a timed capture through several of them completes and writes its whole span in
// every file.
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zelkor::Testing::RestartedInPlaceEmulated {
namespace {

std::string Described(const RecordDataResult& result)
{
    return fmt::format("successful {}, {} s, errors [{}], notes [{}]", result.mSuccessful, result.mRecordedDurationSec,
                       result.mErrors.empty() ? "" : result.mErrors.front().mMessage, fmt::join(result.mNotes, " | "));
}

class RestartedInPlace : public testing::Test, public EmulatedRecording
{
protected:
    // Every 5 ms of the cable's clock: ten restarts in the span, and more before it (the
    // oscilloscope's first waveform comes with its trigger's time-out).
    RestartedInPlace() : EmulatedRecording("kez:program-in-flash,cable-restarts=5") {}
};

TEST_F(RestartedInPlace, ATimedCaptureThroughTheRestartsWritesItsWholeSpan)
{
    constexpr double kSeconds = 0.05;
    const RecordDataResult result =
        Record(Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                        LogicAnalyzerChannel{0, 1, std::nullopt}, LogicAnalyzerChannel{0, 3, std::nullopt}},
                       TimedCaptureSettings{kSeconds})
                   .Ratio(1000)
                   .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    ASSERT_TRUE(result.mSuccessful);
    EXPECT_TRUE(result.mErrors.empty());
    const std::vector<ExportedWaveform> analog = ReadWaveformFile(mOut / "analog_0.bin");
    ASSERT_FALSE(analog.empty());
    const double sample = 1.0 / analog.front().mSampleRateHz;
    double analogSeconds = 0.0;
    for (const ExportedWaveform& waveform : analog)
        analogSeconds += static_cast<double>(waveform.mSamples.size()) / waveform.mSampleRateHz;
    EXPECT_NEAR(analogSeconds, kSeconds, 1.5 * sample);
    EXPECT_NEAR(result.mRecordedDurationSec, kSeconds, 1.5 * sample);
    // Each cable channel's file holds the same span, from A0's first sample.
    for (const int channel : {1, 3})
    {
        SCOPED_TRACE(channel);
        const std::vector<DigitalStretch> cable = ReadDigitalFile(mOut / fmt::format("digital_{}.bin", channel));
        ASSERT_FALSE(cable.empty());
        EXPECT_NEAR(cable.front().mBeginSec, analog.front().mBeginSec, 1e-9);
        EXPECT_NEAR(cable.back().mEndSec - cable.front().mBeginSec, kSeconds, 1.5 * sample);
    }
}

}  // namespace
}  // namespace Zelkor::Testing::RestartedInPlaceEmulated
