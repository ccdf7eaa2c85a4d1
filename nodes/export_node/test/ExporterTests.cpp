// The export thread: which files it writes, how it reports, and what it leaves behind
// after a failure or a cancellation.

#include "export_node/testing/ExportTestSupport.h"
#include "zelkor_base/testing/NamedPipeReader.h"

#include "export_node/Exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every callback call, and a wait for the final one.
class Calls
{
public:
    // A copy of one callback's arguments. The error is stored by value because the callback
    // receives it by reference.
    struct Call
    {
        bool finished;
        std::string error;
        double progress;
    };
    ExportProgressCallback Callback()
    {
        // The lambda keeps a pointer to this object, so a Calls must outlive the exporter that
        // reports to it. The tests declare Calls before the exporter, which makes the exporter go
        // first.
        return [this](bool finished, const std::string& error, double progress) {
            std::lock_guard lock(mMutex);
            mCalls.push_back({finished, error, progress});
            mChanged.notify_all();
        };
    }
    Call WaitForFinal()
    {
        std::unique_lock lock(mMutex);
        // The predicate looks at what is already recorded, so a final call that came before the
        // wait is not missed. It tests the last entry, which relies on nothing being reported
        // after the final call. Without a final call the test hangs here.
        mChanged.wait(lock, [&] { return !mCalls.empty() && mCalls.back().finished; });
        return mCalls.back();
    }
    std::vector<Call> All()
    {
        // Returns a copy made under the lock, so the caller can walk through it without holding
        // the mutex.
        std::lock_guard lock(mMutex);
        return mCalls;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Call> mCalls;
};

// A recording of three digital channels and two oscilloscope channels.
struct Recording
{
    // Run lengths in samples, with the level changing from run to run: channel 0 is low for 10,
    // high for 5 and low for 20. The runs of each channel add up to 35 (10+5+20, 3+30+2, 35),
    // which is the default end in RunOptions.
    DigitalRecording mDigital[3] = {DigitalRecording(kSampling, {{L, {10, 5, 20}}}),
                                    DigitalRecording(kSampling, {{H, {3, 30, 2}}}),
                                    DigitalRecording(kSampling, {{L, {35}}})};
    WaveformRecording mAnalog[2] = {WaveformRecording({{.waveformId = 1, .codes = {1, 2, 3, 4}, .rate = kRate}}),
                                    WaveformRecording({{.waveformId = 1, .codes = {5, 6, 7, 8}, .rate = kRate}})};

