// The recorder end to end on the emulated instrument: the command context brings the device
// up on the emulated bus, and the recordings run through the real instruments, stream path
// and exporter.
#include "kez/cli/CliCommandContext.h"
#include "kez/recorder/DataRecorder.h"
#include "kez/recorder/RecordDataCommand.h"
#include "kez/recorder/WaveformCollector.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/RecorderSummary.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "kez_device/KezDevice.h"
#include "kez_device/instruments/KezOscilloscopeInstrument.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

namespace fs = std::filesystem;

// The seconds the analog CSV's time column holds without a gap (rows more than 1.5 sample
// periods apart start a new stretch; each row stands for one sample period), and the number
// of stretches.
std::pair<double, size_t> HeldSeconds(const fs::path& csv, double sampleRate)
{
    const auto lines = ReadLines(csv);
    double held = 0.0;
    size_t stretches = 0;
    std::optional<double> first, previous;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        const size_t comma = lines[i].find(',');
        const double t = std::stod(lines[i].substr(comma + 1));
        if (!previous || t - *previous > 1.5 / sampleRate)
        {
            if (previous)
                held += *previous - *first + 1.0 / sampleRate;
            first = t;
            ++stretches;
        }
        previous = t;
    }
    if (previous)
        held += *previous - *first + 1.0 / sampleRate;
    return {held, stretches};
}

// The sample count of every waveform in a binary waveform file written in volts.
std::vector<int64_t> WaveformSampleCounts(const fs::path& path)
{
    std::vector<int64_t> counts;
    for (const ExportedWaveform& waveform : ReadWaveformFile(path))
        counts.push_back(static_cast<int64_t>(waveform.mSamples.size()));
    return counts;
}

bool HasNote(const RecordDataResult& result, const std::string& text)
{
    return std::any_of(result.mNotes.begin(), result.mNotes.end(),
                       [&](const std::string& note) { return note.find(text) != std::string::npos; });
}

// What tells the suites below apart: the instruments their fixture plugs (a fault scenario
// of the emulated instrument, or none), and how long past the capture a recording that
// cannot complete waits.
struct Scenario
{
    std::string_view mSuite;
    const char* mDevices;
    // Unset: generous, as the emulated stream runs slower under the sanitizers.
    std::optional<std::chrono::milliseconds> mCompletionMargin;
};

using namespace std::chrono_literals;

const Scenario kScenarios[] = {
    {"DataRecorderEmulatedTest", "kez:program-in-flash", std::nullopt},
    // The collector on the emulated instrument's own stream: channel 1 on an automatic trigger.
    {"WaveformCollectorEmulated", "kez:program-in-flash", std::nullopt},
    // No instrument at all: what the settings themselves get wrong is the answer, at once.
    {"NoInstrumentTest", "none", std::nullopt},
    // Every fifth chunk packet lost: some waveforms lose a chunk, and none of those is kept.
    {"LostChunksTest", "kez:program-in-flash,drop-waveform-chunks=5", std::nullopt},
    // Every waveform cut short: a triggered capture has nothing whole to keep, and keeps
    // nothing in memory while it waits.
    {"CutTriggeredWaveformsTest", "kez:program-in-flash,cut-waveforms", 1000ms},
    // Waveforms cut short or chunks lost on the way (RecordAndReadBack). A recording that
    // cannot complete waits out its whole limit: long enough for the first waveforms to come
    // (about half a second after the start), no longer.
    {"CutWaveformsTest", "kez:program-in-flash,cut-waveforms", 3000ms},
    {"EverySecondChunkLostTest", "kez:program-in-flash,drop-waveform-chunks=2", 3000ms},
    {"EveryFourthChunkLostTest", "kez:program-in-flash,drop-waveform-chunks=4", std::nullopt},
    // The instrument's own error ends the recording when it happens: the result names it and
    // keeps what came before it.
    {"BadPacketTypeTest", "kez:program-in-flash,bad-packet-type", std::nullopt},
    {"BadPacketLengthTest", "kez:program-in-flash,bad-packet-length", std::nullopt},
    // Every fifth digital packet's runs end inside a run: its length is unknown, and with it
    // the place of everything after it (no restart follows).
    {"BadDigitalRunsTest", "kez:program-in-flash,bad-digital-runs=5", 3000ms},
};

