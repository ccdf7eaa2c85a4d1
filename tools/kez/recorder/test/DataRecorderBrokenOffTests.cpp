// A digital channel whose data breaks off for good (an undecodable packet and no restart) on
// the emulated instrument: the recording cannot complete, and what it holds until its limit
// stays about what a complete one would hold, whichever capture it is.
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/RecorderSummary.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/LogCapture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;

struct BrokenOffCase
{
    const char* name;
    bool triggered;
};

class DataRecorderBrokenOff : public testing::TestWithParam<BrokenOffCase>, public EmulatedRecording
{
protected:
    DataRecorderBrokenOff() : EmulatedRecording("kez:program-in-flash,bad-digital-runs=5")
    {
        // The recording cannot complete and waits out its whole limit: long enough for the
        // data to come, no longer.
        mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(3000);
        // A sanitizer build on a loaded machine may bring less data in the whole limit than the
        // instrument's lag between its streams: with a few milliseconds what is let go shows.
        mWaits.mTimings.mStreamLagSeconds = 0.005;
    }

    RecordDataOptions Options(bool triggered) const
    {
        const std::vector<EnabledChannel> channels{AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                                                   LogicAnalyzerChannel{0, 1, std::nullopt}};
        if (!triggered)
        {
            std::vector<EnabledChannel> timed = channels;
            timed.push_back(DerivedDigitalChannel{0, -0.5, 0.5, std::nullopt});
            return EmulatedRecording::Options(timed, TimedCaptureSettings{0.05})
                .Threshold(1.2)
                .Export(ExportType::Binary)
                .Derived()
                .Ratio(1000);
        }
        const TriggeredSettings trigger = TriggeredSettings(3, 1.0).Samples(1000, 9000).Hysteresis(0.1);
        // Full rate: the emulated sine crosses the threshold in every period.
        return EmulatedRecording::Options(channels, trigger).Threshold(1.2).Export(ExportType::Binary).Ratio(1);
    }

    // The short-recording note gives the whole waveforms the files hold: analog_0.bin must
    // hold as many as it says.
    void ExpectNoteCountsExportedWaveforms(const RecordDataResult& result) const
    {
        const std::regex said("the files hold ([0-9]+) of analog 0");
        std::smatch match;
        const auto note = std::find_if(result.mNotes.begin(), result.mNotes.end(),
                                       [&](const std::string& text) { return std::regex_search(text, match, said); });
        ASSERT_NE(note, result.mNotes.end()) << fmt::format("{}", fmt::join(result.mNotes, "\n"));
        std::ifstream file(mOut / "analog_0.bin", std::ios::binary);
        ASSERT_TRUE(file.good());
        // After the 16-byte header: the number of waveforms, int64.
        int64_t count = -1;
        file.seekg(16);
        file.read(reinterpret_cast<char*>(&count), sizeof(count));
        ASSERT_TRUE(file.good());
        EXPECT_EQ(std::to_string(count), match[1].str()) << *note;
    }
};

TEST_P(DataRecorderBrokenOff, HoldsNoMoreThanACompleteRecordingUntilItsLimit)
{
    LogCapture log;
    const RecordDataResult result = Record(Options(GetParam().triggered));
    EXPECT_FALSE(result.mSuccessful);
    ASSERT_FALSE(result.mErrors.empty());
    EXPECT_EQ(result.mErrors.front().mType, RecordDataErrorType::DataCollectionTimedOutError);
    const auto noted = [&](const std::string& text) {
        return std::any_of(result.mNotes.begin(), result.mNotes.end(),
                           [&](const std::string& note) { return note.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(noted("undecodable digital packet")) << fmt::format("{}", fmt::join(result.mNotes, "\n"));
    // The analog channel's data past the end of the broken-off channel's was not kept: it
    // held a few waveforms (triggered) or what lies before the break and the lag before the
    // newest data, where a restart could still begin (timed), not the seconds the recording
    // waited for its limit. The data of one pass of the device's data task is judged together,
    // so a little more may come in before the break is seen.
    log.Sync();
    const double held = HeldBeforeTrim(log, 0);
    EXPECT_GE(held, 0.0);
    EXPECT_LE(held, 0.5);
    // A triggered capture lets them go as it lets go what any channel that stopped cannot cover.
    if (GetParam().triggered)
    {
        EXPECT_TRUE(noted("let go as the capture went on, since the data of logic analyzer channel"))
            << fmt::format("{}", fmt::join(result.mNotes, "\n"));
        ExpectNoteCountsExportedWaveforms(result);
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, DataRecorderBrokenOff,
                         testing::Values(BrokenOffCase{"Triggered", true}, BrokenOffCase{"Timed", false}),
                         [](const testing::TestParamInfo<BrokenOffCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Zelkor::Testing