    // Names and files are numbered alike: channel 1 is "LA 0.1" in digital_1.bin. The count may be
    // at most 3, the size of the array. The infos are made from this object's recordings, so the
    // tests keep it alive for the whole export.
    std::vector<DigitalChannelInfo> DigitalInfos(const std::filesystem::path& folder, size_t count = 3) const
    {
        std::vector<DigitalChannelInfo> infos;
        for (size_t i = 0; i < count; ++i)
            infos.push_back(mDigital[i].Info("LA 0." + std::to_string(i), folder / fmt::format("digital_{}.bin", i)));
        return infos;
    }
    std::vector<WaveformChannelInfo> WaveformInfos(const std::filesystem::path& folder, size_t count = 2) const
    {
        std::vector<WaveformChannelInfo> infos;
        for (size_t i = 0; i < count; ++i)
            infos.push_back(mAnalog[i].Info("analog " + std::to_string(i), folder / fmt::format("analog_{}.bin", i)));
        return infos;
    }
};

// What a test may vary in Start; the defaults give an undisturbed binary export over the full
// recording.
struct RunOptions
{
    ExportFormat format = ExportFormat::Binary;
    int32_t downsample = 1;
    // Replaced by tests that need a sink which fails or blocks for one chosen file.
    ExportSinkFactory openFile = OpenExportFile;
    // The interval's end, in samples of kRate from its start.
    double end = 35;
};

// Builds the options and creates the exporter, which begins reporting to the given Calls without
// any further step. Binary exports take their paths from the channel infos, CSV exports the two
// table paths set here, so both sets are supplied whatever the format.
std::unique_ptr<Exporter> Start(const std::filesystem::path& folder, std::vector<DigitalChannelInfo> digital,
                                std::vector<WaveformChannelInfo> waveforms, Calls& calls, RunOptions run = {})
{
    ExportOptions options;
    options.mFormat = run.format;
    options.mInterval = {At(0), At(run.end)};
    options.mZeroTime = kT0;
    options.mDownsample = run.downsample;
    options.mOutput = {folder / "analog.csv", folder / "digital.csv", {}};
    // The middle group of channels stays empty; these tests cover digital and waveform channels.
    return std::make_unique<Exporter>(options, ExportChannels{std::move(digital), {}, std::move(waveforms)},
                                      calls.Callback(), run.openFile);
}

// An export without channels still makes its final call, with full progress, and creates no file.
TEST(Exporter, NothingToExport)
{
    TemporaryFolder folder;
    Calls calls;
    auto exporter = Start(folder.Path(), {}, {}, calls);
    const auto final = calls.WaitForFinal();
    EXPECT_EQ(final.error, "");
    EXPECT_EQ(final.progress, 1.0);
    EXPECT_TRUE(WholeFiles(exporter->GetExportedFiles()).empty());
    EXPECT_EQ(exporter->GetError(), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

TEST(Exporter, AFormatWithoutARowIsRefused)
{
    TemporaryFolder folder;
    Calls calls;
    EXPECT_THROW(
        {
            try
            {
                // A value outside the formats used elsewhere here. The inner catch checks the
                // message and throws again, so that EXPECT_THROW can still check the type.
                Start(folder.Path(), {}, {}, calls, {.format = static_cast<ExportFormat>(7)});
            }
            catch (const std::invalid_argument& e)
            {
                EXPECT_STREQ(e.what(), "unknown export type");
                throw;
            }
        },
        std::invalid_argument);
    // The refusal comes from the constructor itself, so no callback was made, not even a final
    // one.
    EXPECT_TRUE(calls.All().empty());
}

TEST(Exporter, DownsampleBelowTwoIsOneAndProgressUnits)
{
    TemporaryFolder folder;
    Recording recording;
    // Zero, one and a negative value all come out as 1.
    for (int32_t downsample : {0, 1, -4})
    {
        Calls calls;
        auto exporter = Start(folder.Path(), {}, {}, calls, {.downsample = downsample});
        EXPECT_EQ(exporter->GetDownsample(), 1);
    }
    Calls csv;
    // The exporter is a temporary that goes at the end of the statement, before the Calls it
    // reports to. The units follow the files: a CSV export has 2, one per table, while the binary
    // one below has 3 digital + 2 analog = 5.
    EXPECT_EQ(Start(folder.Path(), recording.DigitalInfos(folder.Path()), recording.WaveformInfos(folder.Path()), csv,
                    {.format = ExportFormat::Csv})
                  ->GetProgressUnits(),
              2u);
    Calls binary;
    EXPECT_EQ(
        Start(folder.Path(), recording.DigitalInfos(folder.Path()), recording.WaveformInfos(folder.Path()), binary)
            ->GetProgressUnits(),
        5u);
}

TEST(Exporter, BinaryFilesInOrderInAFolderItCreates)
{
    TemporaryFolder folder;
    Recording recording;
    // Neither level exists yet, so the exporter has to create both.
    const auto out = folder / "a" / "b";
    Calls calls;
    auto exporter = Start(out, recording.DigitalInfos(out), recording.WaveformInfos(out), calls);
    const auto final = calls.WaitForFinal();
    EXPECT_EQ(final.error, "");
    // The order is part of the check: digital channels first, then waveforms, each kind in the
    // order it was passed in.
    EXPECT_THAT(WholeFiles(exporter->GetExportedFiles()),
                ElementsAre(out / "digital_0.bin", out / "digital_1.bin", out / "digital_2.bin", out / "analog_0.bin",
                            out / "analog_1.bin"));
    for (const auto& path : WholeFiles(exporter->GetExportedFiles()))
        EXPECT_THAT(ReadFile(path), StartsWith("<ZELKOR>")) << path;
    // Progress rises through the five files and never passes 1.
    double last = 0;
    for (const auto& call : calls.All())
    {
        // Equal neighbours are allowed, so a repeated value passes but a step back fails.
        EXPECT_GE(call.progress, last);
        EXPECT_LE(call.progress, 1.0);
        last = call.progress;
    }
}

TEST(Exporter, CsvFilesOnePerKind)
{
    TemporaryFolder folder;
    Recording recording;
    Calls calls;
    auto exporter = Start(folder.Path(), recording.DigitalInfos(folder.Path()), recording.WaveformInfos(folder.Path()),
                          calls, {.format = ExportFormat::Csv});
    EXPECT_EQ(calls.WaitForFinal().error, "");
    // The digital table comes before the analog one, matching the order of the binary files.
    EXPECT_THAT(WholeFiles(exporter->GetExportedFiles()), ElementsAre(folder / "digital.csv", folder / "analog.csv"));
    EXPECT_THAT(ReadFile(folder / "digital.csv"), StartsWith("Time [s],LA 0.0,LA 0.1,LA 0.2\r\n"));
    EXPECT_THAT(ReadFile(folder / "analog.csv"), StartsWith("Trigger [s],Time [s],analog 0,analog 1\r\n"));
    // The infos name this path, but a CSV export must leave the binary paths alone.
    EXPECT_FALSE(std::filesystem::exists(folder / "digital_0.bin"));
}

TEST(Exporter, UnwritablePlacesEndInTheirErrors)
{
    TemporaryFolder folder;
    Recording recording;
    {
        // The output file's path is a folder.
        std::filesystem::create_directories(folder / "digital_0.bin");
        Calls calls;
        // The first channel is the one that cannot be opened, so the export must end with an empty
        // list of whole files.
        auto exporter = Start(folder.Path(), recording.DigitalInfos(folder.Path()), {}, calls);
        const auto final = calls.WaitForFinal();
        // The file and the system's reason.
        const std::string error =
            "Failed while trying to open file '" + (folder / "digital_0.bin").string() + "': Is a directory";
        EXPECT_EQ(final.error, error);
        EXPECT_EQ(exporter->GetError(), error);
        EXPECT_TRUE(std::filesystem::is_directory(folder / "digital_0.bin")) << "what was in the way stays";
        EXPECT_TRUE(WholeFiles(exporter->GetExportedFiles()).empty());
        EXPECT_FALSE(std::filesystem::exists(folder / "digital_1.bin")) << "nothing after the failure";
    }
    if (std::filesystem::exists("/dev/full"))
    {
        // A file whose writes fail as on a full disk: the system's reason, and the link that
        // stood for the file stays, as it names a device, not a file the export made.
        TemporaryFolder full;
        // The link stands in the second channel's place. Opening it succeeds and the writes fail,
        // so the message speaks of exporting instead of opening, and digital_0.bin before it must
        // remain listed.
        std::filesystem::create_symlink("/dev/full", full / "digital_1.bin");
        Calls calls;
        auto exporter = Start(full.Path(), recording.DigitalInfos(full.Path()), {}, calls);
        EXPECT_EQ(calls.WaitForFinal().error, "Failed while exporting digital data to '" +
                                                  (full / "digital_1.bin").string() + "': No space left on device");
        EXPECT_THAT(WholeFiles(exporter->GetExportedFiles()), ElementsAre(full / "digital_0.bin"));
        // Reads the link itself, which proves it was neither removed nor replaced by a regular
        // file.
        EXPECT_EQ(std::filesystem::read_symlink(full / "digital_1.bin"), "/dev/full");
        EXPECT_FALSE(std::filesystem::exists(full / "digital_2.bin"));
    }
    {
        // The output folder's parent is a file.
        std::ofstream(folder / "plain").put('x');
        // A directory cannot be made below a regular file, so the export fails before it opens any
        // output.
        const auto out = folder / "plain" / "sub";
        Calls calls;
        auto exporter = Start(out, recording.DigitalInfos(out), {}, calls);
        EXPECT_THAT(calls.WaitForFinal().error, StartsWith("Failed to create directory " + out.string() + ": "));
        EXPECT_TRUE(WholeFiles(exporter->GetExportedFiles()).empty());
    }
}

// A full disk in the middle of a file: that file is removed, those before it stay complete
// and listed, nothing after it is written, and the error reaches the callback.
TEST(Exporter, FullDiskRemovesTheHalfWrittenFile)
{
    // One failing file per row, with the start of its error message and the files that must
    // survive, listed in the order they are written. Failures in the first file of a format and in
    // later ones are both covered.
    struct Case
    {
        const char* failing;
        ExportFormat format;
        const char* error;
        std::vector<std::string> kept;
    } cases[] = {
        {"digital_1.bin", ExportFormat::Binary, "Failed while exporting digital data to", {"digital_0.bin"}},
        {"analog_0.bin",
         ExportFormat::Binary,
         "Failed while writing to",
         {"digital_0.bin", "digital_1.bin", "digital_2.bin"}},
        {"digital.csv", ExportFormat::Csv, "Failed while exporting digital data to", {}},
        {"analog.csv", ExportFormat::Csv, "Failed while writing to", {"digital.csv"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.failing);
        TemporaryFolder folder;
        Recording recording;
        Calls calls;
        const std::string failing = c.failing;
        // The named file gets a limit of 20 bytes and all others the largest 64-bit value, so just
        // one of them runs out of room. The real file is still created, which is what lets the
        // test see whether it is removed.
        RunOptions run{.format = c.format, .openFile = [failing](const std::filesystem::path& path) {
                           return std::unique_ptr<ExportSink>(std::make_unique<FullDiskSink>(
                               path, path.filename() == failing ? 20 : std::numeric_limits<uint64_t>::max()));
                       }};
        auto exporter = Start(folder.Path(), recording.DigitalInfos(folder.Path()),
                              recording.WaveformInfos(folder.Path()), calls, run);
        // The file and the system's reason follow the kind's words.
        EXPECT_EQ(calls.WaitForFinal().error,
                  fmt::format("{} '{}': No space left on device", c.error, (folder / c.failing).string()));
        std::vector<std::filesystem::path> kept;
        for (const auto& name : c.kept)
            kept.push_back(folder / name);
        // Compared before any sorting, so the order in which the files were written is checked as
        // well.
        EXPECT_EQ(WholeFiles(exporter->GetExportedFiles()), kept);
        // The record holds every planned file, and only the kept ones whole.
        const std::vector<ExportedFile> record = exporter->GetExportedFiles();
        // Five binary files (3 digital + 2 analog) or two tables, whichever of them failed: files
        // that were never reached are in the record too.
        EXPECT_EQ(record.size(), c.format == ExportFormat::Binary ? 5u : 2u);
        for (const ExportedFile& file : record)
            EXPECT_EQ(file.mWhole, std::find(kept.begin(), kept.end(), file.mPath) != kept.end()) << file.mPath;
        std::vector<std::filesystem::path> onDisk;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            onDisk.push_back(entry.path());
        // A directory iterator gives no fixed order, so both lists are sorted before they are
        // compared. A leftover of the failed file would show up here as an extra entry.
        std::sort(onDisk.begin(), onDisk.end());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(onDisk, kept);
    }
}

// Through a link, the half-written file is the one the link names: that file goes, and the link,
// which is the user's, stays.
TEST(Exporter, AHalfWrittenFileBehindALinkIsRemovedAndTheLinkStays)
{
    TemporaryFolder folder;
    Recording recording;
    std::filesystem::create_directory(folder / "elsewhere");
    std::ofstream(folder / "elsewhere" / "kept.bin") << "old";
    // The link is named like the second channel's output, so opening that output for writing
    // reaches kept.bin in the other folder.
    std::filesystem::create_symlink(folder / "elsewhere" / "kept.bin", folder / "digital_1.bin");
    Calls calls;
    RunOptions run{.openFile = [](const std::filesystem::path& path) {
        return std::unique_ptr<ExportSink>(std::make_unique<FullDiskSink>(
            path, path.filename() == "digital_1.bin" ? 20 : std::numeric_limits<uint64_t>::max()));
    }};
    auto exporter = Start(folder.Path(), recording.DigitalInfos(folder.Path()), {}, calls, run);
    EXPECT_THAT(calls.WaitForFinal().error, HasSubstr("No space left on device"));
    // This looks at the link itself and holds even though its target is gone. The next check looks
    // at the target, so together they tell removing the file from removing the link.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "digital_1.bin"));
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere" / "kept.bin"));
}

// Ignores SIGPIPE while it lives, as the program does: a write to a pipe whose reader has left
// then fails with EPIPE instead of ending the process.
class PipeSignalIgnored
{
public:
    // The signal's handling belongs to the whole process, so this also covers the export thread.
    // The old setting is saved in mPrevious for the destructor to put back.
    PipeSignalIgnored()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &mPrevious);
    }
    ~PipeSignalIgnored() { ::sigaction(SIGPIPE, &mPrevious, nullptr); }
    // A copy would restore the saved setting a second time, possibly while another object still
    // needs the signal ignored.
    PipeSignalIgnored(const PipeSignalIgnored&) = delete;
    PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

private:
    struct sigaction mPrevious = {};
};

// A named pipe whose reader leaves before the end: the export fails with the file and the
// system's reason, and the pipe, which is the user's, stays; files written before it stay too.
TEST(Exporter, ANamedPipeWhoseReaderLeavesEarlyStays)
{
    // Declared first so that it is destroyed last: the exporter is gone before SIGPIPE gets its
    // old handling back.
    const PipeSignalIgnored ignored;
    TemporaryFolder folder;
    Recording recording;
    const std::filesystem::path pipe = folder / "analog.csv";
    // The pipe has to exist before the reader and the export open it. It takes the place of the
    // analog table, which is written after digital.csv, so one finished file precedes the failure.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // `head -c 1000 analog.csv &`
    NamedPipeReader reader(pipe, 1000);
    // A waveform table long enough to fill the pipe many times over.
    std::vector<WaveformChannelInfo> waveforms;
    std::vector<int16_t> codes(2'000'000);
    // The remainder keeps the codes between 0 and 999, well inside int16_t.
    for (size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<int16_t>(i % 1000);
    const WaveformRecording analog({{.waveformId = 1, .codes = codes, .rate = kRate}});
    waveforms.push_back(analog.Info("analog 0", folder / "analog_0.bin"));
    Calls calls;
    // The interval is stretched to all 2,000,000 samples. With the default end of 35 the table
    // would be a few short rows, which fit into the pipe, and the writer might never notice that
    // the reader had left.
    auto exporter = Start(folder.Path(), recording.DigitalInfos(folder.Path(), 1), std::move(waveforms), calls,
                          {.format = ExportFormat::Csv, .end = static_cast<double>(codes.size())});
    const auto final = calls.WaitForFinal();
    const std::string head = reader.Finish();
    EXPECT_EQ(final.error, "Failed while writing to '" + pipe.string() + "': Broken pipe");
    // The reader did receive data, so the pipe broke in the middle of the export and not at its
    // start.
    EXPECT_FALSE(head.empty());
    // The status is taken without following links, so the entry must still be the pipe itself, not
    // a regular file put in its place.
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(pipe)));
    EXPECT_THAT(WholeFiles(exporter->GetExportedFiles()), ElementsAre(folder / "digital.csv"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "digital.csv"));
}

// Holds the export thread inside its first write until the test lets it go.
struct Gate
{
    // Guards both flags. One condition variable serves both directions: the writer announces that
    // it has entered, and the test announces that the gate is open.
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mOpen = false;

