// Cables late, far behind or stopped beside the oscilloscope, end to end on the emulated
// instrument: a timed capture beside a cable whose first data comes late and then lags writes
// its whole duration; a triggered capture of five channels beside cables seconds behind
// completes with the triggers it writes; a triggered capture beside a cable that stopped holds
// no more than its latest triggers however long the oscilloscope goes on; and a timed capture
// beside a cable that stopped before the first waveform writes the analog channels' duration.
// Every file is read back and held against the result.
#include "kez/recorder/DataRecorder.h"
#include "kez/recorder/RecordedRuns.h"
#include "kez/recorder/testing/CaptureWaits.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/WaitUntil.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace Zelkor::Testing::CablesLateBehindOrStopped {
namespace {

namespace fs = std::filesystem;
using Graph::GraphInterval;

const AnalogChannel kAnalog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
const AnalogChannel kAnalog1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};
const LogicAnalyzerChannel kCable00{0, 0, std::nullopt};
const LogicAnalyzerChannel kCable01{0, 1, std::nullopt};

std::string Described(const RecordDataResult& result)
{
    return fmt::format("successful {}, {} s, errors [{}], notes [{}]", result.mSuccessful, result.mRecordedDurationSec,
                       result.mErrors.empty() ? "" : result.mErrors.front().mMessage, fmt::join(result.mNotes, " | "));
}

bool Noted(const RecordDataResult& result, const std::string& text)
{
    return std::find(result.mNotes.begin(), result.mNotes.end(), text) != result.mNotes.end();
}

double EndOf(const ExportedWaveform& waveform)
{
    return waveform.mBeginSec + static_cast<double>(waveform.mSamples.size()) / waveform.mSampleRateHz;
}

// A timed capture's analog files `channels` each hold `seconds` of samples from one begin,
// without a hole; returns that begin (0 when a file holds nothing).
double ExpectAnalogFilesHold(const fs::path& out, const std::vector<int>& channels, double seconds)
{
    double begin = 0.0;
    for (const int channel : channels)
    {
        SCOPED_TRACE(fmt::format("analog_{}.bin", channel));
        const std::vector<ExportedWaveform> file = ReadWaveformFile(out / fmt::format("analog_{}.bin", channel));
        EXPECT_FALSE(file.empty());
        if (file.empty())
            return 0.0;
        const double period = 1.0 / file.front().mSampleRateHz;
        double held = 0.0;
        for (size_t i = 0; i < file.size(); ++i)
        {
            held += static_cast<double>(file[i].mSamples.size()) * period;
            if (i > 0)
            {
                EXPECT_NEAR(file[i].mBeginSec, EndOf(file[i - 1]), 0.5 * period) << "a hole before waveform " << i;
            }
        }
        EXPECT_NEAR(held, seconds, 1.5 * period);
        if (channel == channels.front())
            begin = file.front().mBeginSec;
        EXPECT_NEAR(file.front().mBeginSec, begin, 1e-9);
    }
    return begin;
}

// --- a timed capture beside a cable whose first data comes late and lags ----------------------

// The cable sends nothing until halfway through the oscilloscope's third waveform, and every
// packet of it then comes the parameter's milliseconds late: its first data reaches the host
// long after the first waveforms the capture held.
class LateAndLaggingCable : public testing::TestWithParam<int>, public EmulatedRecording
{
protected:
    LateAndLaggingCable()
        : EmulatedRecording(fmt::format("kez:program-in-flash,late-cables=3,cable-lags={}", GetParam()))
    {
        // The cable sends nothing before the oscilloscope starts: its wait only delays the start.
        mWaits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(100);
        // The capture completes once 50 ms are held together; only one that cannot waits this
        // long (a loaded sanitizer build may bring little more than 50 ms of data in seconds).
        mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(10000);
    }
};

