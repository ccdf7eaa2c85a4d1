// The account of what the files hold, over channels filled by hand as the trim leaves them: what
// each channel writes, the span every channel holds, its holes, whether that is what was asked
// for, and the note of a recording that ended short.
#include "kez/recorder/RecordingAccount.h"

#include "kez/recorder/DataRecorderChannels.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor::Testing::AccountTable {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;

const GraphTime T0(1'700'000'000'000, 0.0);
GraphTime At(double us) { return T0 + us * 1e-6; }
double Us(const GraphTime& t) { return t.GetDifferenceSeconds(T0) * 1e6; }

// Half a sample at 1 MHz: where a piece that follows on may begin.
constexpr double kHalfSample = 0.5e-6;

// The recorders of smart-cable port 0 and of the analog inputs, filled with what their
// collections store and what the intake would have noted of it.
class RecordedByHand
{
public:
    // Waveform `id` of analog `channel`, sample 0 at `beginUs`: two chunks of 100 µs.
    void Waveform(int32_t channel, uint64_t id, double beginUs)
    {
        AnalogRecorder& analog = AnalogOf(channel);
        const auto chunks = WaveformChunks(static_cast<uint8_t>(channel), id, At(beginUs));
        analog.ProcessData(*chunks);
        const GraphInterval piece{At(beginUs), At(beginUs + 200)};
        analog.mCollectedInterval =
            HasLength(analog.mCollectedInterval) ? GraphInterval{analog.mCollectedInterval.mBegin, piece.mEnd} : piece;
        ExtendRuns(analog.mCollectedRuns, piece, kHalfSample);
    }
    // An analog channel that delivers nothing.
    void Silent(int32_t channel) { AnalogOf(channel); }
    // Channel `channel` of port 0 holds [fromUs, toUs); a piece after a hole restarts its stream.
    void Cable(int32_t channel, double fromUs, double toUs)
    {
        LogicAnalyzerPortRecorder& port = mPorts[0];
        port.mChannelSettings.try_emplace(channel, LogicAnalyzerChannel{0, channel, std::nullopt});
        port.mCollections.try_emplace(channel);
        const KezDigitalMessage element = DigitalElement(channel, kSessionCableConfiguration, At(fromUs),
                                                         {static_cast<int64_t>(toUs - fromUs)}, true);
        port.ProcessData(element);
        AdvanceCollectedInterval(port.mCollectedIntervals[channel], element);
        AdvanceCollectedRuns(port.mCollectedRuns[channel], element);
    }

    std::vector<RecordedChannel> Channels() { return ListRecordedChannels(mPorts, mDerived, mAnalog); }

private:
    AnalogRecorder& AnalogOf(int32_t channel)
    {
        AnalogRecorder& analog = mAnalog[channel];
        analog.mSettings = AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe10x};
        return analog;
    }

    std::map<int32_t, LogicAnalyzerPortRecorder> mPorts;
    std::map<int32_t, DerivedDigitalRecorder> mDerived;
    std::map<int32_t, AnalogRecorder> mAnalog;
};

// What one channel writes: from where to where (nothing: no data), and of a triggered capture's
// analog channel the begins of the waveforms whose triggers it writes.
struct Writes
{
    bool any = false;
    double fromUs = 0;
    double toUs = 0;
    std::vector<double> waveformsUs;
};
Writes From(double fromUs, double toUs, std::vector<double> waveformsUs = {})
{
    return {true, fromUs, toUs, std::move(waveformsUs)};
}
const Writes kNothing;

struct Case
{
    const char* name;
    CaptureSettings capture;
    std::function<void(RecordedByHand&)> record;
    std::pair<double, double> intervalUs;  // the export interval the trim left
    std::vector<Writes> writes;            // per channel: cables, then analog inputs
    std::pair<double, double> spanUs;
    double seconds;
    std::vector<std::pair<double, double>> heldUs;  // timed: the stretches every channel holds
    bool holdsWhatWasAsked;
    std::string note;  // ShortRecordingNote of a recording that does not
};

std::string Listed(const std::vector<std::string>& notes) { return fmt::format("{}", fmt::join(notes, "\n")); }

