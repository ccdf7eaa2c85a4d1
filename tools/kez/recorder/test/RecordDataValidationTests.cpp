// Judging record-data settings before a recording starts: a good document passes on a
// four-channel pod, and a table of bad documents, each with its exact texts.

#include "kez/recorder/RecordDataValidation.h"

#include "zelkor_base/JsonText.h"
#include "zelkor_base/MessageText.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/pointer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

const char* const kGood = R"({
  "enabledChannels": [
    {"type": "LogicAnalyzerChannel", "port": 2, "channel": 3},
    {"type": "LogicAnalyzerChannel", "port": 0, "channel": 1, "minimumPulseWidthSamples": 5000000000},
    {"type": "DerivedDigitalChannel", "channel": 1, "thresholdLow": 0.8, "thresholdHigh": 2,
     "minimumPulseWidthSamples": 4},
    {"type": "AnalogChannel", "channel": 0, "centerVoltage": 2, "voltageRange": 10, "probeAttenuation": "Probe1x"},
    {"type": "RawAnalogChannel", "channel": 3, "afeConfigNumber": 17, "dacVoltage": -0.25, "coupling": "AcCoupling",
     "bandwidthLimit": "MHz_20", "probeAttenuation": "Probe10x"}
  ],
  "logicAnalyzerSettings": {"threshold": 1.65},
  "derivedDigitalSettings": {},
  "analogSettings": {"downsampleRatio": 4},
  "captureSettings": {"type": "TriggeredCaptureSettings", "timeoutSec": 5, "minWaveforms": 3,
    "preTriggerSamples": 1000, "postTriggerSamples": 9000, "triggerAnalogChannel": 0, "thresholdVoltage": 1.5,
    "triggerType": {"type": "TriggerType_Edge", "edgeType": "Falling"}, "triggerHysteresis": 0.05},
  "outputPath": "run",
  "exportType": "Binary",
  "exportAnalogFormat": "AdcCodes"
})";

const char* const kTimed = R"({
  "enabledChannels": [{"type": "AnalogChannel", "channel": 1, "centerVoltage": 0, "voltageRange": 4,
                       "probeAttenuation": "Probe10x"}],
  "analogSettings": {"downsampleRatio": 1},
  "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 0.5},
  "outputPath": "out", "exportType": "Csv", "exportAnalogFormat": "Volts"
})";

// A four-channel pod, its ADC at 1 GS/s to keep the sample counts round.
KezDeviceConstants FourChannels()
{
    KezDeviceConstants constants = GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms);
    constants.mAdcSampleRateHz = 1e9;
    return constants;
}
KezDeviceConstants TwoChannels() { return GetKezDeviceConstants(KezPodPartNumber::KezPod_2ch_100Mhz_12b_1000Ms); }

