// Every enabled channel counts, end to end on the emulated instrument and read back from the
// exported files: a capture is a success only when every channel holds what was asked for,
// the channels of a triggered capture export the same triggers, and a timed capture's files
// and result end at its duration whichever channels it records.
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor::Testing::EveryChannelCounts {
namespace {

using namespace Cli;
namespace fs = std::filesystem;

bool HasNoteWith(const RecordDataResult& result, const std::string& text)
{
    return std::any_of(result.mNotes.begin(), result.mNotes.end(),
                       [&](const std::string& note) { return note.find(text) != std::string::npos; });
}

std::string Described(const RecordDataResult& result)
{
    return fmt::format("successful {}, {} s, errors [{}], notes [{}]", result.mSuccessful, result.mRecordedDurationSec,
                       result.mErrors.empty() ? "" : result.mErrors.front().mMessage, fmt::join(result.mNotes, " | "));
}

// The emulated instruments `devices` names and what they record, with the cables' threshold
// at 1.2 V.
class EveryChannelCountsTest : public testing::Test, public EmulatedRecording
{
protected:
    explicit EveryChannelCountsTest(const char* devices) : EmulatedRecording(devices) {}

    // Into mOut, afresh: a test records there more than once.
    RecordDataResult Record(std::vector<EnabledChannel> channels, CaptureSettings capture,
                            std::optional<AnalogSettings> analog, ExportType type)
    {
        fs::remove_all(mOut);
        RecordingOptions options = Options(std::move(channels), std::move(capture)).Threshold(1.2).Export(type);
        if (analog)
            options.Ratio(analog->mDownsampleRatio);
        return EmulatedRecording::Record(options);
    }
};

class HealthyInstrument : public EveryChannelCountsTest
{
protected:
    HealthyInstrument() : EveryChannelCountsTest("kez:program-in-flash") {}
};

// Every second digital packet cannot be decoded: a cable channel whose first packet is one of
// them breaks off before it delivers anything, and never restarts.
class CableChannelThatNeverDelivers : public EveryChannelCountsTest
{
protected:
    CableChannelThatNeverDelivers() : EveryChannelCountsTest("kez:program-in-flash,bad-digital-runs=2")
    {
        // The silent channel holds the wait for the cables and the capture up to their limits:
        // long enough for the other channel's data to come, no longer.
        mWaits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(3000);
        mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(3000);
    }
};

// Every third waveform chunk is lost on the way: each channel loses waveforms the other keeps.
class LossyLink : public EveryChannelCountsTest
{
protected:
    LossyLink() : EveryChannelCountsTest("kez:program-in-flash,drop-waveform-chunks=3") {}
};

class FiveCables : public EveryChannelCountsTest
{
protected:
    FiveCables() : EveryChannelCountsTest("kez:cable-on-port=1,cable-on-port=2,cable-on-port=3,cable-on-port=4") {}
};

TEST_F(CableChannelThatNeverDelivers, TheCaptureIsShortAndNamesItWhileTheOtherKeepsItsFile)
{
    const RecordDataResult result =
        Record({LogicAnalyzerChannel{0, 1, std::nullopt}, LogicAnalyzerChannel{0, 3, std::nullopt}},
               TimedCaptureSettings{0.05}, std::nullopt, ExportType::Binary);
    SCOPED_TRACE(Described(result));
    int silent = 0;
    for (const int channel : {1, 3})
    {
        const fs::path file = mOut / fmt::format("digital_{}.bin", channel);
        ASSERT_TRUE(fs::exists(file)) << file;
        const bool noData = HasNoteWith(result, fmt::format("LA 0.{} received no data", channel));
        silent += noData ? 1 : 0;
        // A channel without data is exported as a header alone; one with data keeps it.
        EXPECT_EQ(ReadDigitalFile(file).empty(), noData) << file;
    }
    ASSERT_GE(silent, 1) << "the scenario no longer leaves a channel without data";
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    // The channels hold no time together, and the result and its note say the same.
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_TRUE(HasNoteWith(result, "asked for 0.05 s; the recorded channels hold no time together"));
}

TEST_F(FiveCables, ACaptureOfCablesAloneHoldsTheDurationOnEveryOne)
{
    std::vector<EnabledChannel> channels;
    for (int32_t port = 0; port <= 4; ++port)
        channels.push_back(LogicAnalyzerChannel{port, 0, std::nullopt});
    for (int run = 0; run < 3; ++run)
    {
        const RecordDataResult result = Record(channels, TimedCaptureSettings{0.005}, std::nullopt, ExportType::Binary);
        SCOPED_TRACE(fmt::format("run {}: {}", run, Described(result)));
        ASSERT_TRUE(result.mSuccessful);
        EXPECT_NEAR(result.mRecordedDurationSec, 0.005, 1e-9);
        for (int32_t port = 0; port <= 4; ++port)
        {
            const auto stretches = ReadDigitalFile(mOut / fmt::format("digital_{}.bin", port * 4));
            ASSERT_EQ(stretches.size(), 1u) << port;
            EXPECT_NEAR(stretches.front().mBeginSec, 0.0, 1e-9) << port;
            // The file's last run ends within a sample (1 ns) of the duration.
            EXPECT_NEAR(stretches.front().mEndSec, 0.005, 1.5e-9) << port;
        }
    }
}

// Through 0 V on analog channel 0, unless Channel picks another.
TriggeredSettings RisingEdge(int32_t minWaveforms)
{
    // A generous time-out: only a run that fails waits it out, and under the sanitizers the
    // stream the previous recording left running can take seconds to give way to the new
    // configuration's.
    return TriggeredSettings(minWaveforms, 60).Samples(100, 100).Hysteresis(0.05);
}

// The channels' completed waveforms come one chunk at a time, so the capture may complete
// while one channel holds a waveform more than another: a few runs to meet that. At ratio 1000
// on the square of analog channel 1, which then changes level every sample: a waveform every
// 0.2 ms, a few MB/s that any build decodes as they come, so that no run starts behind a backlog
// of the one before (on channel 0's sine at ratio 8 the stream fills the link's 400 MB/s, which
// a loaded sanitizer build takes in far more slowly).
TEST_F(HealthyInstrument, EveryChannelOfATriggeredCaptureExportsTheSameTriggers)
{
    const AnalogChannel a0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
    const AnalogChannel a1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};
    for (int run = 0; run < 5; ++run)
    {
        const RecordDataResult result =
            Record({a0, a1}, RisingEdge(2).Channel(1), AnalogSettings{1000}, ExportType::Binary);
        SCOPED_TRACE(fmt::format("run {}: {}", run, Described(result)));
        ASSERT_TRUE(result.mSuccessful);
        const std::vector<ExportedWaveform> first = ReadWaveformFile(mOut / "analog_0.bin");
        const std::vector<ExportedWaveform> second = ReadWaveformFile(mOut / "analog_1.bin");
        ASSERT_GE(first.size(), 2u);
        ASSERT_EQ(first.size(), second.size());
        for (size_t i = 0; i < first.size(); ++i)
        {
            EXPECT_DOUBLE_EQ(first[i].mTriggerSec, second[i].mTriggerSec) << i;
            EXPECT_DOUBLE_EQ(first[i].mBeginSec, second[i].mBeginSec) << i;
            EXPECT_EQ(first[i].mSamples.size(), second[i].mSamples.size()) << i;
        }
        // The span they hold together: from the first waveform's first sample to the end of the
        // last one's last.
        const ExportedWaveform& last = first.back();
        const double end = last.mBeginSec + static_cast<double>(last.mSamples.size()) / last.mSampleRateHz;
        EXPECT_NEAR(result.mRecordedDurationSec, end - first.front().mBeginSec, 1e-9);
    }
}

// A waveform that one channel lost between two triggers both hold is left out of the other's
// file too: the files hold the same triggers, and the result the span from the first to the last.
TEST_F(LossyLink, EveryChannelExportsOnlyTheTriggersAllOfThemHold)
{
    const AnalogChannel a0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
    const AnalogChannel a1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};
    const TriggeredSettings triggered = RisingEdge(3).Samples(100, 900);
    const RecordDataResult result = Record({a0, a1}, triggered, AnalogSettings{8}, ExportType::Binary);
    SCOPED_TRACE(Described(result));
    const std::vector<ExportedWaveform> first = ReadWaveformFile(mOut / "analog_0.bin");
    const std::vector<ExportedWaveform> second = ReadWaveformFile(mOut / "analog_1.bin");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i)
    {
        // One trigger: within half a sample.
        EXPECT_NEAR(first[i].mTriggerSec, second[i].mTriggerSec, 0.5 / first[i].mSampleRateHz) << i;
        EXPECT_EQ(first[i].mSamples.size(), second[i].mSamples.size()) << i;
    }
    const ExportedWaveform& last = first.back();
    const double end = last.mBeginSec + static_cast<double>(last.mSamples.size()) / last.mSampleRateHz;
    EXPECT_NEAR(result.mRecordedDurationSec, end - first.front().mBeginSec, 1e-9);
}

