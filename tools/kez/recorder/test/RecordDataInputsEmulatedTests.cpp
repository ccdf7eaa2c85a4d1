// What the user writes meets the recorder end to end on the emulated instrument: an output
// path no folder can have is refused before anything is created, a path is never echoed
// whole, and the demonstration capture's result reads the span it asked for.
#include "kez/cli/CliCommandContext.h"
#include "kez/cli/testing/EmulatedCommandContextFixture.h"
#include "kez/recorder/RecordDataCommand.h"
#include "kez/recorder/testing/EmulatedRecordingWaits.h"

#include "zelkor_base/JsonText.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

namespace fs = std::filesystem;

class RecordDataInputsTest : public testing::Test
{
protected:
    KezDevice& Device() { return CliCommandContext::Get().GetKezDevice(); }

    // A short timed capture of analog channel 0 into `path`.
    static RecordDataOptions Options(const fs::path& path)
    {
        RecordDataOptions options;
        options.mEnabledChannels = {AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}};
        options.mAnalogSettings = AnalogSettings{1000};
        options.mCaptureSettings = TimedCaptureSettings{0.01};
        options.mOutputPath = path;
        return options;
    }

    // The longest line the log holds.
    static size_t LongestLine(LogCapture& log)
    {
        size_t longest = 0;
        for (const std::string& line : log.Lines())
            longest = std::max(longest, line.size());
        return longest;
    }

    // First: the instruments and the context outlive what the test makes of them.
    EmulatedCommandContextFixture mBench{"kez:program-in-flash", CliContextOptions{5000, 10000}};
    RecordDataWaits mWaits = EmulatedRecordingWaits();
    TemporaryFolder mFolder{"kez-rec-inputs"};
    const fs::path mDir = mFolder.Path();
};

TEST_F(RecordDataInputsTest, AnOutputPathNoFolderCanHaveIsRefusedBeforeAnythingIsCreated)
{
    const std::string nul = (mDir / "o").string() + std::string(1, '\0') + "x";
    const std::string huge = (mDir / std::string(10'000'000, 'p')).string();
    struct Case
    {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {nul,
         "outputPath holds a NUL character (at byte " + std::to_string(nul.find('\0')) + "), which no path may hold"},
        {huge, "outputPath is " + std::to_string(huge.size()) +
                   " bytes long, beyond the 4080 bytes that leave room for the file names within the system's 4095 "
                   "bytes of a path"},
    };
    for (const Case& c : cases)
    {
        LogCapture log;
        const RecordDataResult result = RecordOnDevice(Device(), Options(c.path), mWaits);
        const std::vector<RecordDataError> errors{{RecordDataErrorType::UnknownError, c.error}};
        EXPECT_EQ(result.mErrors, errors) << c.path.substr(0, 100);
        EXPECT_FALSE(result.mSuccessful);
        // Nothing was created: no stray folder where the path is cut at its NUL byte.
        EXPECT_TRUE(fs::is_empty(mDir)) << fs::directory_iterator(mDir)->path();
        EXPECT_LT(ToJsonText(result).size(), 1000u);
        EXPECT_LT(LongestLine(log), 1000u);
    }
}

// A path the system refuses only when the folder is made (a name beyond what a folder's name
// may hold) fails the export; the message gives the cause and the path's beginning.
TEST_F(RecordDataInputsTest, APathThatFailsTheExportIsEchoedCut)
{
    const fs::path path = mDir / std::string(300, 'd') / std::string(3500, 'e');
    LogCapture log;
    const RecordDataResult result = RecordOnDevice(Device(), Options(path), mWaits);
    ASSERT_EQ(result.mErrors.size(), 1u) << ToJsonText(result).substr(0, 1000);
    const std::string& message = result.mErrors.front().mMessage;
    EXPECT_NE(message.find("Failed to create directory " + mDir.string()), std::string::npos) << message;
    EXPECT_NE(message.find("... (" + std::to_string(path.string().size()) + " bytes): File name too long"),
              std::string::npos)
        << message;
    EXPECT_LT(message.size(), 300u) << message;
    EXPECT_LT(LongestLine(log), 1000u);
}

// examples/record-data-demo.json, the capture the README shows with its result.
const char* const kDemonstration = R"({
  "enabledChannels": [
    {"type": "AnalogChannel", "channel": 2, "centerVoltage": 0.0, "voltageRange": 10.0, "probeAttenuation": "Probe1x"},
    {"type": "AnalogChannel", "channel": 3, "centerVoltage": 0.0, "voltageRange": 10.0, "probeAttenuation": "Probe1x"},
    {"type": "DerivedDigitalChannel", "channel": 3, "thresholdLow": -0.5, "thresholdHigh": 0.5},
    {"type": "LogicAnalyzerChannel", "port": 0, "channel": 1},
    {"type": "LogicAnalyzerChannel", "port": 0, "channel": 3}
  ],
  "logicAnalyzerSettings": {"threshold": 1.2},
  "analogSettings": {"downsampleRatio": 1000},
  "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 0.05},
  "outputPath": "capture-output",
  "exportType": "Csv",
  "exportAnalogFormat": "Volts"
})";

TEST_F(RecordDataInputsTest, TheDemonstrationCaptureReadsTheSpanItAskedFor)
{
    RecordDataOptions options;
    ReadJsonText(options, kDemonstration);
    options.mOutputPath = mDir;
    const RecordDataResult result = RecordOnDevice(Device(), options, mWaits);
    const std::string text = ToJsonText(result);
    EXPECT_EQ(text.rfind(R"({"recordedDurationSec":0.05,"successful":true,"errors":[],)", 0), 0u) << text;
}

}  // namespace
}  // namespace Zelkor::Testing
