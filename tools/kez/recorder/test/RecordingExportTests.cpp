// The export of a session's recording when a file cannot be written: what the exporter says
// it wrote, file by file, decides the files listed, the account and every note about the files.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/NamedPipeReader.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing::ExportRecord {
namespace {

namespace fs = std::filesystem;
using Graph::GraphTime;

const GraphTime T0(1'700'000'000'000, 0.0);

// Analog channel 1 delivers nothing, and its file stands on a full disk: the exporter's note
// about its empty file goes with the file, the note of the file not written takes its place, and
// the notes of what the analog channels hold are those of the account the export left, once each.
// The folder's name holds a line break, which the note names on one line.
TEST(RecordingExport, AFileNotWrittenTakesItsChannelsNotesWithIt)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full to stand for a full disk";
    const TemporaryFolder folder{"rec-export-record"};
    const fs::path out = folder / "out\nrun";
    fs::create_directories(out);
    fs::create_symlink("/dev/full", out / "analog_1.bin");
    RecordDataOptions options = RecordingOptions({LogicAnalyzerChannel{0, 0, std::nullopt},
                                                  AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                                                  AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x}},
                                                 TriggeredSettings(3, 1.0))
                                    .Ratio(1)
                                    .Export(ExportType::Binary)
                                    .Output(out);
    StartedSession session(options);
    session.Cable(0, 0, T0, {5000}, true);
    for (uint64_t k = 0; k < 3; ++k)
        session.Waveform(0, k, T0 + 0.001 * static_cast<double>(k));
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Incomplete);
    const std::vector<fs::path> files = session->Export();

    EXPECT_EQ(files, (std::vector<fs::path>{out / "digital_0.bin", out / "analog_0.bin"}));
    ASSERT_TRUE(session->GetExportError().has_value());
    EXPECT_EQ(session->GetRecordedSpan().mSeconds, 0.0);
    const std::vector<std::string> notes = session->GetNotes();
    const auto count = [&](const std::string& note) { return std::count(notes.begin(), notes.end(), note); };
    SCOPED_TRACE(fmt::format("{}", fmt::join(notes, "\n")));
    EXPECT_EQ(count(fmt::format("'{}' was not written: the files hold nothing of analog channel 1",
                                (folder / "out\\u000arun" / "analog_1.bin").string())),
              1);
    EXPECT_EQ(count("analog channel 1 holds 0 of the 3 whole waveforms asked for"), 1);
    EXPECT_EQ(count("analog channel 0 holds 3 of the 3 whole waveforms asked for"), 0);
    EXPECT_EQ(count("analog 1 has no waveform to export; analog_1.bin holds only its header"), 0);
    // The files written hold what the account says: the three triggers on analog channel 0.
    EXPECT_EQ(session->Account().mChannels.at(1).mTriggers.size(), 3u);
    EXPECT_TRUE(session->Account().mChannels.at(2).mTriggers.empty());
}

// A CSV export into a named pipe without a reader waits at the open of that file, after the whole
// recording: the log says which pipe it waits on before it does, and the reader that comes gets the
// whole file.
TEST(RecordingExport, AnExportIntoANamedPipeSaysItWaitsForAReader)
{
    const TemporaryFolder folder{"rec-export-pipe"};
    const fs::path out = folder / "out";
    fs::create_directories(out);
    const fs::path pipe = out / "analog.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    RecordDataOptions options = RecordingOptions({LogicAnalyzerChannel{0, 0, std::nullopt},
                                                  AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}},
                                                 TriggeredSettings(1, 1.0))
                                    .Ratio(1)
                                    .Export(ExportType::Csv)
                                    .Output(out);
    StartedSession session(options);
    session.Cable(0, 0, T0, {5000}, true);
    session.Waveform(0, 0, T0);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);

    LogCapture log;
    std::vector<fs::path> files;
    std::thread exporting([&] { files = session->Export(); });
    EXPECT_TRUE(log.WaitFor(fmt::format("Waiting for a reader of the named pipe '{}'...", pipe.string())));
    // The reader comes all the same, so that the export ends either way.
    NamedPipeReader reader(pipe);
    exporting.join();
    const std::string text = reader.Finish();
    EXPECT_EQ(files, (std::vector<fs::path>{out / "digital.csv", pipe}));
    EXPECT_EQ(text.substr(0, 12), "Trigger [s],") << text;
    EXPECT_FALSE(session->GetExportError().has_value());
}

}  // namespace
}  // namespace Zelkor::Testing::ExportRecord