// Complete, and both files hold the whole 50 ms from one begin, the cable's without a gap.
TEST_P(LateAndLaggingCable, ATimedCaptureWritesItsWholeDuration)
{
    const RecordDataResult result =
        Record(Options({kAnalog0, kCable00}, TimedCaptureSettings{0.05}).Ratio(16).Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_TRUE(result.mSuccessful);
    EXPECT_TRUE(result.mErrors.empty());
    EXPECT_NEAR(result.mRecordedDurationSec, 0.05, 1e-9);
    const double begin = ExpectAnalogFilesHold(mOut, {0}, 0.05);
    const std::vector<DigitalStretch> cable = ReadDigitalFile(mOut / "digital_0.bin");
    ASSERT_EQ(cable.size(), 1u);
    // Each file holds the span from its sample nearest to either end (the exporter's rounding),
    // and the span may begin between two of the oscilloscope's samples: where the plan let go of
    // what lay before the newest data less the duration and the lag allowance, a time on no
    // stream's grid. So the cable's cut, at the span's begin within half of its own 1 ns sample,
    // lies within half an analog sample (16 ns at ratio 16) of the analog file's first sample,
    // before or after it.
    constexpr double within = 0.5 * 16e-9 + 0.5e-9;
    EXPECT_NEAR(cable.front().mBeginSec, begin, within);
    EXPECT_NEAR(cable.front().mEndSec, begin + 0.05, within);
}

// Milliseconds behind: beyond the floor of the lag allowance.
INSTANTIATE_TEST_SUITE_P(Behind, LateAndLaggingCable, testing::Values(150, 300));

// --- a triggered capture beside cables seconds behind ---------------------------------------

// Every cable packet comes two seconds late: the waveforms of those two seconds wait for the
// cable's data to decide their triggers.
class CablesSecondsBehind : public testing::Test, public EmulatedRecording
{
protected:
    CablesSecondsBehind() : EmulatedRecording("kez:program-in-flash,cable-lags=2000") {}
};

// The five channels, three whole waveforms of 100 + 900 samples: complete, with the three
// triggers on both analog channels and every digital channel's data over them.
TEST_F(CablesSecondsBehind, ATriggeredCaptureOfFiveChannelsCompletes)
{
    const RecordDataResult result =
        Record(Options({kAnalog0, kAnalog1, DerivedDigitalChannel{1, -0.5, 0.5, std::nullopt}, kCable00, kCable01},
                       TriggeredSettings(3, kFirstWaveformDeadlineSec).Samples(100, 900).Level(0.0).Hysteresis(0.05))
                   .Ratio(64)
                   .Threshold(1.2)
                   .Derived()
                   .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    ASSERT_TRUE(result.mSuccessful);
    const std::vector<ExportedWaveform> analog[] = {ReadWaveformFile(mOut / "analog_0.bin"),
                                                    ReadWaveformFile(mOut / "analog_1.bin")};
    ASSERT_EQ(analog[0].size(), 3u);
    ASSERT_EQ(analog[1].size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(analog[1][i].mTriggerSec, analog[0][i].mTriggerSec, 0.5 / analog[0][i].mSampleRateHz) << i;
    size_t digitalFiles = 0;
    for (const fs::path& file : result.mExportedFiles)
    {
        if (file.filename().string().rfind("digital", 0) != 0)
            continue;
        SCOPED_TRACE(file.filename().string());
        ++digitalFiles;
        const std::vector<DigitalStretch> digital = ReadDigitalFile(file);
        ASSERT_FALSE(digital.empty());
        EXPECT_LE(digital.front().mBeginSec, analog[0].front().mBeginSec + 1e-9);
        EXPECT_GE(digital.back().mEndSec, EndOf(analog[0].back()) - 1e-9);
    }
    EXPECT_EQ(digitalFiles, 3u);
    EXPECT_NEAR(result.mRecordedDurationSec, EndOf(analog[0].back()) - analog[0].front().mBeginSec, 1e-9);
    // Nothing is let go for the cables' lag. On a slow host the emulated oscilloscope's own stream
    // can come later still (seconds behind the cables under ThreadSanitizer on two busy cores): its
    // first triggers then come after the cables' data of them went, while it had delivered
    // nothing, and only those are let go, for that reason.
    for (const std::string& note : result.mNotes)
    {
        if (note.find("let go") != std::string::npos)
        {
            EXPECT_NE(note.find("since the data of logic analyzer channel 0.0 and logic analyzer channel 0.1 did not "
                                "reach them in time"),
                      std::string::npos)
                << note;
        }
    }
}

// --- a triggered capture beside a cable that stopped ----------------------------------------

// The cable on port 0 sends its first 30 ms and nothing after, while the oscilloscope goes on:
// no trigger after it can ever be covered.
class StoppedCableBesideATriggeredCapture : public testing::Test, public EmulatedRecording
{
protected:
    StoppedCableBesideATriggeredCapture() : EmulatedRecording("kez:program-in-flash,cable-stops=30") {}
};

// What the analog channels hold, as HoldingOnceStored lists it: by channel its stretches
// (stored, set aside, or whole waveforms waiting for the verdict on their triggers; one a
// waveform, as they do not follow on), and the earliest and newest time among them.
struct Held
{
    std::vector<size_t> mWaveforms;
    std::optional<Graph::GraphTime> mBegin;
    std::optional<Graph::GraphTime> mEnd;
};

Held AnalogHeld(const std::vector<DataRecorderSession::ChannelHolding>& holding,
                const std::vector<RecordedChannel>& channels)
{
    Held held;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        if (!channels[i].Analog())
            continue;
        const std::vector<GraphInterval>& stored = holding.at(i).mStored;
        held.mWaveforms.push_back(stored.size());
        for (const GraphInterval& waveform : stored)
        {
            held.mBegin = held.mBegin ? std::min(*held.mBegin, waveform.mBegin) : waveform.mBegin;
            held.mEnd = held.mEnd ? std::max(*held.mEnd, waveform.mEnd) : waveform.mEnd;
        }
    }
    return held;
}

// Both analog channels and both channels of the cable that stops, three whole waveforms of
// 100 + 900 samples asked for, CSV. No stream but the oscilloscope's moves on, so no lag widens
// what the capture may wait for. Once the oscilloscope's data has gone on far past the cable's
// end, the analog channels hold, whenever the processing thread has caught up, no more than the
// latest triggers (the three a capture that does not complete keeps, and one the next may pass),
// and none of the data behind them, however long the oscilloscope goes on. At the end the files
// hold nothing, each named, and hundreds of waveforms went as the capture went on.
TEST_F(StoppedCableBesideATriggeredCapture, HoldsNoMoreThanTheLatestTriggersWhileTheOscilloscopeGoesOn)
{
    // At ratio 1000 on the square of analog channel 1, which then changes level every sample: a
    // trigger a millisecond, data the processing thread keeps up with in any build, so that it
    // is seen caught up again and again.
    const RecordDataOptions options =
        Options({kAnalog0, kAnalog1, kCable00, kCable01},
                TriggeredSettings(3, 30.0).Samples(100, 900).Channel(1).Level(0.0).Hysteresis(0.05))
            .Ratio(1000)
            .Threshold(1.2);
    DataRecorder recorder(Device(), options, mWaits.mTimings);
    std::vector<int32_t> missing{7};
    recorder.WaitForInstruments(missing, 5);
    ASSERT_TRUE(missing.empty());
    recorder.StartRecording();
    DataRecorderSession& session = recorder.Session();

    // The cable's data ends 30 ms after its first sample, before the oscilloscope's begins (it
    // starts once that first data reached the host). Looked at from 0.3 s after the earliest
    // analog data seen, three times the lag allowance's floor, once the capture lets go of both
    // channels' triggers (it stops waiting for the cable once the oscilloscope's data has gone on
    // past it by the allowance, which the lags a slow host shows widen: the data's time alone
    // cannot tell when), until 0.5 s after it, two hundred triggers, and until more than a hundred
    // of each channel went.
    constexpr double kLookFrom = 0.3;
    constexpr double kLookUntil = 0.5;
    constexpr uint64_t kLetGoAtLeast = 100;
    const auto leastLetGo = [&] { return std::min(session.WholeWaveformsLetGo(0), session.WholeWaveformsLetGo(1)); };
    std::optional<Graph::GraphTime> first;
    std::vector<size_t> most;
    size_t looks = 0;
    const bool wentOn = WaitUntil([&] {
        // Before the look: one that follows the first trigger let go.
        const uint64_t wentBefore = leastLetGo();
        const Held held = AnalogHeld(session.HoldingOnceStored(), session.Channels());
        if (!held.mBegin)
            return false;
        first = first ? std::min(*first, *held.mBegin) : *held.mBegin;
        const double past = held.mEnd->GetDifferenceSeconds(*first);
        if (past >= kLookFrom && wentBefore > 0)
        {
            ++looks;
            most.resize(held.mWaveforms.size());
            for (size_t channel = 0; channel < most.size(); ++channel)
                most[channel] = std::max(most[channel], held.mWaveforms[channel]);
        }
        return past >= kLookUntil && wentBefore > kLetGoAtLeast;
    });
    ASSERT_TRUE(wentOn) << "the oscilloscope's data did not go on, or the capture did not let go of its triggers: "
                        << session.WholeWaveformsLetGo(0) << " and " << session.WholeWaveformsLetGo(1) << " went";
    ASSERT_EQ(most.size(), 2u);
    for (size_t channel = 0; channel < most.size(); ++channel)
        EXPECT_LE(most[channel], 4u) << "analog channel " << channel << ": the most it held, in " << looks << " looks";

    // It cannot complete: ended here as its limit would end it.
    recorder.StopRecording();
    session.FinishProcessing();
    ASSERT_EQ(session.JudgeStored(CompletionOutcome::CompletionTimedOut), CompletionOutcome::CompletionTimedOut);
    session.TrimAndSummarise(Completeness::Incomplete);
    ASSERT_FALSE(recorder.Export().empty());
    EXPECT_FALSE(recorder.GetExportError());
    // The header alone; the cable's columns read X throughout, as the notes say.
    EXPECT_EQ(ReadLines(mOut / "analog.csv").size(), 1u);
    EXPECT_EQ(session.GetRecordedSpan().mSeconds, 0.0);
    const std::vector<std::string> notes = recorder.GetNotes();
    const auto noted = [&](const std::string& text) {
        return std::any_of(notes.begin(), notes.end(),
                           [&](const std::string& note) { return note.find(text) != std::string::npos; });
    };
    // Beside the cable that stopped: the waveforms went as the capture went on, hundreds of them.
    for (const int channel : {0, 1})
    {
        const std::regex letGo(
            fmt::format(R"(analog channel {}: (\d+) whole waveforms were let go as the capture went on, )"
                        R"(since the data of logic analyzer channel 0\.0.*)",
                        channel));
        std::smatch match;
        const auto note = std::find_if(notes.begin(), notes.end(),
                                       [&](const std::string& text) { return std::regex_match(text, match, letGo); });
        ASSERT_NE(note, notes.end()) << fmt::format("{}", fmt::join(notes, "\n"));
        EXPECT_GT(std::stoull(match[1].str()), kLetGoAtLeast) << *note;
    }
    for (const char* cable : {"LA 0.0", "LA 0.1"})
        EXPECT_TRUE(noted(fmt::format("{} has no data to export; its column in digital.csv reads X", cable)))
            << fmt::format("{}", fmt::join(notes, "\n"));
}

// --- a timed capture beside a cable that stopped before the first waveform -------------------

// The cable on port 0 sends its first 100 ms and nothing after: it stopped before the
// oscilloscope's first waveform (the oscilloscope starts once the cable's first data has
// reached the host, and takes long to start).
class CableStoppedBeforeTheFirstWaveform : public testing::Test, public EmulatedRecording
{
protected:
    CableStoppedBeforeTheFirstWaveform() : EmulatedRecording("kez:program-in-flash,cable-stops=100")
    {
        // The capture cannot complete: its wait ends once the analog channels hold the half
        // second together, as the plan holds it for the result.
        mWaits.mTimings.mWaitEndsOnce = [](DataRecorderSession& session) {
            const std::optional<GraphInterval> held = session.HeldStretch();
            return held && HoldsDuration(*held, 0.5);
        };
    }
};

// The cable holds nothing of any span the recording can write, as one that never delivered:
// the analog files hold the whole half second from one begin, the cable's file nothing, named.
TEST_F(CableStoppedBeforeTheFirstWaveform, ATimedCaptureWritesTheAnalogChannelsDuration)
{
    const RecordDataResult result = Record(
        Options({kAnalog0, kAnalog1, kCable00}, TimedCaptureSettings{0.5}).Ratio(1000).Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    ExpectAnalogFilesHold(mOut, {0, 1}, 0.5);
    EXPECT_TRUE(ReadDigitalFile(mOut / "digital_0.bin").empty());
    // A channel that holds nothing leaves no time together.
    EXPECT_EQ(result.mRecordedDurationSec, 0.0);
    EXPECT_TRUE(Noted(result, "LA 0.0 has no data to export; digital_0.bin holds only its header"));
}

}  // namespace
}  // namespace Zelkor::Testing::CablesLateBehindOrStopped