// The document with the values at the pointers replaced (JSON texts), or removed (nullopt).
std::string Edit(const char* text, const std::vector<std::pair<const char*, std::optional<const char*>>>& edits)
{
    rapidjson::Document document = ParseJsonText(text);
    EXPECT_FALSE(document.HasParseError());
    for (const auto& [pointer, replacement] : edits)
    {
        if (!replacement)
        {
            EXPECT_TRUE(rapidjson::Pointer(pointer).Erase(document)) << pointer;
            continue;
        }
        rapidjson::Document value(&document.GetAllocator());
        value.Parse(*replacement);
        EXPECT_FALSE(value.HasParseError()) << *replacement;
        rapidjson::Pointer(pointer).Set(document, static_cast<rapidjson::Value&>(value), document.GetAllocator());
    }
    rapidjson::StringBuffer buffer;
    WriteJsonValue(document, buffer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::vector<std::string> Judge(const std::string& text, const KezDeviceConstants& constants = FourChannels())
{
    RecordDataOptions options;
    ReadJsonText(options, text);
    // The check of the output folder makes and removes folders for its look: a relative "run"
    // would be shared with every copy of this program started in the same folder.
    static const TemporaryFolder ownFolder("record-data-validation");
    if (options.mOutputPath.is_relative())
        options.mOutputPath = ownFolder / options.mOutputPath;
    return ValidateRecordDataOptions(options, constants);
}

using Errors = std::vector<std::string>;

std::string NoAnalogSettings(int channel)
{
    return "analogSettings is missing, which enabledChannels[" + std::to_string(channel) +
           "] needs: without its downsampleRatio the oscilloscope keeps its trigger off and records no waveform";
}

TEST(RecordDataValidation, GoodDocumentsPass)
{
    EXPECT_EQ(Judge(kGood), Errors{});
    EXPECT_EQ(Judge(kTimed), Errors{});
    // Limits exactly met.
    EXPECT_EQ(Judge(Edit(kGood, {{"/captureSettings/preTriggerSamples", "-8"},
                                 {"/captureSettings/postTriggerSamples", "16"}})),
              Errors{});
    EXPECT_EQ(Judge(Edit(kGood, {{"/captureSettings/preTriggerSamples", "1073725440"},
                                 {"/captureSettings/postTriggerSamples", "0"},
                                 {"/captureSettings/minWaveforms", "1"}})),
              Errors{});
    EXPECT_EQ(Judge(Edit(kGood, {{"/captureSettings/minWaveforms", "107372"}})), Errors{});
    EXPECT_EQ(Judge(Edit(kTimed, {{"/captureSettings/durationSec", "1.07372544"}})), Errors{});
    // Every ratio of the grid, and thresholds that meet.
    for (const char* ratio : {"1", "2", "4", "6", "8", "64", "1300000"})
        EXPECT_EQ(Judge(Edit(kGood, {{"/analogSettings/downsampleRatio", ratio}})), Errors{}) << ratio;
    EXPECT_EQ(Judge(Edit(kGood, {{"/enabledChannels/2/thresholdLow", "2"}})), Errors{});
    EXPECT_EQ(Judge(Edit(kTimed, {{"/enabledChannels/0/centerVoltage", "-300"}})), Errors{});
    // Without an oscilloscope channel a timed capture of any length never reaches the FPGA.
    EXPECT_EQ(Judge(Edit(kTimed, {{"/enabledChannels", R"([{"type":"LogicAnalyzerChannel","port":4,"channel":0}])"},
                                  {"/captureSettings/durationSec", "3600"}})),
              Errors{});
}

TEST(RecordDataValidation, BadDocuments)
{
    struct Case
    {
        const char* mName;
        std::string mDocument;
        Errors mErrors;
    };
    const Case cases[] = {
        {"ports and channels",
         Edit(kGood, {{"/enabledChannels/0/port", "5"},
                      {"/enabledChannels/1/port", "-1"},
                      {"/enabledChannels/1/channel", "4"},
                      {"/enabledChannels/2/channel", "256"},
                      {"/enabledChannels/3/channel", "-1"},
                      {"/enabledChannels/4/afeConfigNumber", "66"}}),
         {"enabledChannels[0]: logic analyzer port 5 is out of range (0 to 4)",
          "enabledChannels[1]: logic analyzer port -1 is out of range (0 to 4)",
          "enabledChannels[1]: logic analyzer channel 4 is out of range (0 to 3)",
          "enabledChannels[2]: analog channel 256 is out of range (0 to 3)",
          "enabledChannels[3]: analog channel -1 is out of range (0 to 3)",
          "enabledChannels[4]: afeConfigNumber 66 is out of range (0 to 65)"}},
        {"negative pulse widths",
         Edit(kGood, {{"/enabledChannels/0/minimumPulseWidthSamples", "-1"},
                      {"/enabledChannels/2/minimumPulseWidthSamples", "-20"}}),
         {"enabledChannels[0]: minimumPulseWidthSamples -1 must not be negative",
          "enabledChannels[2]: minimumPulseWidthSamples -20 must not be negative"}},
        {"downsample ratio 0",
         Edit(kGood, {{"/analogSettings/downsampleRatio", "0"}}),
         {"analogSettings.downsampleRatio must be at least 1, not 0"}},
        {"negative downsample ratio, timed",
         Edit(kTimed, {{"/analogSettings/downsampleRatio", "-4"}}),
         {"analogSettings.downsampleRatio must be at least 1, not -4"}},
        {"triggered without analog channel",
         Edit(kGood, {{"/enabledChannels", R"([{"type":"DerivedDigitalChannel","channel":0,"thresholdLow":1,)"
                                           R"("thresholdHigh":2}])"}}),
         {"A triggered capture needs at least one analog channel"}},
        {"triggered with nothing to wait for",
         Edit(kGood, {{"/captureSettings/minWaveforms", "0"},
                      {"/captureSettings/timeoutSec", "-1"},
                      {"/captureSettings/triggerAnalogChannel", "260"}}),
         {"captureSettings.minWaveforms must be at least 1, not 0",
          "captureSettings.timeoutSec must be a finite number of seconds, at least 0, not -1",
          "captureSettings.triggerAnalogChannel 260 is out of range (0 to 3)"}},
        {"pulse trigger widths",
         Edit(kGood,
              {{"/captureSettings/triggerType", R"({"type":"TriggerType_Pulse","pulseType":"EitherPulse","condition":)"
                                                R"({"type":"PulseTriggerCondition_MinMax","minPulseWidthSamples":-8,)"
                                                R"("maxPulseWidthSamples":4294967295}})"}}),
         {"captureSettings.triggerType: pulse width -8 is out of range (0 to 4294967294)",
          "captureSettings.triggerType: pulse width 4294967295 is out of range (0 to 4294967294)"}},
        {"too few samples",
         Edit(kGood, {{"/captureSettings/preTriggerSamples", "0"}, {"/captureSettings/postTriggerSamples", "7"}}),
         {"captureSettings.preTriggerSamples + postTriggerSamples (7) must be at least 8"}},
        {"post before pre",
         Edit(kGood, {{"/captureSettings/preTriggerSamples", "-100"}, {"/captureSettings/postTriggerSamples", "50"}}),
         {"captureSettings.preTriggerSamples + postTriggerSamples (-50) must be at least 8",
          "captureSettings.postTriggerSamples (50) must be greater than -preTriggerSamples (100)"}},
        {"beyond the FPGA's buffer",
         Edit(kGood, {{"/captureSettings/preTriggerSamples", "1000000000"},
                      {"/captureSettings/postTriggerSamples", "100000000"}}),
         {"captureSettings.preTriggerSamples + postTriggerSamples (1100000000) is beyond the 1073725440 samples the "
          "FPGA takes"}},
        {"pre-trigger beyond the FPGA's buffer",
         Edit(kGood, {{"/captureSettings/preTriggerSamples", "2000000000"},
                      {"/captureSettings/postTriggerSamples", "-1000000000"}}),
         {"captureSettings.preTriggerSamples (2000000000) is beyond the 1073725440 samples the FPGA keeps before a "
          "trigger"}},
        {"more waveforms than a recording holds",
         Edit(kGood, {{"/captureSettings/minWaveforms", "107373"}}),
         {"captureSettings.minWaveforms (107373) x 10000 samples a waveform is beyond the 1073725440 samples a "
          "recording holds per channel"}},
        // Without analogSettings the oscilloscope's trigger stays off: no waveform would come.
        {"triggered without analogSettings",
         Edit(kGood, {{"/captureSettings/minWaveforms", "1000000000"}, {"/analogSettings", std::nullopt}}),
         {NoAnalogSettings(3)}},
        {"timed analog without analogSettings",
         Edit(kTimed, {{"/analogSettings", std::nullopt}, {"/captureSettings/durationSec", "0.001"}}),
         {NoAnalogSettings(0)}},
        {"raw analog without analogSettings",
         Edit(kTimed, {{"/enabledChannels", R"([{"type":"LogicAnalyzerChannel","port":0,"channel":0},)"
                                            R"({"type":"RawAnalogChannel","channel":2,"afeConfigNumber":1,)"
                                            R"("dacVoltage":0,"coupling":"DcCoupling","bandwidthLimit":"Full",)"
                                            R"("probeAttenuation":"Probe1x"}])"},
                       {"/analogSettings", std::nullopt}}),
         {NoAnalogSettings(1)}},
        {"no channel, timed",
         Edit(kTimed, {{"/enabledChannels", "[]"}}),
         {"enabledChannels is empty: a recording needs at least one channel"}},
        {"no channel, triggered",
         Edit(kGood, {{"/enabledChannels", "[]"}}),
         {"enabledChannels is empty: a recording needs at least one channel",
          "A triggered capture needs at least one analog channel"}},
        {"timed zero duration",
         Edit(kTimed, {{"/captureSettings/durationSec", "0"}}),
         {"captureSettings.durationSec 0 gives 0 samples at downsample ratio 1; the oscilloscope needs at least 8"}},
        {"timed one sample",
         Edit(kTimed, {{"/captureSettings/durationSec", "1.5e-9"}}),
         {"captureSettings.durationSec 1.5e-09 gives 1 sample at downsample ratio 1; the oscilloscope needs at least "
          "8"}},
        {"timed beyond the buffer",
         Edit(kTimed, {{"/captureSettings/durationSec", "2"}}),
         {"captureSettings.durationSec 2 gives 2000000000 samples at downsample ratio 1, beyond the 1073725440 "
          "samples the FPGA takes"}},
        {"timed negative",
         Edit(kTimed, {{"/captureSettings/durationSec", "-0.5"}}),
         {"captureSettings.durationSec must be a finite number of seconds, at least 0, not -0.5"}},
        {"ratio 3",
         Edit(kTimed, {{"/analogSettings/downsampleRatio", "3"}}),
         {"analogSettings.downsampleRatio 3 is not one the oscilloscope takes (1, 2, 4, 6 or a multiple of 8 up to "
          "1300000)"}},
        {"ratio 1001, triggered",
         Edit(kGood, {{"/analogSettings/downsampleRatio", "1001"}}),
         {"analogSettings.downsampleRatio 1001 is not one the oscilloscope takes (1, 2, 4, 6 or a multiple of 8 up "
          "to 1300000)"}},
        {"ratio beyond the grid",
         Edit(kTimed, {{"/analogSettings/downsampleRatio", "1300008"}}),
         {"analogSettings.downsampleRatio 1300008 is not one the oscilloscope takes (1, 2, 4, 6 or a multiple of 8 "
          "up to 1300000)"}},
        {"voltage range and centre",
         Edit(kGood, {{"/enabledChannels/3/voltageRange", "0"}, {"/enabledChannels/3/centerVoltage", "1e300"}}),
         {"enabledChannels[3]: voltageRange 0 must be a positive number of volts",
          "enabledChannels[3]: centerVoltage 1e+300 is beyond the input's range (-30 to 30 volts with this probe)"}},
        {"negative range, centre beyond a 10x probe",
         Edit(kTimed, {{"/enabledChannels/0/voltageRange", "-2"}, {"/enabledChannels/0/centerVoltage", "-300.5"}}),
         {"enabledChannels[0]: voltageRange -2 must be a positive number of volts",
          "enabledChannels[0]: centerVoltage -300.5 is beyond the input's range (-300 to 300 volts with this probe)"}},
        {"thresholds crossed",
         Edit(kGood, {{"/enabledChannels/2/thresholdLow", "2.5"}}),
         {"enabledChannels[2]: thresholdLow 2.5 must not be above thresholdHigh 2"}},
        {"logic analyzer alone, a day",
         Edit(kTimed, {{"/enabledChannels", R"([{"type":"LogicAnalyzerChannel","port":0,"channel":0}])"},
                       {"/captureSettings/durationSec", "1e6"}}),
         {"captureSettings.durationSec 1000000 is beyond the 3600 seconds a recording without an oscilloscope "
          "waveform may last"}},
        {"logic analyzer alone, no time",
         Edit(kTimed, {{"/enabledChannels", R"([{"type":"LogicAnalyzerChannel","port":0,"channel":0}])"},
                       {"/captureSettings/durationSec", "0"}}),
         {"captureSettings.durationSec 0 gives 0 samples of the smart-cable channels at 1200000000 samples per "
          "second; a recording needs at least 1"}},
        {"analog without analogSettings, half a sample",
         Edit(kTimed, {{"/analogSettings", std::nullopt}, {"/captureSettings/durationSec", "5e-10"}}),
         {NoAnalogSettings(0)}},
        {"derived digital without analogSettings",
         Edit(kTimed, {{"/enabledChannels",
                        R"([{"type":"DerivedDigitalChannel","channel":0,"thresholdLow":1,"thresholdHigh":2}])"},
                       {"/analogSettings", std::nullopt},
                       {"/captureSettings/durationSec", "1e300"}}),
         {"captureSettings.durationSec 1e+300 is beyond the 3600 seconds a recording without an oscilloscope "
          "waveform may last"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Judge(c.mDocument), c.mErrors) << c.mName;
}

TEST(RecordDataValidation, WithoutTheInstrumentOnlyWhatNeedsNone)
{
    const auto alone = [](const std::string& text) {
        RecordDataOptions options;
        ReadJsonText(options, text);
        return ValidateRecordDataOptions(options);
    };
    EXPECT_EQ(alone(kGood), Errors{});
    // Channel numbers and sample counts wait for the instrument; the rest is the same.
    EXPECT_EQ(alone(Edit(kGood, {{"/enabledChannels/1/port", "-1"},
                                 {"/enabledChannels/3/channel", "9"},
                                 {"/captureSettings/triggerAnalogChannel", "9"},
                                 {"/captureSettings/minWaveforms", "0"}})),
              (Errors{"enabledChannels[1]: logic analyzer port -1 is out of range (0 to 4)",
                      "captureSettings.minWaveforms must be at least 1, not 0"}));
    EXPECT_EQ(alone(Edit(kTimed, {{"/captureSettings/durationSec", "0"}})), Errors{});
    EXPECT_EQ(
        alone(Edit(kTimed, {{"/analogSettings/downsampleRatio", "3"}})),
        Errors{"analogSettings.downsampleRatio 3 is not one the oscilloscope takes (1, 2, 4, 6 or a multiple of 8 "
               "up to 1300000)"});
    EXPECT_EQ(alone(Edit(kTimed, {{"/enabledChannels", R"([{"type":"LogicAnalyzerChannel","port":0,"channel":0}])"},
                                  {"/captureSettings/durationSec", "1e6"}})),
              Errors{"captureSettings.durationSec 1000000 is beyond the 3600 seconds a recording without an "
                     "oscilloscope waveform may last"});
}

TEST(RecordDataValidation, ChannelsBeyondTheInstrument)
{
    // On a two-channel pod, inputs 2 and 3 do not exist.
    EXPECT_EQ(Judge(kGood, TwoChannels()), Errors{"enabledChannels[4]: analog channel 3 is out of range (0 to 1)"});
    EXPECT_EQ(Judge(Edit(kGood, {{"/captureSettings/triggerAnalogChannel", "2"}, {"/enabledChannels/4/channel", "1"}}),
                    TwoChannels()),
              Errors{"captureSettings.triggerAnalogChannel 2 is out of range (0 to 1)"});
}

TEST(RecordDataValidation, TimedSamplesFollowTheRatio)
{
    // 2 s at ratio 2 is 1e9 samples: within the buffer.
    EXPECT_EQ(Judge(Edit(kTimed, {{"/captureSettings/durationSec", "2"}, {"/analogSettings/downsampleRatio", "2"}})),
              Errors{});
}

// The export makes the output folder and those above it; something other than a folder in the
// way would fail it after the whole recording.
TEST(RecordDataValidation, AnOutputPathThatCannotBeAFolder)
{
    namespace fs = std::filesystem;
    TemporaryFolder folder{"kez-validation"};
    const fs::path dir = folder.Path();
    std::ofstream(dir / "plain") << "a file";
    fs::create_directory(dir / "existing");
    fs::create_directory_symlink(dir / "existing", dir / "folder-link");
    fs::create_symlink(dir / "nothing", dir / "dangling");
    // A line break in a name stays a name's, not the error's: the error is one line.
    std::ofstream(dir / "two\nlines") << "a file";
    const std::string twoLines = (dir / "two\\u000alines").string();
    const auto judge = [](const fs::path& path) {
        RecordDataOptions options;
        ReadJsonText(options, kTimed);
        options.mOutputPath = path;
        return ValidateRecordDataOptions(options);
    };
    struct Case
    {
        fs::path path;
        Errors errors;
    };
    const Case cases[] = {
        {dir / "existing", {}},
        {dir / "existing" / "new" / "run1", {}},
        // A folder to make of the name of a file the export writes in it.
        {dir / "existing" / "new" / "analog.csv", {}},
        {dir / "folder-link" / "run1", {}},
        {dir / "plain", {"outputPath '" + (dir / "plain").string() + "' exists and is not a folder"}},
        {"/dev/null", {"outputPath '/dev/null' exists and is not a folder"}},
        {dir / "plain" / "run1",
         {"outputPath '" + (dir / "plain" / "run1").string() + "' cannot be made: '" + (dir / "plain").string() +
          "' exists and is not a folder"}},
        {dir / "plain" / ".." / "run1",
         {"outputPath '" + (dir / "plain" / ".." / "run1").string() + "' cannot be made: '" + (dir / "plain").string() +
          "' exists and is not a folder"}},
        {dir / "dangling", {"outputPath '" + (dir / "dangling").string() + "' is a link that names nothing"}},
        {dir / "dangling" / "run1",
         {"outputPath '" + (dir / "dangling" / "run1").string() + "' cannot be made: '" + (dir / "dangling").string() +
          "' is a link that names nothing"}},
        {dir / "two\nlines", {"outputPath '" + twoLines + "' exists and is not a folder"}},
        {dir / "two\nlines" / "run\r1",
         {"outputPath '" + twoLines + "/run\\u000d1' cannot be made: '" + twoLines + "' exists and is not a folder"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judge(c.path), c.errors) << c.path;
    // Nothing was made.
    EXPECT_FALSE(fs::exists(dir / "existing" / "new"));
}

// A folder the system will not look at or make would fail the export after the whole recording:
// it is refused with the system's reason, and nothing made for the look is left.
TEST(RecordDataValidation, AnOutputPathTheSystemCannotMake)
{
    namespace fs = std::filesystem;
    TemporaryFolder folder{"kez-validation"};
    const fs::path dir = folder.Path();
    fs::create_symlink("loop", dir / "loop");  // `ln -s loop loop`
    const auto judge = [](const fs::path& path) {
        RecordDataOptions options;
        ReadJsonText(options, kTimed);
        options.mOutputPath = path;
        return ValidateRecordDataOptions(options);
    };
    const std::string loop = (dir / "loop").string();
    EXPECT_EQ(judge(dir / "loop" / "out"), Errors{"outputPath '" + loop + "/out' cannot be made: '" + loop +
                                                  "' cannot be looked at: Too many levels of symbolic links"});
    EXPECT_EQ(judge(dir / "loop"),
              Errors{"outputPath '" + loop + "' cannot be looked at: Too many levels of symbolic links"});

    // The system's own folders, which take no folder of a user's: its reason, whatever it is.
    struct Case
    {
        fs::path path;
        std::string said;  // what the text starts with
        fs::path made;     // the first folder the look would make
    };
    std::vector<Case> cases;
    if (fs::is_directory("/proc/self/fd"))
        cases.push_back(
            {"/proc/self/kez-out", "outputPath '/proc/self/kez-out' cannot be made: ", "/proc/self/kez-out"});
    if (fs::is_directory("/sys/kernel"))
        cases.push_back({"/sys/x/y", "outputPath '/sys/x/y' cannot be made: making '/sys/x' fails: ", "/sys/x"});
    if (cases.empty())
        GTEST_SKIP() << "neither /proc nor /sys is mounted";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const Errors errors = judge(c.path);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(c.said, 0), 0u) << errors[0];
        // The system's reason follows.
        EXPECT_GT(errors[0].size(), c.said.size()) << errors[0];
        EXPECT_FALSE(fs::exists(c.made));
    }

    // A folder that can be made is made for the look only.
    EXPECT_EQ(judge(dir / "new" / "run1"), Errors{});
    EXPECT_FALSE(fs::exists(dir / "new"));
}

// A folder that takes no new file, or a file of the export's name in the way that cannot be
// replaced, would fail the export after the whole recording: refused with the system's reason.
// The look leaves every folder as it was, and a file that is there keeps what it holds.
TEST(RecordDataValidation, AnOutputPathWhoseFilesCannotBeWritten)
{
    namespace fs = std::filesystem;
    TemporaryFolder folder{"kez-validation"};
    const fs::path dir = folder.Path();
    // The settings write analog.csv.
    fs::create_directories(dir / "blocked" / "analog.csv");
    fs::create_directory(dir / "pipe");
    ASSERT_EQ(::mkfifo((dir / "pipe" / "analog.csv").c_str(), 0600), 0);
    fs::create_directory(dir / "kept");
    std::ofstream(dir / "kept" / "analog.csv") << "earlier";
    fs::create_directory(dir / "dangling");
    fs::create_symlink("/no/such/folder/x.csv", dir / "dangling" / "analog.csv");
    fs::create_directory(dir / "linked");
    fs::create_symlink(dir / "linked-target.csv", dir / "linked" / "analog.csv");
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "read-only");
    fs::permissions(dir / "read-only", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const auto judge = [](const fs::path& path) {
        RecordDataOptions options;
        ReadJsonText(options, kTimed);
        options.mOutputPath = path;
        return ValidateRecordDataOptions(options);
    };
    const auto quoted = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
    struct Case
    {
        fs::path path;
        std::string said;  // the whole text, or what it starts with when `exact` is false
        bool exact = true;
    };
    std::vector<Case> cases{
        {dir / "empty", ""},
        {dir / "kept", ""},
        {dir / "blocked", "outputPath " + quoted("blocked") + " cannot be written: '" +
                              (dir / "blocked" / "analog.csv").string() + "' cannot be replaced: Is a directory"},
        // A named pipe is written to its reader, whenever that comes: the look neither opens it
        // nor waits for one.
        {dir / "pipe", ""},
        // The export would follow the link and find no folder to make the file in.
        {dir / "dangling", "outputPath " + quoted("dangling") + " cannot be written: '" +
                               (dir / "dangling" / "analog.csv").string() +
                               "' cannot be replaced: it is a link to '/no/such/folder/x.csv', which cannot be "
                               "created: No such file or directory"},
        // Through a link to a file not there yet, the export makes that file.
        {dir / "linked", ""},
    };
    // Root writes a folder whatever its permission bits; the system's own folders refuse root too.
    if (::geteuid() != 0)
        cases.push_back({dir / "read-only", "outputPath " + quoted("read-only") +
                                                " cannot be written: creating a file in it fails: "
                                                "Permission denied"});
    if (fs::is_directory("/proc/self/fd"))
        cases.push_back(
            {"/proc/self", "outputPath '/proc/self' cannot be written: creating a file in it fails: ", false});
    if (fs::is_directory("/sys/kernel"))
        cases.push_back(
            {"/sys/kernel", "outputPath '/sys/kernel' cannot be written: creating a file in it fails: ", false});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const Errors errors = judge(c.path);
        if (c.exact)
        {
            EXPECT_EQ(errors, c.said.empty() ? Errors{} : Errors{c.said});
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(c.said, 0), 0u) << errors[0];
        // The system's reason follows.
        EXPECT_GT(errors[0].size(), c.said.size()) << errors[0];
    }
    // Nothing was made or left, nothing truncated.
    for (const char* name : {"empty", "read-only"})
        EXPECT_TRUE(fs::is_empty(dir / name)) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "kept"), fs::directory_iterator()), 1);
    std::ifstream kept(dir / "kept" / "analog.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier");
    EXPECT_FALSE(fs::exists(dir / "linked-target.csv"));
    EXPECT_TRUE(fs::is_symlink(dir / "linked" / "analog.csv"));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe" / "analog.csv"));
}