    void Enter()
    {
        std::unique_lock lock(mMutex);
        mEntered = true;
        mChanged.notify_all();
        // The wait releases the mutex, without which WaitUntilEntered and Open could not get in.
        // Nothing resets mOpen, so later calls pass straight through.
        mChanged.wait(lock, [&] { return mOpen; });
    }
    void WaitUntilEntered()
    {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mEntered; });
    }
    void Open()
    {
        std::lock_guard lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
};

// A real file sink whose appends pass through the gate first. Patches and closing go directly to
// the file, so a thread is held in Append and nowhere else.
class GatedSink : public ExportSink
{
public:
    GatedSink(const std::filesystem::path& path, Gate& gate) : mFile(path), mGate(gate) {}
    void Append(const char* data, size_t size) override
    {
        // Entered before the data is passed on, so while the gate is shut the file is already open
        // but has received nothing from this call.
        mGate.Enter();
        mFile.Append(data, size);
    }
    void WriteAt(uint64_t offset, const char* data, size_t size) override { mFile.WriteAt(offset, data, size); }
    void Close() override { mFile.Close(); }

private:
    FileExportSink mFile;
    // Not owned: the gate must outlive the sink, and with it the exporter. The test declares the
    // gate first for that reason.
    Gate& mGate;
};

// A digital channel long enough to fill several stream buffers.
DigitalRecording LongChannel()
{
    std::vector<int64_t> runs(400000);
    // Run lengths cycle through 1 to 7 samples; adding 1 keeps a run from being empty.
    for (size_t i = 0; i < runs.size(); ++i)
        runs[i] = 1 + static_cast<int64_t>(i % 7);
    return DigitalRecording(kSampling, {{L, runs}});
}