// The row of the running test's suite.
const Scenario& ScenarioOfThisSuite()
{
    const std::string_view suite = testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    for (const Scenario& scenario : kScenarios)
        if (scenario.mSuite == suite)
            return scenario;
    throw std::logic_error(fmt::format("no scenario for the suite {}", suite));
}

// One fixture for every suite: its row in kScenarios says what it plugs.
class DataRecorderEmulatedTest : public testing::Test, public EmulatedRecording
{
protected:
    DataRecorderEmulatedTest() : DataRecorderEmulatedTest(ScenarioOfThisSuite()) {}

    // 1 MS/s per analog channel: well within the emulated link.
    RecordingOptions Options(std::vector<EnabledChannel> channels, CaptureSettings capture) const
    {
        return EmulatedRecording::Options(std::move(channels), std::move(capture)).Ratio(1000);
    }

    // Runs a 10 ms capture of analog channel 0 at 1 MS/s (two chunks a waveform) and checks
    // that the result and the file agree: a recording is a success only when its file holds
    // the whole duration without a gap; otherwise it is kept, exported and reported
    // unsuccessful with the time its file really holds.
    RecordDataResult RecordAndReadBack();

private:
    explicit DataRecorderEmulatedTest(const Scenario& scenario) : EmulatedRecording(scenario.mDevices)
    {
        if (scenario.mCompletionMargin)
            mWaits.mTimings.mCompletionMargin = *scenario.mCompletionMargin;
    }
};

using WaveformCollectorEmulated = DataRecorderEmulatedTest;
using NoInstrumentTest = DataRecorderEmulatedTest;
using LostChunksTest = DataRecorderEmulatedTest;
using CutTriggeredWaveformsTest = DataRecorderEmulatedTest;
using CutWaveformsTest = DataRecorderEmulatedTest;
using EverySecondChunkLostTest = DataRecorderEmulatedTest;
using EveryFourthChunkLostTest = DataRecorderEmulatedTest;
using BadPacketTypeTest = DataRecorderEmulatedTest;
using BadPacketLengthTest = DataRecorderEmulatedTest;
using BadDigitalRunsTest = DataRecorderEmulatedTest;

const AnalogChannel kAnalog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
const AnalogChannel kAnalog3{3, 0.0, 10.0, ProbeAttenuation::Probe1x};