// The binary writers go back to the start of a file to write its counts, which a named pipe
// cannot take ("Illegal seek" at the export, after the whole recording): refused before, naming
// the file and why. A text export into the same pipe is written to its reader.
TEST(RecordDataValidation, ABinaryExportIntoANamedPipeIsRefused)
{
    namespace fs = std::filesystem;
    TemporaryFolder folder{"kez-validation"};
    const fs::path dir = folder.Path();
    ASSERT_EQ(::mkfifo((dir / "analog_1.bin").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "analog.csv").c_str(), 0600), 0);
    const auto judge = [&](const char* exportType) {
        RecordDataOptions options;
        ReadJsonText(options, Edit(kTimed, {{"/exportType", exportType}}));
        options.mOutputPath = dir;
        return ValidateRecordDataOptions(options);
    };
    EXPECT_EQ(judge(R"("Binary")"),
              Errors{"outputPath '" + dir.string() + "' cannot be written: '" + (dir / "analog_1.bin").string() +
                     "' cannot be replaced: it is a named pipe, which cannot go back to what was written (Illegal "
                     "seek)"});
    EXPECT_EQ(judge(R"("Csv")"), Errors{});
}

// `mkfifo out/analog.csv; cat out/analog.csv > copy.csv &`: the reader waits at the pipe while
// the settings are judged, twice (before and after the instrument is found). Opening and
// closing the pipe for the look ended its reading (the first look gave it the end; the second
// found no reader and refused the export). The system shows a writer that came and went as a
// hang-up at the read end.
TEST(RecordDataValidation, AReaderAtTheExportsNamedPipeSeesNoWriterComeAndGo)
{
    namespace fs = std::filesystem;
    TemporaryFolder folder{"kez-validation"};
    const fs::path pipe = folder / "analog.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RecordDataOptions options;
    ReadJsonText(options, kTimed);
    options.mOutputPath = folder.Path();
    EXPECT_EQ(ValidateRecordDataOptions(options), Errors{});
    EXPECT_EQ(ValidateRecordDataOptions(options, FourChannels()), Errors{});
    pollfd looked = {reader, POLLIN, 0};
    EXPECT_EQ(::poll(&looked, 1, 0), 0) << "the reader saw a writer leave";
    ::close(reader);
}

// The export makes its folder with create_directories, which makes at most 1000 missing
// folders for one path and fails with "File name too long" beyond, however short the path: a
// path 1,001 folders deep passed the look and the export failed after the whole recording. The
// look at a deep folder is quick and leaves nothing.
TEST(RecordDataValidation, AnOutputPathDeeperThanTheExportMakesIsRefused)
{
    namespace fs = std::filesystem;
    TemporaryFolder folder{"kez-validation"};
    const auto judge = [&](size_t depth) {
        std::string path = folder.Path().string();
        for (size_t i = 0; i < depth; ++i)
            path += "/a";
        RecordDataOptions options;
        ReadJsonText(options, kTimed);
        options.mOutputPath = path;
        return std::make_pair(path, ValidateRecordDataOptions(options));
    };
    EXPECT_EQ(judge(1000).second, Errors{});
    const auto [path, errors] = judge(1001);
    EXPECT_EQ(errors, Errors{"outputPath '" + ShortenForMessage(path) +
                             "' cannot be made: its 1001 missing folders are more than the 1000 made for one path "
                             "(File name too long)"});
    EXPECT_TRUE(fs::is_empty(folder.Path()));
}

}  // namespace
}  // namespace Zelkor::Testing
