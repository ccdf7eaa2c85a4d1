// The recorder end to end on an emulated instrument whose inputs carry signal files: a smart
// cable's glitch filter keeps short pulses out of the exported files, and a pulse-width
// trigger fires only at the end of a pulse that meets its condition.
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

namespace fs = std::filesystem;

// Per period on every port's cable channel 0: pulses of 3, 7 and 300 samples, each after
// 100 low samples.
constexpr const char* kCableRuns = "0 100\n1 3\n0 100\n1 7\n0 100\n1 300\n";

// Per period on analog channel 0, in ADC samples: a positive pulse of 640 and one of 1920,
// each after 1920 low samples. At a downsample ratio of 64 they are 10 and 30 samples wide.
constexpr int kRatio = 64;
constexpr int kShortPulse = 640;
constexpr int kLongPulse = 1920;

std::string AnalogCodes()
{
    std::string text;
    for (const int high : {kShortPulse, kLongPulse})
    {
        for (int i = 0; i < 1920; ++i)
            text += "-1000\n";
        for (int i = 0; i < high; ++i)
            text += "1000\n";
    }
    return text;
}

fs::path WriteText(const TemporaryFolder& folder, const std::string& name, const std::string& text)
{
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The signal files go into the fixture's folder before the instruments that read them are plugged.
class GlitchFilterAndPulseTriggerTest : public testing::Test, public EmulatedRecording
{
protected:
    GlitchFilterAndPulseTriggerTest()
        : EmulatedRecording([](const TemporaryFolder& folder) {
              return fmt::format("kez:program-in-flash,cable-signal-0={},analog-signal-0={}",
                                 WriteText(folder, "cable.txt", kCableRuns).string(),
                                 WriteText(folder, "analog.txt", AnalogCodes()).string());
          })
    {
    }
};

// The widths in samples of the whole high pulses in a digital CSV of one channel at 1 GHz
// (rows: the first sample, every edge, the last sample).
std::set<int64_t> HighPulseWidths(const fs::path& csv)
{
    const std::vector<std::string> lines = ReadLines(csv);
    std::set<int64_t> widths;
    for (size_t i = 2; i + 2 < lines.size(); ++i)
        if (lines[i].substr(lines[i].rfind(',') + 1).starts_with('1'))
            widths.insert(std::llround((std::stod(lines[i + 1]) - std::stod(lines[i])) * 1e9));
    return widths;
}

TEST_F(GlitchFilterAndPulseTriggerTest, TheCablesGlitchFilterKeepsShortPulsesOut)
{
    struct Case
    {
        std::optional<int64_t> minimumPulseWidthSamples;
        std::set<int64_t> widths;
    };
    const Case cases[] = {
        // Without a width the filter passes 5 samples and more.
        {std::nullopt, {7, 300}},
        {10, {300}},
        // Rounded down to a multiple of 10: 7 is shorter than 10.
        {19, {300}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.minimumPulseWidthSamples.value_or(0));
        const RecordDataResult result =
            Record(Options({LogicAnalyzerChannel{0, 0, c.minimumPulseWidthSamples}}, TimedCaptureSettings{0.0005}));
        ASSERT_TRUE(result.mSuccessful) << (result.mErrors.empty() ? "" : result.mErrors.front().mMessage);
        ASSERT_EQ(result.mExportedFiles, std::vector<fs::path>{mOut / "digital.csv"});
        EXPECT_EQ(HighPulseWidths(mOut / "digital.csv"), c.widths);
        fs::remove_all(mOut);
    }
}

// The number of samples above 0 V just before the trigger sample of every exported waveform
// (the first sample after the trigger's pre-trigger samples).
std::set<size_t> HighBeforeTrigger(const fs::path& file, size_t preTriggerSamples)
{
    std::set<size_t> highs;
    for (const ExportedWaveform& waveform : ReadWaveformFile(file))
    {
        size_t high = 0;
        while (high < preTriggerSamples && waveform.mSamples.at(preTriggerSamples - 1 - high) > 0.0f)
            ++high;
        highs.insert(high);
    }
    return highs;
}

TEST_F(GlitchFilterAndPulseTriggerTest, APulseTriggerFiresOnlyAtTheEndOfAPulseThatMeetsItsCondition)
{
    struct Case
    {
        const char* name;
        PulseTriggerCondition condition;
        // The widths (output samples) of the pulses that end at the triggers; none: no trigger.
        std::set<size_t> widths;
    };
    const Case cases[] = {
        {"at least", PulseTriggerCondition_Min{1280}, {kLongPulse / kRatio}},
        {"at most", PulseTriggerCondition_Max{1280}, {kShortPulse / kRatio}},
        {"between", PulseTriggerCondition_MinMax{320, 1280}, {kShortPulse / kRatio}},
        {"that no pulse meets", PulseTriggerCondition_MinMax{2000, 10}, {}},
    };
    constexpr int32_t kPre = 50;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Nothing fires before the front end has settled, about half a second after the start:
        // a trigger that fired on any pulse would have done so well within 1.5 s. One that
        // fires returns as soon as its waveforms are in.
        const TriggeredSettings triggered = TriggeredSettings(2, c.widths.empty() ? 1.5 : 10.0)
                                                .Samples(kPre, 50)
                                                .Hysteresis(0.1)
                                                .Type(TriggerType_Pulse{PulseType::PositivePulse, c.condition});
        RecordDataOptions options = Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}}, triggered);
        options.mAnalogSettings = AnalogSettings{kRatio};
        options.mExportType = ExportType::Binary;
        const RecordDataResult result = Record(options);
        if (c.widths.empty())
        {
            EXPECT_FALSE(result.mSuccessful);
            EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
            EXPECT_EQ(result.mRecordedDurationSec, 0.0);
            EXPECT_TRUE(result.mExportedFiles.empty() || ReadWaveformFile(mOut / "analog_0.bin").empty());
        }
        else
        {
            ASSERT_TRUE(result.mSuccessful) << (result.mErrors.empty() ? "" : result.mErrors.front().mMessage);
            ASSERT_EQ(result.mExportedFiles, std::vector<fs::path>{mOut / "analog_0.bin"});
            EXPECT_EQ(HighBeforeTrigger(mOut / "analog_0.bin", kPre), c.widths);
        }
        fs::remove_all(mOut);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
