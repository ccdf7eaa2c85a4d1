// What the files hold, end to end on the emulated instrument with a fault on some channels and
// not the others: every channel's files are read back and held against every figure and note
// of the result.
#include "kez/recorder/testing/CaptureWaits.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace Zelkor::Testing::WhatTheFilesHold {
namespace {

namespace fs = std::filesystem;

std::string Described(const RecordDataResult& result)
{
    return fmt::format("successful {}, {} s, errors [{}], notes [{}]", result.mSuccessful, result.mRecordedDurationSec,
                       result.mErrors.empty() ? "" : result.mErrors.front().mMessage, fmt::join(result.mNotes, " | "));
}

bool HasNote(const RecordDataResult& result, const std::string& note)
{
    return std::find(result.mNotes.begin(), result.mNotes.end(), note) != result.mNotes.end();
}

AnalogChannel Analog(int32_t channel) { return AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe1x}; }

// A rising edge through 0 V on analog channel 0, 100 + 900 samples a waveform.
TriggeredSettings RisingEdgeOnChannel0(int32_t minWaveforms, double timeoutSec)
{
    return TriggeredSettings(minWaveforms, timeoutSec).Samples(100, 900).Hysteresis(0.05);
}

// The waveform files of analog channels 0 .. count - 1.
std::vector<std::vector<ExportedWaveform>> WaveformFiles(const fs::path& out, int32_t count)
{
    std::vector<std::vector<ExportedWaveform>> files;
    for (int32_t channel = 0; channel < count; ++channel)
        files.push_back(ReadWaveformFile(out / fmt::format("analog_{}.bin", channel)));
    return files;
}

// Every file holds the same triggers; the result's duration is their span.
void ExpectTheSameTriggers(const std::vector<std::vector<ExportedWaveform>>& files, const RecordDataResult& result)
{
    for (const auto& file : files)
    {
        ASSERT_EQ(file.size(), files.front().size());
        for (size_t i = 0; i < file.size(); ++i)
            EXPECT_NEAR(file[i].mTriggerSec, files.front()[i].mTriggerSec, 0.5 / file[i].mSampleRateHz) << i;
    }
    if (files.front().empty())
    {
        EXPECT_EQ(result.mRecordedDurationSec, 0.0);
        return;
    }
    const ExportedWaveform& last = files.front().back();
    const double end = last.mBeginSec + static_cast<double>(last.mSamples.size()) / last.mSampleRateHz;
    EXPECT_NEAR(result.mRecordedDurationSec, end - files.front().front().mBeginSec, 1e-9);
}

class WhatTheFilesHold : public testing::Test, public EmulatedRecording
{
protected:
    explicit WhatTheFilesHold(const char* devices) : EmulatedRecording(devices)
    {
        // Only a capture that cannot complete waits it out. The first waveforms can take half a
        // second to come in on a loaded machine under the sanitizers, and every test here needs some.
        mWaits.mTimings.mCompletionMargin = std::chrono::milliseconds(3000);
    }
};

// The waveforms the notes say were let go as the capture went on, on every channel together.
uint64_t WaveformsLetGo(const RecordDataResult& result)
{
    const std::regex letGo(R"(analog channel \d+: (\d+) .*let go.*)");
    uint64_t count = 0;
    std::smatch match;
    for (const std::string& note : result.mNotes)
        if (std::regex_match(note, match, letGo))
            count += std::stoull(match[1].str());
    return count;
}

// Analog channel 1 loses the last chunk of every second waveform, channel 0 nothing: the capture
// completes with the triggers both hold, every other one, and writes only those. Channel 1 is
// behind: its chunks of a trigger come after channel 0's, and channel 0 may be on to the next
// trigger before channel 1 has finished the last. Only the triggers channel 1 lost go, so channel
// 0 lets go at most one waveform before each one it writes; a recorder that took a trigger
// channel 1 was still completing for lost let dozens go before it completed.
class OneChannelLosesEveryOtherTrigger : public WhatTheFilesHold
{
protected:
    OneChannelLosesEveryOtherTrigger() : WhatTheFilesHold("kez:program-in-flash,drop-last-chunk-of-channel=1") {}
};

