// A triggered capture whose oscilloscope trails the cable steadily, end to end on the emulated
// instrument (scope-lags): its triggers lie further apart than twice its lag, so between two of
// them the oscilloscope sends nothing for longer than a lag shown once is counted. Once its lag
// has shown, its waveforms are held, and the capture completes.
#include "kez/recorder/DataRecorder.h"
#include "kez/recorder/testing/CaptureWaits.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Zelkor::Testing::LaggingOscilloscopeEmulated {
namespace {

namespace fs = std::filesystem;

constexpr int kRatio = 4096;
// One period of analog channel 0 in ADC samples: one high sample among low ones. Its length is
// odd, so at the ratio every one of its samples is taken in turn: one rising edge every
// kPeriod output samples, kPeriod * kRatio ns (0.70 s).
constexpr int kPeriod = 170'001;
constexpr int kLagMs = 250;  // more than the floor of the lag allowance, less than half the period

fs::path SpikeFile(const TemporaryFolder& folder)
{
    std::string text = "1000\n";
    for (int i = 1; i < kPeriod; ++i)
        text += "-1000\n";
    const fs::path path = folder / "spike.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

class LaggingOscilloscopeEmulated : public testing::Test, public EmulatedRecording
{
protected:
    LaggingOscilloscopeEmulated()
        : EmulatedRecording([](const TemporaryFolder& folder) {
              return fmt::format("kez:program-in-flash,scope-lags={},analog-signal-0={}", kLagMs,
                                 SpikeFile(folder).string());
          })
    {
        // The capture completes within a few triggers; one that cannot waits this long.
        mWaits.mTimings.mCompletionMargin = std::chrono::seconds(20);
    }
};

TEST_F(LaggingOscilloscopeEmulated, ATriggeredCaptureWithTriggersFurtherApartThanTwiceItsLagCompletes)
{
    const RecordDataResult result = Record(
        Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}, LogicAnalyzerChannel{0, 2, std::nullopt}},
                TriggeredSettings(2, kFirstWaveformDeadlineSec).Samples(50, 50))
            .Ratio(kRatio)
            .Export(ExportType::Binary));
    SCOPED_TRACE(fmt::format("errors [{}], notes [{}]", result.mErrors.empty() ? "" : result.mErrors.front().mMessage,
                             fmt::join(result.mNotes, " | ")));
    ASSERT_TRUE(result.mSuccessful);
    const std::vector<ExportedWaveform> analog = ReadWaveformFile(mOut / "analog_0.bin");
    ASSERT_EQ(analog.size(), 2u);
    // Two triggers one after the other: one period apart.
    EXPECT_NEAR(analog[1].mTriggerSec - analog[0].mTriggerSec, kPeriod * kRatio * 1e-9, 1e-6);
    const std::vector<DigitalStretch> cable = ReadDigitalFile(mOut / "digital_2.bin");
    ASSERT_FALSE(cable.empty());
    EXPECT_LE(cable.front().mBeginSec, analog.front().mBeginSec + 1e-9);
}

}  // namespace
}  // namespace Zelkor::Testing::LaggingOscilloscopeEmulated