TEST(RecordingAccount, WhatEachChannelWritesAndWhatTheyHoldTogether)
{
    const TriggeredSettings two(2, 1.0);
    const std::vector<Case> cases = {
        {"timed, every channel holds the duration",
         TimedCaptureSettings{0.0004},
         [](RecordedByHand& r) {
             r.Waveform(0, 1, 0);
             r.Waveform(0, 2, 200);
             r.Cable(0, 0, 500);
         },
         {0, 400},
         {From(0, 400), From(0, 400)},
         {0, 400},
         0.0004,
         {{0, 400}},
         true,
         ""},
        // The span runs from the first to the last sample, but the duration counts only what
        // every channel holds: 400 of its 600 µs.
        {"timed, a hole in the analog channel",
         TimedCaptureSettings{0.0006},
         [](RecordedByHand& r) {
             r.Waveform(0, 1, 0);
             r.Waveform(0, 2, 400);
             r.Cable(0, 0, 700);
         },
         {0, 600},
         {From(0, 600), From(0, 600)},
         {0, 600},
         0.0004,
         {{0, 200}, {400, 600}},
         false,
         "asked for 0.0006 s; the channels hold 0.0004 s together, of the 0.0006 s from the first to the last "
         "sample kept: 0 to 0.0002 s, 0.0004 to 0.0006 s; the hole lies between them; what ends them: analog "
         "channel 0 has a gap from 0.0002 to 0.0004 s"},
        // The cable's restart is bridged in its file, and still a hole in the time held.
        {"timed, two holes, one in each channel",
         TimedCaptureSettings{0.001},
         [](RecordedByHand& r) {
             for (int k = 0; k < 5; ++k)
                 if (k != 3)
                     r.Waveform(0, static_cast<uint64_t>(k + 1), 200.0 * k);
             r.Cable(0, 0, 300);
             r.Cable(0, 400, 1000);
         },
         {0, 1000},
         {From(0, 1000), From(0, 1000)},
         {0, 1000},
         0.0007,
         {{0, 300}, {400, 600}, {800, 1000}},
         false,
         "asked for 0.001 s; the channels hold 0.0007 s together, of the 0.001 s from the first to the last sample "
         "kept: 0 to 0.0003 s, 0.0004 to 0.0006 s, 0.0008 to 0.001 s; the 2 holes lie between them; what ends "
         "them: logic analyzer channel 0.0 has a gap from 0.0003 to 0.0004 s, analog channel 0 has a gap from "
         "0.0006 to 0.0008 s"},
        {"timed, an analog channel that delivered nothing",
         TimedCaptureSettings{0.0004},
         [](RecordedByHand& r) {
             r.Cable(0, 0, 500);
             r.Silent(1);
         },
         {0, 400},
         {From(0, 400), kNothing},
         {0, 400},
         0.0,
         {},
         false,
         "asked for 0.0004 s; the recorded channels hold no time together"},
        {"triggered, every channel holds both triggers",
         two.Get(),
         [](RecordedByHand& r) {
             for (int32_t channel : {0, 1})
             {
                 r.Waveform(channel, 1, 0);
                 r.Waveform(channel, 2, 1000);
             }
             r.Cable(0, 0, 1500);
         },
         {0, 1200},
         {From(0, 1200), From(0, 1200, {0, 1000}), From(0, 1200, {0, 1000})},
         {0, 1200},
         0.0012,
         {},
         true,
         ""},
        // Channel 0 stores the trigger at 1 ms, which the others lack: no channel writes it,
        // though it lies between the triggers they all write.
        {"triggered, one channel stores a trigger the others lack",
         two.Get(),
         [](RecordedByHand& r) {
             for (int32_t channel : {0, 1, 2})
             {
                 r.Waveform(channel, 1, 0);
                 if (channel == 0)
                     r.Waveform(channel, 2, 1000);
                 r.Waveform(channel, 3, 2000);
             }
         },
         {0, 2200},
         {From(0, 2200, {0, 2000}), From(0, 2200, {0, 2000}), From(0, 2200, {0, 2000})},
         {0, 2200},
         0.0022,
         {},
         true,
         ""},
        {"triggered, one channel holds fewer triggers than asked for",
         two.Get(),
         [](RecordedByHand& r) {
             r.Waveform(0, 1, 0);
             r.Waveform(0, 2, 1000);
             r.Waveform(1, 2, 1000);
         },
         {0, 1200},
         {From(1000, 1200, {1000}), From(1000, 1200, {1000})},
         {1000, 1200},
         0.0002,
         {},
         false,
         "asked for 2 whole waveforms of every analog channel; the files hold 1 of analog 0, 1 of analog 1"},
        // A channel that delivered nothing does not keep the others' triggers from the files,
        // but the channels hold no time together.
        {"triggered, an analog channel that delivered nothing",
         two.Get(),
         [](RecordedByHand& r) {
             r.Waveform(0, 1, 0);
             r.Waveform(0, 2, 1000);
             r.Silent(1);
         },
         {0, 1200},
         {From(0, 1200, {0, 1000}), kNothing},
         {0, 1200},
         0.0,
         {},
         false,
         "asked for 2 whole waveforms of every analog channel; the files hold 2 of analog 0, 0 of analog 1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordedByHand recorded;
        c.record(recorded);
        std::vector<RecordedChannel> channels = recorded.Channels();
        const GraphInterval interval{At(c.intervalUs.first), At(c.intervalUs.second)};
        const RecordingAccount account = AccountRecording(c.capture, channels, interval, false);

        EXPECT_EQ(account.mInterval, interval);
        ASSERT_EQ(account.mChannels.size(), c.writes.size());
        for (size_t i = 0; i < c.writes.size(); ++i)
        {
            SCOPED_TRACE(channels[i].Name());
            const ChannelAccount& written = account.mChannels[i];
            EXPECT_EQ(HasLength(written.mWritten), c.writes[i].any);
            if (c.writes[i].any)
            {
                EXPECT_NEAR(Us(written.mWritten.mBegin), c.writes[i].fromUs, 1e-6);
                EXPECT_NEAR(Us(written.mWritten.mEnd), c.writes[i].toUs, 1e-6);
            }
            std::vector<GraphTime> triggers;
            for (const double us : c.writes[i].waveformsUs)
                triggers.push_back(
                    WaveformChunk(static_cast<uint8_t>(channels[i].Number()), 1, At(us), 0).GetTriggerTime());
            EXPECT_EQ(written.mTriggers, triggers);
        }

        const RecordedSpan& span = account.mSpan;
        EXPECT_NEAR(Us(span.mInterval.mBegin), c.spanUs.first, 1e-6);
        EXPECT_NEAR(Us(span.mInterval.mEnd), c.spanUs.second, 1e-6);
        EXPECT_NEAR(span.mSeconds, c.seconds, 1e-12);
        ASSERT_EQ(span.mHeld.size(), c.heldUs.size());
        for (size_t k = 0; k < c.heldUs.size(); ++k)
        {
            EXPECT_NEAR(Us(span.mHeld[k].mBegin), c.heldUs[k].first, 1e-6) << k;
            EXPECT_NEAR(Us(span.mHeld[k].mEnd), c.heldUs[k].second, 1e-6) << k;
        }
        EXPECT_EQ(span.mGaps, c.heldUs.empty() ? 0 : c.heldUs.size() - 1);
        EXPECT_EQ(account.mHoldsWhatWasAsked, c.holdsWhatWasAsked);
        if (!c.holdsWhatWasAsked)
        {
            EXPECT_EQ(ShortRecordingNote(c.capture, account, channels), c.note);
        }
    }
}

// The notes of a triggered capture that falls short name each analog channel that writes fewer
// whole waveforms than asked for, whatever it stored.
TEST(RecordingAccount, ShortTriggeredNotesNameEachChannelThatWritesTooFew)
{
    RecordedByHand recorded;
    for (int32_t channel : {0, 1})
        for (uint64_t k = 0; k < 3; ++k)
            if (channel == 0 || k != 1)
                recorded.Waveform(channel, k + 1, 1000.0 * static_cast<double>(k));
    recorded.Cable(0, 0, 3000);
    std::vector<RecordedChannel> channels = recorded.Channels();
    const RecordingAccount account =
        AccountRecording(TriggeredSettings(3, 1.0).Get(), channels, {At(0), At(2200)}, false);
    const std::vector<std::string> notes = ShortTriggeredNotes(account, channels, 3);
    const std::vector<std::string> expected{"analog channel 0 holds 2 of the 3 whole waveforms asked for",
                                            "analog channel 1 holds 2 of the 3 whole waveforms asked for"};
    EXPECT_EQ(notes, expected) << Listed(notes);
    EXPECT_FALSE(account.mHoldsWhatWasAsked);
}

// Of a triggered capture, the analog channels write the triggers they all hold that are the same
// trigger (overlap in time) as one the ledger decided to keep, and no other: each kept span counts
// wherever it lies in the list, a long one that overlaps several among them.
TEST(RecordingAccount, ATriggeredCaptureWritesOnlyTheKeptTriggers)
{
    struct KeptCase
    {
        const char* name;
        std::vector<std::pair<double, double>> keptUs;  // in time order
        std::vector<double> writtenUs;                  // the begins of the waveforms written
    };
    // Both channels hold the waveforms at 0, 1, 2, 3 and 4 ms, 200 µs each.
    const KeptCase cases[] = {
        {"every second one", {{0, 200}, {2000, 2200}, {4000, 4200}}, {0, 2000, 4000}},
        {"a span inside a waveform, and one that only touches another", {{800, 1000}, {1100, 1150}}, {1000}},
        {"a long span first, overlapping those after it",
         {{0, 3100}, {2000, 2100}, {4000, 4200}},
         {0, 1000, 2000, 3000, 4000}},
        {"a long span among short ones", {{1000, 1200}, {1100, 3500}, {4100, 4300}}, {1000, 2000, 3000, 4000}},
        {"none kept", {}, {}},
    };
    for (const KeptCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordedByHand recorded;
        for (int32_t channel : {0, 1})
            for (uint64_t k = 0; k < 5; ++k)
                recorded.Waveform(channel, k + 1, 1000.0 * static_cast<double>(k));
        std::vector<RecordedChannel> channels = recorded.Channels();
        std::vector<GraphInterval> kept;
        for (const auto& [from, to] : c.keptUs)
            kept.push_back({At(from), At(to)});
        const RecordingAccount account =
            AccountRecording(TriggeredSettings(1, 1.0).Get(), channels, {At(0), At(4200)}, false, &kept);
        for (size_t i = 0; i < channels.size(); ++i)
        {
            std::vector<GraphTime> triggers;
            for (const double us : c.writtenUs)
                triggers.push_back(
                    WaveformChunk(static_cast<uint8_t>(channels[i].Number()), 1, At(us), 0).GetTriggerTime());
            EXPECT_EQ(account.mChannels.at(i).mTriggers, triggers) << channels[i].Name();
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing::AccountTable