TEST_F(DataRecorderEmulatedTest, TimedCaptureOfAnalogDerivedAndCableChannels)
{
    const RecordDataOptions options =
        Options({kAnalog0, kAnalog3, DerivedDigitalChannel{3, -0.5, 0.5, 4}, LogicAnalyzerChannel{0, 1, std::nullopt},
                 LogicAnalyzerChannel{0, 3, std::nullopt}},
                TimedCaptureSettings{0.05});
    const RecordDataResult result = Record(options);
    ASSERT_TRUE(result.mSuccessful) << (result.mErrors.empty() ? "" : result.mErrors.front().mMessage);
    EXPECT_TRUE(result.mErrors.empty());
    EXPECT_NEAR(result.mRecordedDurationSec, 0.05, 0.001);
    const std::vector<fs::path> expected{mOut / "digital.csv", mOut / "analog.csv"};
    EXPECT_EQ(result.mExportedFiles, expected);

    const auto digital = ReadLines(mOut / "digital.csv");
    ASSERT_GT(digital.size(), 3u);
    EXPECT_EQ(digital[0], "Time [s],LA 0.1,LA 0.3,digial derived 3\r");
    // The cable's channel 3 toggles every 2000 samples of 1 GHz: one row per edge, so a
    // 50 ms capture holds at least 25,000 rows.
    EXPECT_GT(digital.size(), 25'000u);
    const auto analog = ReadLines(mOut / "analog.csv");
    ASSERT_GT(analog.size(), 2u);
    EXPECT_EQ(analog[0], "Trigger [s],Time [s],analog 0,analog 3\r");
}

// A capture that completes does not wait out its time-out: those that must complete get one
// long enough for the first waveform under the sanitizers on a loaded machine.
TriggeredSettings FullRateTrigger(int32_t minWaveforms, double timeoutSec)
{
    return TriggeredSettings(minWaveforms, timeoutSec).Samples(1000, 9000).Hysteresis(0.1);
}

TEST_F(DataRecorderEmulatedTest, TriggeredCaptureWithMinWaveforms)
{
    RecordDataOptions options = Options({kAnalog0, LogicAnalyzerChannel{0, 1, std::nullopt}}, FullRateTrigger(2, 30));
    // Full rate: the emulated sine crosses the threshold in every period.
    options.mAnalogSettings = AnalogSettings{1};
    options.mExportType = ExportType::Binary;
    const RecordDataResult result = Record(options);
    ASSERT_TRUE(result.mSuccessful) << (result.mErrors.empty() ? "" : result.mErrors.front().mMessage);
    const std::vector<fs::path> expected{mOut / "digital_1.bin", mOut / "analog_0.bin"};
    EXPECT_EQ(result.mExportedFiles, expected);
    EXPECT_GT(result.mRecordedDurationSec, 0.0);
    for (const auto& file : result.mExportedFiles)
        EXPECT_GT(fs::file_size(file), 16u) << file;
}

TEST_F(LostChunksTest, TriggeredCaptureKeepsWholeWaveformsOnly)
{
    RecordDataOptions options = Options({kAnalog0}, FullRateTrigger(3, 30));
    options.mAnalogSettings = AnalogSettings{1};
    options.mExportType = ExportType::Binary;
    const RecordDataResult result = Record(options);
    ASSERT_TRUE(result.mSuccessful) << (result.mErrors.empty() ? "" : result.mErrors.front().mMessage);
    ASSERT_EQ(result.mExportedFiles, std::vector<fs::path>{mOut / "analog_0.bin"});
    const std::vector<int64_t> counts = WaveformSampleCounts(mOut / "analog_0.bin");
    ASSERT_GE(counts.size(), 3u);
    // 1000 + 9000 samples, padded to whole chunks: every waveform as long as a whole one.
    for (const int64_t count : counts)
        EXPECT_EQ(count, 10240);
}

TEST_F(CutTriggeredWaveformsTest, NothingPartialIsKeptOrExported)
{
    LogCapture log;
    // The first waveform comes about half a second after the start.
    RecordDataOptions options = Options({kAnalog0}, FullRateTrigger(2, 2));
    options.mAnalogSettings = AnalogSettings{1};
    options.mExportType = ExportType::Binary;
    const RecordDataResult result = Record(options);
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    ASSERT_EQ(result.mExportedFiles, std::vector<fs::path>{mOut / "analog_0.bin"});
    EXPECT_TRUE(WaveformSampleCounts(mOut / "analog_0.bin").empty());
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_TRUE(HasNote(result, "analog channel 0 holds 0 of the 2 whole waveforms asked for"));
    EXPECT_TRUE(HasNote(result, "incomplete waveform"));
    log.Sync();
    EXPECT_EQ(HeldBeforeTrim(log, 0), 0.0);
}

TEST_F(CutTriggeredWaveformsTest, ARunOfDdrOverflowsIsLoggedOnceThenWithItsCount)
{
    // At the full rate the emulated link lags: every waveform carries the overflow flag.
    LogCapture log;
    RecordDataOptions options = Options({kAnalog0}, FullRateTrigger(2, 1));
    options.mAnalogSettings = AnalogSettings{1};
    Record(options);
    // The scope keeps the recording's configuration: a host too slow for the first waveform
    // to come within the recording's second still sees the run begin.
    const std::string text = "Previous waveform caused a DDR overflow event";
    ASSERT_TRUE(log.WaitFor(text));
    // A rate the link keeps up with ends the run: what was held back still comes, with its count.
    const auto scope = std::dynamic_pointer_cast<KezOscilloscopeInstrument>(Device().GetInstrument(0));
    ASSERT_NE(scope, nullptr);
    OscilloscopeConfiguration slow;
    slow.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    slow.mTriggerConfiguration.mEnabled = true;
    slow.mAnalogSamplingConfiguration.mDownsampleRatio = 1000;
    scope->SetConfiguration(slow, 1);
    EXPECT_TRUE(log.WaitFor(text + " ("));
    log.Sync();
    // Once without a count, the rest at most once a second with theirs.
    const auto lines = log.LinesContaining(text);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(text + " (") == std::string::npos; }),
              1);
}

