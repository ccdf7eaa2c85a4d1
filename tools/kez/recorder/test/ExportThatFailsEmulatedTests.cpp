// An export that fails after the settings were judged (a full disk, here a file of the export's
// name that is a link to /dev/full), end to end on the emulated instrument: the error names the
// file and the system's reason, and the files listed, the duration and the notes follow what was
// written whole. The files are read back and held against the result.
#include "kez/recorder/testing/CaptureWaits.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace Zelkor::Testing::FailedExport {
namespace {

namespace fs = std::filesystem;

std::string Described(const RecordDataResult& result)
{
    std::vector<std::string> errors;
    for (const RecordDataError& error : result.mErrors)
        errors.push_back(error.mMessage);
    std::vector<std::string> files;
    for (const fs::path& file : result.mExportedFiles)
        files.push_back(file.string());
    return fmt::format("successful {}, {} s, errors [{}], files [{}], notes [{}]", result.mSuccessful,
                       result.mRecordedDurationSec, fmt::join(errors, " | "), fmt::join(files, ", "),
                       fmt::join(result.mNotes, " | "));
}

bool HasNote(const RecordDataResult& result, const std::string& note)
{
    return std::find(result.mNotes.begin(), result.mNotes.end(), note) != result.mNotes.end();
}

AnalogChannel Analog(int32_t channel) { return AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe1x}; }

// What the output folder holds, sorted.
std::vector<fs::path> FolderHolds(const fs::path& folder)
{
    std::vector<fs::path> held;
    for (const auto& entry : fs::directory_iterator(folder))
        held.push_back(entry.path());
    std::sort(held.begin(), held.end());
    return held;
}

class ExportThatFails : public testing::Test, public EmulatedRecording
{
protected:
    ExportThatFails()
    {
        // Only a capture that cannot complete waits it out.
        mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(3000);
    }

    void SetUp() override
    {
        if (!fs::exists("/dev/full"))
            GTEST_SKIP() << "no /dev/full to stand for a full disk";
        fs::create_directories(mOut);
    }

    // `name` in the output folder fails every write as a full disk does, and the settings'
    // check, which opens it without writing, lets it pass.
    fs::path FullFile(const char* name) const
    {
        fs::create_symlink("/dev/full", mOut / name);
        return mOut / name;
    }
};

// Of two analog channels, the second's file cannot be written: the first's file is complete and
// listed, the second is not, and the duration, which a channel without its file leaves no time
// held together, is 0; the notes count what the files hold.
TEST_F(ExportThatFails, TheFilesWrittenWholeAreTheRecording)
{
    const fs::path full = FullFile("analog_1.bin");
    const RecordDataResult result =
        RunCommand(Options({Analog(0), Analog(1)},
                           TriggeredSettings(3, kFirstWaveformDeadlineSec).Samples(100, 900).Hysteresis(0.05))
                       .Ratio(8)
                       .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, (std::vector<RecordDataError>{
                                  {RecordDataErrorType::UnknownError,
                                   "Failed while writing to '" + full.string() + "': No space left on device"}}));
    EXPECT_EQ(result.mExportedFiles, std::vector<fs::path>{mOut / "analog_0.bin"});
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    // The complete file holds the waveforms asked for; the link that failed stays, as it names a
    // device, not a file the export made.
    const auto waveforms = ReadWaveformFile(mOut / "analog_0.bin");
    EXPECT_GE(waveforms.size(), 3u);
    EXPECT_EQ(FolderHolds(mOut), (std::vector<fs::path>{mOut / "analog_0.bin", full}));
    EXPECT_EQ(fs::read_symlink(full), "/dev/full");
    EXPECT_TRUE(HasNote(result, "'" + full.string() + "' was not written: the files hold nothing of analog channel 1"));
    EXPECT_TRUE(HasNote(result, fmt::format("asked for 3 whole waveforms of every analog channel; the files hold {} "
                                            "of analog 0, 0 of analog 1",
                                            waveforms.size())));
    EXPECT_TRUE(HasNote(result, "analog channel 1 holds 0 of the 3 whole waveforms asked for"));
    EXPECT_FALSE(HasNote(result, "analog channel 0 holds 0 of the 3 whole waveforms asked for"));
}

// A text export: the digital channels' file is written, the analog channels' is not, and the
// timed capture's duration is not claimed for it.
TEST_F(ExportThatFails, ATextFileThatFailsLeavesOutEveryChannelInIt)
{
    const fs::path full = FullFile("analog.csv");
    const RecordDataResult result =
        RunCommand(Options({LogicAnalyzerChannel{0, 1, std::nullopt}, Analog(0)}, TimedCaptureSettings{0.005})
                       .Ratio(104)
                       .Threshold(1.2));
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, (std::vector<RecordDataError>{
                                  {RecordDataErrorType::UnknownError,
                                   "Failed while writing to '" + full.string() + "': No space left on device"}}));
    EXPECT_EQ(result.mExportedFiles, std::vector<fs::path>{mOut / "digital.csv"});
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_EQ(FolderHolds(mOut), (std::vector<fs::path>{full, mOut / "digital.csv"}));
    // The digital file is whole: its header, the first sample and the last.
    const auto lines = ReadLines(mOut / "digital.csv");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Time [s],LA 0.1\r");
    EXPECT_TRUE(HasNote(result, "'" + full.string() + "' was not written: the files hold nothing of analog channel 0"));
    EXPECT_TRUE(HasNote(result, "asked for 0.005 s; the recorded channels hold no time together"));
}

}  // namespace
}  // namespace Zelkor::Testing::FailedExport