// The export is stopped at a known point: digital_0.bin is written, digital_1.bin is open and held
// at the gate, and digital_2.bin has not been started. After the cancellation none of them may
// remain.
TEST(Exporter, CancelDeletesTheFilesOpenedSoFar)
{
    TemporaryFolder folder;
    const DigitalRecording channel = LongChannel();
    Recording recording;
    std::vector<DigitalChannelInfo> digital;
    digital.push_back(recording.mDigital[0].Info("LA 0.0", folder / "digital_0.bin"));
    digital.push_back(channel.Info("LA 0.1", folder / "digital_1.bin"));
    digital.push_back(recording.mDigital[2].Info("LA 0.2", folder / "digital_2.bin"));
    Gate gate;
    Calls calls;
    // The return type is spelled out because the two branches make different unique_ptr types,
    // which a lambda could not deduce as one.
    RunOptions run{.openFile = [&gate](const std::filesystem::path& path) -> std::unique_ptr<ExportSink> {
        if (path.filename() == "digital_1.bin")
            return std::make_unique<GatedSink>(path, gate);
        return std::make_unique<FileExportSink>(path);
    }};
    auto exporter = Start(folder.Path(), std::move(digital), {}, calls, run);
    // From here until the gate opens the export cannot finish, so the checks on its running state
    // do not depend on timing.
    gate.WaitUntilEntered();
    EXPECT_TRUE(exporter->IsRunning());
    EXPECT_THROW(
        {
            try
            {
                // The file list is refused during the run. As with the unknown format, the message
                // is checked and the exception passed on to EXPECT_THROW.
                exporter->GetExportedFiles();
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "export paths not available while export is still running");
                throw;
            }
        },
        std::runtime_error);
    // Runs beside Cancel, so the gate gets opened even if Cancel does not return until the export
    // thread has moved on.
    std::thread opener([&] {
        // Let the writer go only once the owner has asked for the cancellation.
        while (!exporter->IsCancelled())
            std::this_thread::yield();
        gate.Open();
    });
    exporter->Cancel();
    // The opener uses both the exporter and the gate, so it must have ended before the exporter is
    // reset below.
    opener.join();
    const auto final = calls.WaitForFinal();
    // A cancellation is not reported as an error: the final call has an empty text and full
    // progress. Unlike a failure, it also takes away files that were already complete, here
    // digital_0.bin.
    EXPECT_EQ(final.error, "");
    EXPECT_EQ(final.progress, 1.0);
    EXPECT_TRUE(WholeFiles(exporter->GetExportedFiles()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
    // Destroying the exporter must not add a call after the final one.
    exporter.reset();
    EXPECT_EQ(calls.All().back().finished, true);
}

TEST(Exporter, AnalogChannelWithoutWaveformIsNoted)
{
    TemporaryFolder folder;
    Recording recording;
    // A recording without waveforms, used for both formats; the channel beside it has data, so
    // exactly one note is expected.
    WaveformRecording empty({});
    for (ExportFormat format : {ExportFormat::Binary, ExportFormat::Csv})
    {
        std::vector<WaveformChannelInfo> waveforms = recording.WaveformInfos(folder.Path(), 1);
        waveforms.push_back(empty.Info("analog 3", folder / "analog_3.bin"));
        Calls calls;
        auto exporter = Start(folder.Path(), {}, std::move(waveforms), calls, {.format = format});
        EXPECT_EQ(calls.WaitForFinal().error, "");
        ASSERT_EQ(NotesOf(exporter->GetExportedFiles()).size(), 1u);
        EXPECT_THAT(NotesOf(exporter->GetExportedFiles())[0], HasSubstr("analog 3 has no waveform to export"));
        // The binary file is a header of version 1 and type 1, as ParseWaveformBinary expects for
        // volts, followed by a waveform count of zero. In the table the channel keeps its column:
        // the row ends in a comma with nothing after it.
        if (format == ExportFormat::Binary)
            EXPECT_EQ(ReadFile(folder / "analog_3.bin"), Bytes().Header(1, 1).Put<int64_t>(0).Text());
        else
            EXPECT_THAT(ReadFile(folder / "analog.csv"), HasSubstr(",0.000000000000,-0.499000,\r\n"));
    }
}

// The channel's trigger list is the writers' test: one that names none of its waveforms has
// nothing to export, and says so.
TEST(Exporter, AnalogChannelWhoseTriggersNameNoWaveformIsNoted)
{
    TemporaryFolder folder;
    Recording recording;
    std::vector<WaveformChannelInfo> waveforms = recording.WaveformInfos(folder.Path(), 1);
    // The recording still holds its waveform; just the list of triggers is emptied. The outcome
    // must match that of a channel with no waveform at all.
    waveforms.front().mTriggers = std::vector<GraphTime>{};
    // Copied now because the infos are moved into Start below.
    const std::filesystem::path file = waveforms.front().mOutputPath;
    Calls calls;
    auto exporter = Start(folder.Path(), {}, std::move(waveforms), calls, {.format = ExportFormat::Binary});
    EXPECT_EQ(calls.WaitForFinal().error, "");
    ASSERT_EQ(NotesOf(exporter->GetExportedFiles()).size(), 1u);
    EXPECT_THAT(NotesOf(exporter->GetExportedFiles())[0], HasSubstr("has no waveform to export"));
    EXPECT_EQ(ReadFile(file), Bytes().Header(1, 1).Put<int64_t>(0).Text());
}

// A digital channel that never received data (its collection has no sampling
// configuration either) exports as "X" and an empty binary file, with a note.
TEST(Exporter, DigitalChannelWithoutDataIsNoted)
{
    TemporaryFolder folder;
    Recording recording;
    // Nothing is ever added to this collection, so its reader has no data to give in either
    // format.
    DigitalDataCollection2 silent;
    for (ExportFormat format : {ExportFormat::Binary, ExportFormat::Csv})
    {
        std::vector<DigitalChannelInfo> digital = recording.DigitalInfos(folder.Path(), 1);
        digital.push_back({"LA 4.3", folder / "digital_19.bin", kSampling, silent.GetReader()});
        Calls calls;
        auto exporter = Start(folder.Path(), std::move(digital), {}, calls, {.format = format});
        EXPECT_EQ(calls.WaitForFinal().error, "");
        // The note names the file and says how the gap looks there, so its second half depends on
        // the format.
        EXPECT_EQ(NotesOf(exporter->GetExportedFiles()),
                  std::vector<std::string>{format == ExportFormat::Binary
                                               ? "LA 4.3 has no data to export; digital_19.bin holds only its header"
                                               : "LA 4.3 has no data to export; its column in digital.csv reads X "
                                                 "throughout"});
        // The binary file has type 0 and a chunk count of zero. In the table the rows come from LA
        // 0.0: it changes after 10 and 15 samples, at 10/1024 = 0.009765625 s and 15/1024 =
        // 0.014648438 s, and the closing row at 35/1024 s repeats its last level.
        if (format == ExportFormat::Binary)
            EXPECT_EQ(ReadFile(folder / "digital_19.bin"), Bytes().Header(1, 0).Put<int64_t>(0).Text());
        else
            EXPECT_EQ(ReadFile(folder / "digital.csv"), "Time [s],LA 0.0,LA 4.3\r\n0.000000000,0,X\r\n"
                                                        "0.009765625,1,X\r\n0.014648438,0,X\r\n0.034179688,0,X\r\n");
    }
}

// One line per file of the record: its name, whether it is whole, its channels with their notes.
std::vector<std::string> Described(const std::vector<ExportedFile>& record)
{
    std::vector<std::string> lines;
    for (const ExportedFile& file : record)
    {
        std::vector<std::string> channels;
        // The note is optional and is dereferenced only where present, then shown in brackets. The
        // index counts within a kind, so the first waveform is "Waveform 0" even when digital
        // channels precede it.
        for (const ExportedChannel& channel : file.mChannels)
            channels.push_back(channel.mWithoutData
                                   ? fmt::format("{} {} ({})", channel.mKind, channel.mIndex, *channel.mWithoutData)
                                   : fmt::format("{} {}", channel.mKind, channel.mIndex));
        lines.push_back(fmt::format("{} {}: {}", file.mPath.filename().string(), file.mWhole ? "whole" : "not written",
                                    fmt::join(channels, ", ")));
    }
    return lines;
}

// Per file, what the export wrote: the channels it holds, the note of each one without data, and
// whether it is whole; the paths written whole are ExportPathsAccessor's.
TEST(Exporter, TheRecordSaysPerFileWhatItHolds)
{
    Recording recording;
    DigitalDataCollection2 silent;
    WaveformRecording empty({});
    // The same four channels are exported in both formats: four files with one channel each, or
    // two tables with two channels each. The notes move with the channels.
    struct Case
    {
        ExportFormat format;
        std::vector<std::string> record;
    } cases[] = {
        {ExportFormat::Binary,
         {"digital_0.bin whole: Digital 0",
          "digital_19.bin whole: Digital 1 (LA 4.3 has no data to export; digital_19.bin holds only its header)",
          "analog_0.bin whole: Waveform 0",
          "analog_3.bin whole: Waveform 1 (analog 3 has no waveform to export; analog_3.bin holds only its header)"}},
        {ExportFormat::Csv,
         {"digital.csv whole: Digital 0, Digital 1 (LA 4.3 has no data to export; its column in digital.csv reads X "
          "throughout)",
          "analog.csv whole: Waveform 0, Waveform 1 (analog 3 has no waveform to export; its column in analog.csv is "
          "empty)"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("{}", c.format));
        TemporaryFolder folder;
        std::vector<DigitalChannelInfo> digital = recording.DigitalInfos(folder.Path(), 1);
        digital.push_back({"LA 4.3", folder / "digital_19.bin", kSampling, silent.GetReader()});
        std::vector<WaveformChannelInfo> waveforms = recording.WaveformInfos(folder.Path(), 1);
        waveforms.push_back(empty.Info("analog 3", folder / "analog_3.bin"));
        Calls calls;
        auto exporter = Start(folder.Path(), std::move(digital), std::move(waveforms), calls, {.format = c.format});
        EXPECT_EQ(calls.WaitForFinal().error, "");
        const std::vector<ExportedFile> record = exporter->GetExportedFiles();
        EXPECT_EQ(Described(record), c.record);
        // No file fails in this test, so the paths of the whole record, in its order, must equal
        // the list of whole files.
        std::vector<std::filesystem::path> whole;
        for (const ExportedFile& file : record)
            whole.push_back(file.mPath);
        EXPECT_EQ(WholeFiles(exporter->GetExportedFiles()), whole);
    }
}

// A file not written shows nothing of its channels: the record keeps the note of its channel
// without data, and the notes the files written give leave it out.
TEST(Exporter, ANoteTellsOnlyOfAFileWritten)
{
    TemporaryFolder folder;
    Recording recording;
    DigitalDataCollection2 silent;
    WaveformRecording empty({});
    std::vector<DigitalChannelInfo> digital = recording.DigitalInfos(folder.Path(), 1);
    digital.push_back({"LA 4.3", folder / "digital_19.bin", kSampling, silent.GetReader()});
    std::vector<WaveformChannelInfo> waveforms;
    waveforms.push_back(empty.Info("analog 3", folder / "analog_3.bin"));
    Calls calls;
    // The limit of 20 bytes stops even a file without waveforms: magic (8), version (4), type (4)
    // and count (8) already make 24.
    RunOptions run{.openFile = [](const std::filesystem::path& path) {
        return std::unique_ptr<ExportSink>(std::make_unique<FullDiskSink>(
            path, path.filename() == "analog_3.bin" ? 20 : std::numeric_limits<uint64_t>::max()));
    }};
    auto exporter = Start(folder.Path(), std::move(digital), std::move(waveforms), calls, run);
    EXPECT_THAT(calls.WaitForFinal().error, HasSubstr("No space left on device"));
    const std::vector<ExportedFile> record = exporter->GetExportedFiles();
    EXPECT_EQ(Described(record),
              (std::vector<std::string>{
                  "digital_0.bin whole: Digital 0",
                  "digital_19.bin whole: Digital 1 (LA 4.3 has no data to export; digital_19.bin holds only its "
                  "header)",
                  "analog_3.bin not written: Waveform 0 (analog 3 has no waveform to export; analog_3.bin holds "
                  "only its header)"}));
    // The record lists two channels without data, but just the one whose file was written yields a
    // note.
    EXPECT_EQ(NotesOf(record),
              std::vector<std::string>{"LA 4.3 has no data to export; digital_19.bin holds only its header"});
    EXPECT_THAT(WholeFiles(record), ElementsAre(folder / "digital_0.bin", folder / "digital_19.bin"));
}

}  // namespace
}  // namespace Zelkor::Testing