TEST_F(DataRecorderEmulatedTest, TriggeredCaptureWhoseWaveformsCannotBeHeldIsRefused)
{
    RecordDataOptions options = Options({kAnalog0}, FullRateTrigger(1'000'000'000, 0.0001));
    const RecordDataResult result = Record(options);
    EXPECT_FALSE(result.mSuccessful);
    const std::vector<RecordDataError> errors{
        {RecordDataErrorType::UnknownError, "captureSettings.minWaveforms (1000000000) x 10000 samples a waveform is "
                                            "beyond the 1073725440 samples a recording holds per channel"}};
    EXPECT_EQ(result.mErrors, errors);
    EXPECT_TRUE(result.mExportedFiles.empty());
}

TEST_F(DataRecorderEmulatedTest, MissingCableAndMissingOscilloscopeHaveTheirOwnErrors)
{
    // Port 0's cable is found first, however slow the host: the short wait is port 3's alone.
    KezDevice& device = Device();
    ASSERT_TRUE(WaitUntil([&] {
        const auto instruments = device.GetInstruments();
        return instruments.size() > 1 && instruments[1] && instruments[1]->type == KezInstrumentType::DigitalProbe;
    }));
    mWaits.mInstrumentTimeout = std::chrono::milliseconds(100);
    const RecordDataOptions options =
        Options({LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{3, 1, std::nullopt}},
                TimedCaptureSettings{0.01});
    const RecordDataResult result = RecordOnDevice(device, options, mWaits);
    EXPECT_FALSE(result.mSuccessful);
    const std::vector<RecordDataError> errors{
        {RecordDataErrorType::MissingInstrumentError, "Logic analyzer probe missing from port 3."}};
    EXPECT_EQ(result.mErrors, errors);
    EXPECT_TRUE(result.mExportedFiles.empty());
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_FALSE(fs::exists(mOut));

    // Id 0 is the oscilloscope, never "port -1".
    EXPECT_EQ(MissingInstrumentError(0).mMessage, "Oscilloscope missing.");
}

TEST_F(DataRecorderEmulatedTest, TriggerThatNeverComes)
{
    // A time-out well inside the oscilloscope's own trigger time-out (0.5 s), after which the
    // instrument sends a waveform anyway: on a loaded machine the wait may start late. The
    // emulated sine stays well below the level.
    const RecordDataOptions options = Options({kAnalog0}, TriggeredSettings(1, 0.05).Samples(100, 900).Level(4.5));
    {
        DataRecorder recorder(Device(), options, mWaits.mTimings);
        std::vector<int32_t> missing{7};
        recorder.WaitForInstruments(missing, 2);
        ASSERT_TRUE(missing.empty());
        recorder.StartRecording();
        EXPECT_FALSE(recorder.BlockUntilComplete());
    }
    const RecordDataResult result = Record(options);
    EXPECT_FALSE(result.mSuccessful);
    const std::vector<RecordDataError> errors{TimedOutError()};
    EXPECT_EQ(result.mErrors, errors);
    EXPECT_TRUE(result.mExportedFiles.empty());
    EXPECT_EQ(result.mNotes, std::vector<std::string>{"asked for 1 whole waveform of every analog channel; no "
                                                      "waveform came within the 0.05 s of timeoutSec, so nothing was "
                                                      "recorded"});
}

TEST_F(DataRecorderEmulatedTest, RecordingThatDoesNotCompleteInTimeIsKeptAndExported)
{
    // No margin: completion must come within the capture's own 20 ms, which the instrument
    // cannot do (the oscilloscope starts after the cables and takes longer to deliver).
    mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(0);
    const RecordDataOptions options =
        Options({kAnalog0, LogicAnalyzerChannel{0, 3, std::nullopt}}, TimedCaptureSettings{0.02});
    const RecordDataResult result = Record(options);
    EXPECT_FALSE(result.mSuccessful);
    const std::vector<RecordDataError> errors{TimedOutError()};
    EXPECT_EQ(result.mErrors, errors);
    const std::vector<fs::path> expected{mOut / "digital.csv", mOut / "analog.csv"};
    EXPECT_EQ(result.mExportedFiles, expected);
    // What the cable delivered is in the file.
    EXPECT_GT(ReadLines(mOut / "digital.csv").size(), 2u);
    // The duration is what every channel holds together: nothing when the analog channel
    // holds no waveform, which the notes then say (the duration is never one channel's alone).
    const auto note = [&](const std::string& text) {
        return std::find(result.mNotes.begin(), result.mNotes.end(), text) != result.mNotes.end();
    };
    if (note("analog 0 has no waveform to export; its column in analog.csv is empty"))
    {
        EXPECT_EQ(result.mRecordedDurationSec, 0.0);
        EXPECT_TRUE(note("asked for 0.02 s; the recorded channels hold no time together"))
            << fmt::format("{}", fmt::join(result.mNotes, "\n"));
    }
    else
        EXPECT_GT(result.mRecordedDurationSec, 0.0);
}

TEST_F(DataRecorderEmulatedTest, ADurationWithoutOneSampleOfAChannelEndsBeforeAnythingStarts)
{
    struct Case
    {
        double duration;
        std::vector<EnabledChannel> channels;
        const char* message;
    };
    const Case cases[] = {
        {0.0,
         {LogicAnalyzerChannel{0, 1, std::nullopt}},
         "captureSettings.durationSec 0 gives 0 samples of the smart-cable channels at 1000000000 samples per second; "
         "a recording needs at least 1"},
        {1e-320,
         {LogicAnalyzerChannel{0, 1, std::nullopt}},
         "captureSettings.durationSec 1e-320 gives 0 samples of the smart-cable channels at 1000000000 samples per "
         "second; a recording needs at least 1"},
        {5e-10,
         {DerivedDigitalChannel{3, -0.5, 0.5, std::nullopt}},
         "captureSettings.durationSec 5e-10 gives 0 samples of the derived-digital channels at 1000000000 samples per "
         "second; a recording needs at least 1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.duration);
        RecordDataOptions options = Options(c.channels, TimedCaptureSettings{c.duration});
        options.mAnalogSettings.reset();
        const RecordDataResult result = Record(options);
        EXPECT_FALSE(result.mSuccessful);
        EXPECT_EQ(result.mErrors, (std::vector<RecordDataError>{{RecordDataErrorType::UnknownError, c.message}}));
        EXPECT_FALSE(fs::exists(mOut));
    }
}

TEST_F(NoInstrumentTest, SettingsThatNeedNoInstrumentAreJudgedBeforeTheWaitForOne)
{
    RecordDataOptions options = Options({kAnalog0}, TimedCaptureSettings{0.01});
    options.mAnalogSettings = AnalogSettings{3};
    const RecordDataResult result = RunCommand(options);
    const std::vector<RecordDataError> errors{
        {RecordDataErrorType::UnknownError, "analogSettings.downsampleRatio 3 is not one the oscilloscope takes (1, 2, "
                                            "4, 6 or a multiple of 8 up to 1300000)"}};
    EXPECT_EQ(result.mErrors, errors);
    EXPECT_FALSE(CliCommandContext::Get().IsKezDeviceCreated());
}

TEST_F(DataRecorderEmulatedTest, SettingsTheInstrumentCannotTakeEndBeforeAnythingStarts)
{
    RecordDataOptions options = Options({LogicAnalyzerChannel{7, 0, std::nullopt}}, TimedCaptureSettings{0.01});
    options.mAnalogSettings = AnalogSettings{0};
    const RecordDataResult result = Record(options);
    EXPECT_FALSE(result.mSuccessful);
    ASSERT_EQ(result.mErrors.size(), 2u);
    EXPECT_EQ(result.mErrors[0].mMessage, "enabledChannels[0]: logic analyzer port 7 is out of range (0 to 4)");
    EXPECT_EQ(result.mErrors[1].mMessage, "analogSettings.downsampleRatio must be at least 1, not 0");
}

RecordDataResult DataRecorderEmulatedTest::RecordAndReadBack()
{
    LogCapture log;
    const RecordDataResult result = Record(Options({kAnalog0}, TimedCaptureSettings{0.01}));
    // What can no longer be part of the result was released as the capture went on. The
    // data of one pass of the device's data task is judged together, and a host that falls
    // behind gets tens of milliseconds of it in one pass; what matters is that far less
    // is held than the seconds a recording that cannot complete waits.
    log.Sync();
    const double kept = HeldBeforeTrim(log, 0);
    EXPECT_GE(kept, 0.0);
    EXPECT_LE(kept, 0.5);
    EXPECT_EQ(result.mExportedFiles, std::vector<fs::path>{mOut / "analog.csv"});
    const auto [held, stretches] = HeldSeconds(mOut / "analog.csv", 1e6);
    EXPECT_NEAR(result.mRecordedDurationSec, held, 2e-6 * static_cast<double>(stretches));
    if (result.mSuccessful)
    {
        EXPECT_EQ(stretches, 1u);
        EXPECT_NEAR(result.mRecordedDurationSec, 0.01, 2e-6);
    }
    else
    {
        EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
        EXPECT_LT(result.mRecordedDurationSec, 0.01);
        // No more than a complete recording: one stretch without a hole, and what is missing.
        EXPECT_EQ(stretches, 1u);
        // What was asked, what is held, where the holes are, and that only the longest
        // stretch is kept: in one note, from the first sample kept, so no time before it.
        EXPECT_EQ(std::count_if(result.mNotes.begin(), result.mNotes.end(),
                                [](const std::string& note) { return note.find("asked for") != std::string::npos; }),
                  1)
            << fmt::format("{}", fmt::join(result.mNotes, "\n"));
        EXPECT_TRUE(HasNote(result, "; only the longest stretch they held together without a gap is kept"));
        const std::string held =
            fmt::format("asked for 0.01 s; the channels hold {:.9g} s together, of the ", result.mRecordedDurationSec);
        const bool holes = stretches > 1;
        const auto saysSo = [&](const std::string& note) {
            return note.rfind(held, 0) == 0 && (note.find("holes lie between") != std::string::npos) == holes &&
                   note.find(": -") == std::string::npos;
        };
        EXPECT_TRUE(std::any_of(result.mNotes.begin(), result.mNotes.end(), saysSo))
            << held << "\n"
            << fmt::format("{}", fmt::join(result.mNotes, "\n"));
    }
    return result;
}

TEST_F(CutWaveformsTest, NoWaveformIsWholeSoTheRecordingIsShort) { EXPECT_FALSE(RecordAndReadBack().mSuccessful); }

TEST_F(EverySecondChunkLostTest, NoWaveformIsWholeSoTheRecordingIsShort)
{
    EXPECT_FALSE(RecordAndReadBack().mSuccessful);
}

TEST_F(EveryFourthChunkLostTest, AChunkLostPastTheSpanDoesNotMatter)
{
    // Every second waveform loses its second chunk: a whole waveform (exactly the duration)
    // and the first chunk of the next hold more than the duration without a gap.
    EXPECT_TRUE(RecordAndReadBack().mSuccessful);
}

TEST_F(BadPacketTypeTest, TheDeviceErrorEndsTheRecordingWithWhatArrived)
{
    // The first waveform packet is broken: the cable's data came before it.
    KezDevice& device = Device();
    const RecordDataResult result = RecordOnDevice(
        device, Options({kAnalog0, LogicAnalyzerChannel{0, 3, std::nullopt}}, TimedCaptureSettings{0.05}), mWaits);
    EXPECT_FALSE(result.mSuccessful);
    const std::vector<RecordDataError> errors{
        DeviceFailedError("Error while processing KEZ data: Received invalid KEZ data type")};
    EXPECT_EQ(result.mErrors, errors);
    const std::vector<fs::path> expected{mOut / "digital.csv", mOut / "analog.csv"};
    EXPECT_EQ(result.mExportedFiles, expected);
    EXPECT_GT(ReadLines(mOut / "digital.csv").size(), 2u);

    // A recording on the failed device finds it in its error state and says so at once.
    const RecordDataResult again =
        RecordOnDevice(device, Options({LogicAnalyzerChannel{0, 3, std::nullopt}}, TimedCaptureSettings{0.05}), mWaits);
    EXPECT_EQ(again.mErrors, errors);
    EXPECT_TRUE(again.mExportedFiles.empty());
}

// A triggered capture whose first waveform packet is broken: the result names the device's
// error. The error ends the wait for the first waveform at once, so the time-out only bounds a
// failing run: the emulated instrument's first waveform, about half a second after the start on
// a quiet machine, took four on a loaded one. That the error is not held back behind what is
// logged about it is the bulk data path's test (KezBulkDataPath.BadData...).
RecordDataResult RecordUntilTheBrokenPacket(const EmulatedRecording& recording)
{
    const AnalogChannel analog1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};
    RecordDataOptions options = recording
                                    .Options({kAnalog0, analog1, LogicAnalyzerChannel{0, 0, std::nullopt}},
                                             TriggeredSettings(3, 60.0).Samples(100, 900).Hysteresis(0.05))
                                    .Ratio(8);
    options.mExportType = ExportType::Binary;
    return recording.Record(options);
}

// No waveform came before the error, so no trigger is kept: every file holds only its header,
// the cable's too, whatever the cable streamed meanwhile, and the result and the notes say so.
void ExpectNothingKept(const RecordDataResult& result, const fs::path& out)
{
    const std::vector<fs::path> files{out / "digital_0.bin", out / "analog_0.bin", out / "analog_1.bin"};
    EXPECT_EQ(result.mExportedFiles, files);
    EXPECT_TRUE(ReadDigitalFile(out / "digital_0.bin").empty());
    EXPECT_TRUE(ReadWaveformFile(out / "analog_0.bin").empty());
    EXPECT_TRUE(ReadWaveformFile(out / "analog_1.bin").empty());
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    for (const char* note : {"LA 0.0 has no data to export; digital_0.bin holds only its header",
                             "analog 0 has no waveform to export; analog_0.bin holds only its header",
                             "analog 1 has no waveform to export; analog_1.bin holds only its header",
                             "asked for 3 whole waveforms of every analog channel; the files hold 0 of analog 0, 0 of "
                             "analog 1"})
        EXPECT_TRUE(HasNote(result, note)) << note << "\n" << fmt::format("{}", fmt::join(result.mNotes, "\n"));
}

TEST_F(BadPacketTypeTest, ATriggeredCaptureNamesTheDeviceError)
{
    const RecordDataResult result = RecordUntilTheBrokenPacket(*this);
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{DeviceFailedError(
                                  "Error while processing KEZ data: Received invalid KEZ data type")});
    ExpectNothingKept(result, mOut);
}

TEST_F(BadPacketLengthTest, ATriggeredCaptureNamesTheDeviceError)
{
    const RecordDataResult result = RecordUntilTheBrokenPacket(*this);
    EXPECT_FALSE(result.mSuccessful);
    ASSERT_EQ(result.mErrors.size(), 1u);
    EXPECT_EQ(result.mErrors[0].mMessage.rfind("Device error: Error while processing KEZ data: ", 0), 0u)
        << result.mErrors[0].mMessage;
    ExpectNothingKept(result, mOut);
}

TEST(DataRecorderDeviceState, AnInstrumentWaitingForAFirmwareUpdateSaysSoAtOnce)
{
    // Longer than any test may take: only the reason ends the wait.
    const EmulatedRecording recording("kez:firmware-1.0.53", CliContextOptions{5000, 600000});
    const RecordDataResult result =
        recording.RunCommand(recording.Options({LogicAnalyzerChannel{0, 3, std::nullopt}}, TimedCaptureSettings{0.01}));
    ASSERT_EQ(result.mErrors.size(), 1u);
    EXPECT_EQ(result.mErrors[0].mMessage,
              "Exception during recording: Failed to initialize KezDevice: KEZ not ready: Firmware update required. "
              "device version=1.0.53, required version=1.0.54; this program does not update the firmware");
}

// What the files hold stays at its true place: the counter's bit 1 changes every 2000
// samples, 2 µs, from the first row to the last.
TEST_F(BadDigitalRunsTest, DataAfterAnUndecodablePacketIsNotMovedUpToCloseTheGap)
{
    const RecordDataResult result =
        Record(Options({LogicAnalyzerChannel{0, 3, std::nullopt}}, TimedCaptureSettings{0.02}));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    bool noted = false;
    for (const std::string& note : result.mNotes)
        noted = noted ||
                note.find("logic analyzer channel 0.3: 1 undecodable digital packet was left out") != std::string::npos;
    EXPECT_TRUE(noted);
    // The channel whose data broke off is named where it ends the stretch kept.
    EXPECT_EQ(result.mNotes.back(),
              fmt::format("asked for 0.02 s; the channels hold {0:.9g} s together, of the "
                          "{0:.9g} s from the first to the last sample kept: 0 to {0:.9g} s; "
                          "only the longest stretch they held together without a gap is kept; "
                          "what ends them: logic analyzer channel 0.3 has no data after {0:.9g} s",
                          result.mRecordedDurationSec));
    ASSERT_EQ(result.mExportedFiles, std::vector<fs::path>{mOut / "digital.csv"});
    const auto lines = ReadLines(mOut / "digital.csv");
    ASSERT_GT(lines.size(), 10u);
    // Rows: the first sample, every edge, the last sample.
    std::vector<double> edges;
    for (size_t i = 2; i + 1 < lines.size(); ++i)
        edges.push_back(std::stod(lines[i]));
    for (size_t i = 1; i < edges.size(); ++i)
        ASSERT_NEAR(edges[i] - edges[i - 1], 2e-6, 1e-9) << lines[i + 2];
    EXPECT_NEAR(result.mRecordedDurationSec, std::stod(lines.back()), 1e-9);
}

TEST_F(WaveformCollectorEmulated, CollectsTheStreamedWaveformsOfOneConfiguration)
{
    KezDevice& kez = Device();
    const auto scope = std::dynamic_pointer_cast<KezOscilloscopeInstrument>(kez.GetInstrument(0));
    ASSERT_NE(scope, nullptr);
    OscilloscopeConfiguration configuration;
    configuration.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    configuration.mTriggerConfiguration.mEnabled = true;
    const uint32_t id = scope->SetConfiguration(configuration, 1);
    ASSERT_TRUE(scope->WaitForApplied(id, std::chrono::seconds(5)));

    WaveformCollector collector(kez, id, true, std::chrono::seconds(10));
    const auto minMax = collector.WaitForWaveforms(3);
    ASSERT_TRUE(minMax);
    ASSERT_GE(minMax->size(), 3u);
    const auto samples = collector.TakeWaveforms();
    ASSERT_EQ(samples.size(), minMax->size());
    for (size_t i = 0; i < samples.size(); ++i)
    {
        ASSERT_FALSE(samples[i].empty());
        EXPECT_EQ((*minMax)[i].first, *std::min_element(samples[i].begin(), samples[i].end()));
        EXPECT_EQ((*minMax)[i].second, *std::max_element(samples[i].begin(), samples[i].end()));
        EXPECT_LT((*minMax)[i].first, (*minMax)[i].second);  // the emulated input is no flat line
    }
}

}  // namespace
}  // namespace Zelkor::Testing