TEST_F(OneChannelLosesEveryOtherTrigger, CompletesWithTheTriggersBothHold)
{
    const RecordDataResult result =
        Record(Options({Analog(0), Analog(1)},
                       TriggeredSettings(3, kFirstWaveformDeadlineSec).Samples(100, 30000).Hysteresis(0.1))
                   .Ratio(1)
                   .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_TRUE(result.mSuccessful);
    const auto files = WaveformFiles(mOut, 2);
    ExpectTheSameTriggers(files, result);
    EXPECT_GE(files.front().size(), 3u);
    EXPECT_LE(WaveformsLetGo(result), files.front().size());
    // Whole waveforms only, of one length.
    for (const auto& file : files)
        for (const ExportedWaveform& waveform : file)
            EXPECT_EQ(waveform.mSamples.size(), files.front().front().mSamples.size());
}

// Every second chunk packet is lost, and the instrument sends the three channels' chunks of a
// trigger in turn: each trigger is lost on one of them, so none can be written.
class EachTriggerLostOnOneChannel : public WhatTheFilesHold
{
protected:
    EachTriggerLostOnOneChannel() : WhatTheFilesHold("kez:program-in-flash,drop-waveform-chunks=2") {}
};

// The capture cannot complete: its wait ends once analog channels 0 and 1, which hold the
// triggers in turn, have each had more than the three whole waveforms asked for.
TEST_F(EachTriggerLostOnOneChannel, NothingIsWrittenAndTheResultSaysSo)
{
    mWaits.mTimings.mWaitEndsOnce = [came0 = OnceWholeWaveformsCame(0, 3),
                                     came1 = OnceWholeWaveformsCame(1, 3)](DataRecorderSession& session) {
        const bool enough0 = came0(session);
        return came1(session) && enough0;
    };
    const RecordDataResult result =
        Record(Options({Analog(0), Analog(1), Analog(2)}, RisingEdgeOnChannel0(3, kFirstWaveformDeadlineSec))
                   .Ratio(8)
                   .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    const auto files = WaveformFiles(mOut, 3);
    ExpectTheSameTriggers(files, result);
    EXPECT_TRUE(files.front().empty());
    EXPECT_TRUE(HasNote(result,
                        "asked for 3 whole waveforms of every analog channel; the files hold 0 of analog 0, 0 of "
                        "analog 1, 0 of analog 2"));
    EXPECT_TRUE(HasNote(result, "analog channel 1 holds 0 of the 3 whole waveforms asked for"));
    // Every file is only its header, and one note says so of each, whatever each stored.
    for (int32_t channel = 0; channel < 3; ++channel)
    {
        EXPECT_TRUE(
            HasNote(result, fmt::format("analog {0} has no waveform to export; analog_{0}.bin holds only its header",
                                        channel)));
        const std::string name = fmt::format("analog {} ", channel);
        const std::string longName = fmt::format("analog channel {} ", channel);
        EXPECT_EQ(std::count_if(result.mNotes.begin(), result.mNotes.end(),
                                [&](const std::string& note) {
                                    return (note.starts_with(name) || note.starts_with(longName)) &&
                                           note.find("no waveform") != std::string::npos;
                                }),
                  1);
    }
}

// Every third chunk packet is lost and the instrument goes away mid-stream: the capture ends
// short, and each note counts what the files hold. The removal ends it: the trigger's time-out
// is far longer than the first waveforms take to come on a busy machine.
class LossyLinkThenRemoval : public WhatTheFilesHold
{
protected:
    LossyLinkThenRemoval() : WhatTheFilesHold("kez:program-in-flash,drop-waveform-chunks=3,removal-mid-stream") {}
};

TEST_F(LossyLinkThenRemoval, TheNotesCountTheTriggersTheFilesHold)
{
    const RecordDataResult result =
        Record(Options({Analog(0), Analog(1)}, RisingEdgeOnChannel0(100000, 60.0)).Ratio(8).Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    const auto files = WaveformFiles(mOut, 2);
    ExpectTheSameTriggers(files, result);
    const size_t held = files.front().size();
    EXPECT_GT(held, 0u);
    EXPECT_TRUE(
        HasNote(result, fmt::format("asked for 100000 whole waveforms of every analog channel; the files hold {} "
                                    "of analog 0, {} of analog 1",
                                    held, held)));
    for (int32_t channel : {0, 1})
        EXPECT_TRUE(HasNote(
            result, fmt::format("analog channel {} holds {} of the 100000 whole waveforms asked for", channel, held)));
}

// Every fourth chunk packet is lost, and a waveform of the analog channel is seven chunks long:
// every one has a gap, while the cable's data is whole. The note names the channel whose gap
// ended the stretch kept, and where the gap lies.
class AnalogGapBesideAHealthyCable : public WhatTheFilesHold
{
protected:
    AnalogGapBesideAHealthyCable() : WhatTheFilesHold("kez:program-in-flash,drop-waveform-chunks=4") {}
};

TEST_F(AnalogGapBesideAHealthyCable, TheNoteNamesTheChannelAndWhereItsGapLies)
{
    const RecordDataResult result =
        Record(Options({Analog(0), LogicAnalyzerChannel{0, 1, std::nullopt}}, TimedCaptureSettings{0.005})
                   .Ratio(104)
                   .Threshold(1.2)
                   .Export(ExportType::Binary));
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    // The stretch kept ends at a gap of the analog channel, or where its data ends when the
    // capture stopped right after it.
    const std::regex gap(".*what ends them: analog channel 0 has (a gap from|no data after) ([0-9.e+-]+) (to "
                         "([0-9.e+-]+) )?s");
    std::smatch match;
    const auto note = std::find_if(result.mNotes.begin(), result.mNotes.end(),
                                   [&](const std::string& text) { return std::regex_match(text, match, gap); });
    ASSERT_NE(note, result.mNotes.end());
    EXPECT_EQ(note->find("logic analyzer channel"), std::string::npos) << *note;
    // The gap begins where the stretch kept ends: the files' end.
    const auto waveforms = ReadWaveformFile(mOut / "analog_0.bin");
    ASSERT_FALSE(waveforms.empty());
    size_t samples = 0;
    for (const ExportedWaveform& waveform : waveforms)
        samples += waveform.mSamples.size();
    const double kept = static_cast<double>(samples) / waveforms.front().mSampleRateHz;
    EXPECT_NEAR(std::stod(match[2]), kept, 1e-9);
    EXPECT_NEAR(result.mRecordedDurationSec, kept, 1e-9);
    if (match[4].matched)
    {
        EXPECT_GT(std::stod(match[4]), std::stod(match[2]));
    }
    // The cable's file holds the same stretch, to the sample.
    const auto digital = ReadDigitalFile(mOut / "digital_1.bin");
    ASSERT_EQ(digital.size(), 1u);
    EXPECT_NEAR(digital.front().mEndSec - digital.front().mBeginSec, kept, 2e-9);
}

}  // namespace
}  // namespace Zelkor::Testing::WhatTheFilesHold