// The analog storage keeps whole chunks; the files and the result end at the duration, to the
// sample, whatever the ratio.
TEST_F(HealthyInstrument, ATimedCaptureOfAnalogChannelsAloneEndsAtItsDuration)
{
    struct Case
    {
        int32_t ratio;
        double durationSec;
        ExportType type;
    };
    const AnalogChannel a2{2, 0.0, 10.0, ProbeAttenuation::Probe1x};
    for (const Case& c : {Case{1000, 0.001001, ExportType::Csv}, Case{1000, 0.001001, ExportType::Binary},
                          Case{1'300'000, 0.5, ExportType::Binary}})
    {
        const RecordDataResult result =
            Record({a2}, TimedCaptureSettings{c.durationSec}, AnalogSettings{c.ratio}, c.type);
        SCOPED_TRACE(fmt::format("ratio {}, {} s, {}: {}", c.ratio, c.durationSec,
                                 c.type == ExportType::Csv ? "CSV" : "binary", Described(result)));
        ASSERT_TRUE(result.mSuccessful);
        EXPECT_NEAR(result.mRecordedDurationSec, c.durationSec, 1e-9);
        const double rate = 1e9 / c.ratio;
        // The samples whose time lies before the end: the last one within a period of it.
        const auto wanted = static_cast<size_t>(std::ceil(c.durationSec * rate - 1e-6));
        if (c.type == ExportType::Csv)
        {
            const auto lines = ReadLines(mOut / "analog.csv");
            ASSERT_EQ(lines.size(), wanted + 1);  // the header and one row per sample
            const auto time = [&](size_t row) { return std::stod(lines[row].substr(lines[row].find(',') + 1)); };
            EXPECT_LT(time(lines.size() - 1) - time(1), c.durationSec);
            EXPECT_GE(time(lines.size() - 1) - time(1) + 1.0 / rate, c.durationSec - 1e-9);
            continue;
        }
        size_t samples = 0;
        const std::vector<ExportedWaveform> waveforms = ReadWaveformFile(mOut / "analog_2.bin");
        ASSERT_FALSE(waveforms.empty());
        for (const ExportedWaveform& waveform : waveforms)
            samples += waveform.mSamples.size();
        EXPECT_EQ(samples, wanted);
        const ExportedWaveform& last = waveforms.back();
        const double lastSample = last.mBeginSec + static_cast<double>(last.mSamples.size() - 1) / last.mSampleRateHz;
        EXPECT_LT(lastSample - waveforms.front().mBeginSec, c.durationSec);
    }
}

}  // namespace
}  // namespace Zelkor::Testing::EveryChannelCounts
