// A timed capture that cannot complete: what it holds while it waits and what it writes. The
// session is fed by hand; the stretches the channels hold together are drawn as whole
// waveforms of 100 µs chunks, with gaps between them where a stretch ends.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordedRuns.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;
using Graph::GraphInterval;
using Graph::GraphTime;

const GraphTime T0(1'700'000'000'000, 0.0);

// Ends a capture that could not complete as its time-out does, and exports what it holds: the
// files written.
std::vector<fs::path> ExportAfterItsTimeOut(StartedSession& session)
{
    session->FinishProcessing();
    const CompletionOutcome outcome = session->JudgeStored(CompletionOutcome::CompletionTimedOut);
    EXPECT_EQ(outcome, CompletionOutcome::CompletionTimedOut);
    session->TrimAndSummarise(CompletenessOf(outcome));
    return session->Export();
}

GraphTime At(double us) { return T0 + us * 1e-6; }
GraphInterval Span(double fromUs, double toUs) { return {At(fromUs), At(toUs)}; }

AnalogChannel Analog(int32_t channel) { return AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe10x}; }

// A stretch drawn as one whole waveform: its begin and its length in chunks of 100 µs.
struct Drawn
{
    double mFromUs;
    uint64_t mChunks;
};

// `count` waveforms of `chunks` chunks from `fromUs` on, each `everyUs` after the one before.
std::vector<Drawn> Repeated(double fromUs, int count, uint64_t chunks, double everyUs)
{
    std::vector<Drawn> drawn;
    for (int k = 0; k < count; ++k)
        drawn.push_back({fromUs + everyUs * k, chunks});
    return drawn;
}

std::vector<Drawn> Join(std::vector<Drawn> a, const std::vector<Drawn>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Joined(const std::vector<std::string>& notes) { return fmt::format("{}", fmt::join(notes, "\n")); }

bool HasNote(const std::vector<std::string>& notes, const std::string& text)
{
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& note) { return note.find(text) != std::string::npos; });
}

// The rows of an exported analog.csv: every row one sample period.
size_t Rows(const fs::path& csv)
{
    const auto lines = ReadLines(csv);
    return lines.empty() ? 0 : lines.size() - 1;
}

TEST(HeldStretch, TheFirstThatHoldsTheDurationElseTheTrulyLongest)
{
    struct Case
    {
        const char* mName;
        std::optional<GraphInterval> mHeld;
        RecordedRuns mRuns;
        std::optional<GraphInterval> mExpected;
    };
    const double d = 0.0004;  // 400 µs
    const Case cases[] = {
        {"nothing yet", std::nullopt, {}, std::nullopt},
        {"one still growing, as far as it has come", std::nullopt, {Span(0, 300)}, Span(0, 300)},
        {"one that holds the duration counts at once", std::nullopt, {Span(0, 700)}, Span(0, 400)},
        {"a full stretch early, then only pieces",
         std::nullopt,
         {Span(0, 600), Span(700, 900), Span(1000, 1200), Span(1300, 1500)},
         Span(0, 400)},
        {"the first full stretch, not a later longer one",
         std::nullopt,
         {Span(0, 200), Span(300, 800), Span(900, 1100), Span(1200, 2100)},
         Span(300, 700)},
        {"the longest stretch in the middle",
         std::nullopt,
         {Span(0, 200), Span(300, 650), Span(700, 900), Span(1000, 1200)},
         Span(300, 650)},
        {"the first of equal stretches", std::nullopt, {Span(0, 300), Span(400, 700), Span(800, 1100)}, Span(0, 300)},
        {"one held before stays against shorter ones",
         Span(0, 350),
         {Span(2000, 2200), Span(2300, 2500)},
         Span(0, 350)},
        {"one held before gives way to a longer one",
         Span(0, 250),
         {Span(2000, 2300), Span(2400, 2500)},
         Span(2000, 2300)},
        {"one held before that holds the duration is final", Span(0, 400), {Span(2000, 3000)}, Span(0, 400)},
        {"one held before gives way to a later full one", Span(0, 350), {Span(2000, 2500)}, Span(2000, 2400)},
        {"no time together", std::nullopt, {Span(300, 300)}, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        const std::optional<GraphInterval> held = HeldStretch(c.mHeld, c.mRuns, d);
        ASSERT_EQ(held.has_value(), c.mExpected.has_value());
        if (!held)
            continue;
        EXPECT_NEAR(held->mBegin.GetDifferenceSeconds(c.mExpected->mBegin), 0.0, 1e-12);
        EXPECT_NEAR(held->mEnd.GetDifferenceSeconds(c.mExpected->mEnd), 0.0, 1e-12);
    }
}

// Two analog channels hold the drawn stretches together; a smart cable that never delivers
// (when it is enabled) keeps the capture from completing. What is written is the first duration
// they held together without a gap, whole, or else the longest such stretch, however long the
// capture went on after it; the notes and the recorded duration read back against the file.
TEST(TimedCaptureThatCannotComplete, WritesTheFirstDurationHeldTogetherOrTheLongestStretch)
{
    struct Case
    {
        const char* mName;
        double mDurationSec;
        bool mQuietCable;
        std::vector<Drawn> mDrawn;
        GraphInterval mWritten;
    };
    const Case cases[] = {
        {"a full stretch early, then only pieces", 0.0004, true, Join({{0, 3}, {300, 3}}, Repeated(800, 40, 2, 300)),
         Span(0, 400)},
        {"the first full stretch, not a later longer one", 0.0004, true,
         Join(Join({{0, 2}, {300, 5}}, Repeated(900, 20, 2, 300)), {{7000, 9}}), Span(300, 700)},
        {"the longest stretch in the middle", 0.001, false,
         Join(Join(Repeated(0, 3, 2, 300), {{900, 5}}), Repeated(1500, 40, 2, 300)), Span(900, 1400)},
        {"the longest stretch in the middle, beside a cable that never delivers", 0.001, true,
         Join(Join(Repeated(0, 3, 2, 300), {{900, 5}}), Repeated(1500, 40, 2, 300)), Span(900, 1400)},
        {"the first of equal stretches", 0.001, false, Repeated(0, 40, 3, 400), Span(0, 300)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        const TemporaryFolder folder{"rec-cannot-complete"};
        std::vector<EnabledChannel> channels{Analog(0), Analog(1)};
        if (c.mQuietCable)
            channels.push_back(LogicAnalyzerChannel{0, 0, std::nullopt});
        DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(10));
        timings.mStreamLagSeconds = 0.0001;
        StartedSession session(RecordingOptions(channels, TimedCaptureSettings{c.mDurationSec}, folder / "out"),
                               timings);
        uint64_t id = 1;
        for (const Drawn& drawn : c.mDrawn)
        {
            for (uint8_t channel : {0, 1})
                session.Waveform(channel, id, At(drawn.mFromUs), drawn.mChunks, drawn.mChunks);
            ++id;
        }
        const std::vector<fs::path> files = ExportAfterItsTimeOut(session);
        ASSERT_FALSE(session->GetExportError().has_value()) << *session->GetExportError();
        const std::vector<std::string> notes = session->GetNotes();

        const RecordingAccount& account = session->Account();
        const double seconds = c.mWritten.mEnd.GetDifferenceSeconds(c.mWritten.mBegin);
        for (size_t i : {size_t{0}, size_t{1}})
        {
            const size_t at = c.mQuietCable ? i + 1 : i;  // the cable is listed first
            EXPECT_NEAR(account.mChannels.at(at).mWritten.mBegin.GetDifferenceSeconds(c.mWritten.mBegin), 0.0, 1e-9);
            EXPECT_NEAR(account.mChannels.at(at).mWritten.mEnd.GetDifferenceSeconds(c.mWritten.mEnd), 0.0, 1e-9);
        }
        // The file holds that stretch, one row a sample.
        EXPECT_EQ(Rows(folder / "out" / "analog.csv"), static_cast<size_t>(std::llround(seconds * 1e6)));
        if (c.mQuietCable)
        {
            // A channel that holds nothing leaves no time together, and is named.
            EXPECT_EQ(session->GetRecordedSpan().mSeconds, 0.0);
            EXPECT_TRUE(HasNote(notes, "LA 0.0 has no data to export")) << Joined(notes);
        }
        else
        {
            EXPECT_NEAR(session->GetRecordedSpan().mSeconds, seconds, 1e-9);
            const std::string note =
                ShortRecordingNote(session->Options().mCaptureSettings, account, session->Channels());
            EXPECT_EQ(note.rfind(fmt::format("asked for {} s; the channels hold {} s together",
                                             NoteSeconds(c.mDurationSec), NoteSeconds(seconds)),
                                 0),
                      0u)
                << note;
        }
    }
}

// Beside a channel that has delivered nothing, or has stopped, a recording can complete only
// once that channel's data comes (again), no more than the lag before the newest data: every
// channel, analog or digital, holds the stretch set aside for the result and that lag, not the
// duration before the newest data, and still writes the whole stretch.
TEST(TimedCaptureThatCannotComplete, HoldsTheStretchAndOnlyTheLagBesideAChannelThatIsOut)
{
    struct Case
    {
        const char* mName;
        bool mCableDelivers;
        GraphInterval mWritten;
        int64_t mHeldWaveforms;  // those that meet the written stretch
    };
    const Case cases[] = {
        {"a cable that never delivers", false, Span(0, 1000), 5},
        {"a cable that stopped", true, Span(0, 300), 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        const TemporaryFolder folder{"rec-one-out"};
        DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(10));
        timings.mStreamLagSeconds = 0.0001;
        StartedSession session(RecordingOptions({Analog(0), Analog(1), DerivedDigitalChannel{0, 0.5, 1.5, std::nullopt},
                                                 LogicAnalyzerChannel{0, 0, std::nullopt}},
                                                TimedCaptureSettings{0.001}, folder / "out"),
                               timings);
        if (c.mCableDelivers)
            session.Cable(0, 0, T0, {300}, true);
        // 20 ms of 200 µs waveforms one after the other, and a derived channel (1 MHz) that
        // keeps pace.
        constexpr int kCount = 100;
        for (int k = 0; k < kCount; ++k)
        {
            session.Derived(0, T0, {100, 100}, k == 0);
            for (uint8_t channel : {0, 1})
                session.Waveform(channel, static_cast<uint64_t>(k + 1), At(200.0 * k));
        }
        // The streams come in pieces of 200 µs, which they show as their lag: what could still
        // complete begins twice that before the newest data. The duration before it would hold
        // five more waveforms.
        constexpr double kShownLagUs = 400.0;
        const GraphTime from = At(200.0 * kCount - kShownLagUs) - 1e-9;
        // The intake plans as it takes each message in: nothing to wait for.
        const std::optional<GraphTime> point = session->ReleasePoint();
        ASSERT_TRUE(point.has_value());
        EXPECT_FALSE(*point < from) << *point;
        session->FinishProcessing();
        for (uint8_t channel : {0, 1})
        {
            AnalogRecorder& analog = session->AnalogRecorders().at(channel);
            EXPECT_LE(CountWaveforms(*analog.mCollection), 2);
            ASSERT_NE(analog.mHeldCopy, nullptr);
            EXPECT_EQ(CountWaveforms(*analog.mHeldCopy), c.mHeldWaveforms);
        }
        // The derived channel likewise: the lag in its collection, the stretch (a sample either
        // side) in its copy.
        DerivedDigitalRecorder& derived = session->DerivedRecorders().at(0);
        EXPECT_GE(derived.mCollection.GetReader().GetSampleInterval().mBegin, 200 * kCount - 400);
        ASSERT_NE(derived.mHeldCopy, nullptr);
        const Graph::SampleInterval copied = derived.mHeldCopy->GetReader().GetSampleInterval();
        EXPECT_EQ(copied.mBegin, 0);
        // Up to a sample past the stretch's end, as far as the channel had stored when it set it aside.
        const int64_t writtenEnd = std::llround(c.mWritten.mEnd.GetDifferenceSeconds(T0) * 1e6);
        EXPECT_GE(copied.mEnd, writtenEnd);
        EXPECT_LE(copied.mEnd, writtenEnd + 2);

        const CompletionOutcome outcome = session->JudgeStored(CompletionOutcome::CompletionTimedOut);
        ASSERT_EQ(outcome, CompletionOutcome::CompletionTimedOut);
        session->TrimAndSummarise(CompletenessOf(outcome));
        ASSERT_FALSE(session->Export().empty());
        const RecordingAccount& account = session->Account();
        for (size_t at : {size_t{1}, size_t{2}, size_t{3}})  // the cable is listed first
        {
            SCOPED_TRACE(at);
            EXPECT_NEAR(account.mChannels.at(at).mWritten.mBegin.GetDifferenceSeconds(c.mWritten.mBegin), 0.0, 1e-9);
            EXPECT_NEAR(account.mChannels.at(at).mWritten.mEnd.GetDifferenceSeconds(c.mWritten.mEnd), 0.0, 1e-9);
        }
        const double seconds = c.mWritten.mEnd.GetDifferenceSeconds(c.mWritten.mBegin);
        EXPECT_EQ(Rows(folder / "out" / "analog.csv"), static_cast<size_t>(std::llround(seconds * 1e6)));
        // The derived channel's column: a row at its begin and each change after, every 100 µs,
        // and one at its end.
        const auto digital = ReadLines(folder / "out" / "digital.csv");
        ASSERT_FALSE(digital.empty());
        EXPECT_EQ(digital.size() - 1, static_cast<size_t>(std::llround(seconds * 1e4)) + 1);
    }
}

// Each channel is judged by its own data: an analog channel that stops while the other goes on has
// stopped, though the oscilloscope's stream goes on, and the capture holds the stretch both held
// and only the lag before the newest data, not all that came since.
TEST(TimedCaptureThatCannotComplete, AnAnalogChannelThatStopsWhileTheOtherGoesOnHasStopped)
{
    DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(10));
    timings.mStreamLagSeconds = 0.0001;
    StartedSession session(RecordingOptions({Analog(0), Analog(1)}, TimedCaptureSettings{0.001}), timings);
    // 200 µs waveforms one after the other: both channels to 400 µs, then channel 0 alone to 20 ms.
    constexpr int kCount = 100;
    for (int k = 0; k < kCount; ++k)
        for (uint8_t channel : {0, 1})
            if (channel == 0 || k < 2)
                session.Waveform(channel, static_cast<uint64_t>(k + 1), At(200.0 * k));
    const std::optional<GraphInterval> held = session->HeldStretch();
    ASSERT_TRUE(held.has_value());
    EXPECT_NEAR(held->mBegin.GetDifferenceSeconds(At(0)), 0.0, 1e-9);
    EXPECT_NEAR(held->mEnd.GetDifferenceSeconds(At(400)), 0.0, 1e-9);
    // The pieces of 200 µs show as the lag: what could still complete begins twice that before the
    // newest data.
    const std::optional<GraphTime> point = session->ReleasePoint();
    ASSERT_TRUE(point.has_value());
    EXPECT_FALSE(*point < At(200.0 * kCount - 400.0) - 1e-9) << *point;
    session->FinishProcessing();
}

// Channels that delivered data but never held any time together: every file that holds none of
// the written span is named in a note, a smart cable's digital file too.
TEST(TimedCaptureThatCannotComplete, NamesEveryFileThatHoldsNothingWhereTheChannelsHeldNoTimeTogether)
{
    struct Case
    {
        const char* mName;
        ExportType mExport;
    };
    for (const Case c : {Case{"CSV", ExportType::Csv}, Case{"binary", ExportType::Binary}})
    {
        SCOPED_TRACE(c.mName);
        const TemporaryFolder folder{"rec-no-time-together"};
        StartedSession session(RecordingOptions({Analog(0), LogicAnalyzerChannel{0, 0, std::nullopt}},
                                                TimedCaptureSettings{0.0004}, folder / "out")
                                   .Export(c.mExport),
                               CompletionMargin(std::chrono::milliseconds(10)));
        // The cable holds 0..500 µs, then again 2700..2900 µs, where the waveforms have just
        // ended: it shares no time with them.
        session.Cable(0, 0, T0, {200, 300}, true);
        session.Cable(0, 0, At(2700), {200}, true);
        for (uint64_t id = 1; id <= 5; ++id)
            session.Waveform(0, id, At(1000.0 + 300.0 * static_cast<double>(id)));
        session->FinishProcessing();
        session->TrimAndSummarise(Completeness::Incomplete);
        session->Export();
        // The result's notes: the session's and the one on a short recording, which alone says
        // that the channels hold no time together.
        std::vector<std::string> notes = session->GetNotes();
        notes.push_back(
            ShortRecordingNote(session->Options().mCaptureSettings, session->Account(), session->Channels()));
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [](const std::string& note) {
                                    return note.find("time in common") != std::string::npos ||
                                           note.find("time together") != std::string::npos;
                                }),
                  1)
            << Joined(notes);
        EXPECT_TRUE(HasNote(notes, "asked for 0.0004 s; the recorded channels hold no time together")) << Joined(notes);
        EXPECT_TRUE(HasNote(notes, "LA 0.0 has no data to export")) << Joined(notes);
        EXPECT_TRUE(HasNote(notes, "analog 0 has no waveform to export")) << Joined(notes);
        EXPECT_EQ(session->GetRecordedSpan().mSeconds, 0.0);
    }
}

// A cable whose data ended before the oscilloscope's first waveform holds nothing of any span the
// recording can write, as one that never delivered: the analog channels write what they hold.
TEST(TimedCaptureThatCannotComplete, ACableThatStoppedBeforeTheFirstWaveformHoldsNothingOfTheSpan)
{
    const TemporaryFolder folder{"rec-stopped-before"};
    StartedSession session(RecordingOptions({Analog(0), LogicAnalyzerChannel{0, 0, std::nullopt}},
                                            TimedCaptureSettings{0.001}, folder / "out"),
                           CompletionMargin(std::chrono::milliseconds(10)));
    session.Cable(0, 0, T0, {500}, true);
    for (uint64_t id = 1; id <= 10; ++id)
        session.Waveform(0, id, At(1000.0 + 200.0 * static_cast<double>(id - 1)));
    session->FinishProcessing();
    const CompletionOutcome outcome = session->JudgeStored(CompletionOutcome::CompletionTimedOut);
    ASSERT_EQ(outcome, CompletionOutcome::CompletionTimedOut);
    session->TrimAndSummarise(CompletenessOf(outcome));
    session->Export();
    const std::vector<std::string> notes = session->GetNotes();
    EXPECT_FALSE(session->HoldsWhatWasAsked());
    EXPECT_TRUE(HasNote(notes, "LA 0.0 has no data to export")) << Joined(notes);
    const RecordingAccount& account = session->Account();
    EXPECT_NEAR(account.mChannels.at(1).mWritten.mBegin.GetDifferenceSeconds(At(1000)), 0.0, 1e-9);
    EXPECT_NEAR(account.mChannels.at(1).mWritten.mEnd.GetDifferenceSeconds(At(2000)), 0.0, 1e-9);
    EXPECT_EQ(Rows(folder / "out" / "analog.csv"), 1000u);
}

// A cable whose data ended before the oscilloscope's first waveform is not taken for stopped within
// the lag allowance after that waveform (it may only lag), and a silent cable keeps the capture from
// completing: meanwhile what the others hold together from the first waveform on must stay, so that
// the recording writes their first duration, not a later one. LA 0.0 silent, LA 0.1 0-1.3 ms, the
// derived channel from 0 on, A0 300 µs waveforms from 3 ms, within a lag allowance of 1 ms.
TEST(TimedCaptureThatCannotComplete, WritesTheFirstDurationBesideACableThatEndedBeforeTheFirstWaveform)
{
    const TemporaryFolder folder{"rec-ended-before-first"};
    DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(10));
    timings.mStreamLagSeconds = 0.001;
    StartedSession session(
        RecordingOptions({Analog(0), DerivedDigitalChannel{0, 0.5, 1.5, std::nullopt},
                          LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{0, 1, std::nullopt}},
                         TimedCaptureSettings{0.00185}, folder / "out"),
        timings);
    session.Cable(0, 1, T0, {1300}, true);
    session.Derived(0, T0, {3000}, true);
    for (int k = 0; k < 20; ++k)
    {
        session.Derived(0, T0, {300});
        session.Waveform(0, static_cast<uint64_t>(k + 1), At(3000.0 + 300.0 * k), 3, 3);
    }
    const std::optional<GraphInterval> held = session->HeldStretch();
    ASSERT_TRUE(held.has_value());
    EXPECT_NEAR(held->mBegin.GetDifferenceSeconds(At(3000)), 0.0, 1e-9);
    EXPECT_NEAR(held->mEnd.GetDifferenceSeconds(At(4850)), 0.0, 1e-9);

    ExportAfterItsTimeOut(session);
    ASSERT_FALSE(session->GetExportError().has_value()) << *session->GetExportError();
    const RecordingAccount& account = session->Account();
    EXPECT_NEAR(account.mInterval.mBegin.GetDifferenceSeconds(At(3000)), 0.0, 1e-9);
    EXPECT_NEAR(account.mInterval.mEnd.GetDifferenceSeconds(At(4850)), 0.0, 1e-9);
    EXPECT_EQ(Rows(folder / "out" / "analog.csv"), 1850u);
    const std::vector<std::string> notes = session->GetNotes();
    EXPECT_TRUE(HasNote(notes, "LA 0.0 has no data to export")) << Joined(notes);
    EXPECT_TRUE(HasNote(notes, "LA 0.1 has no data to export")) << Joined(notes);
}

// A cable whose stream broke off and restarted after the stretch the recording keeps, beside one
// that never delivers: the hole lies outside what is written, so every file is exported. A0 holds
// 0-20 ms, LA 0.0 0-5 ms and again from 6 ms, LA 0.1 nothing.
TEST(TimedCaptureThatCannotComplete, ExportsAroundARestartAfterTheStretchItKeeps)
{
    const TemporaryFolder folder{"rec-restart-after"};
    StartedSession session(RecordingOptions({Analog(0), LogicAnalyzerChannel{0, 0, std::nullopt},
                                             LogicAnalyzerChannel{0, 1, std::nullopt}},
                                            TimedCaptureSettings{0.00305}, folder / "out")
                               .Export(ExportType::Binary),
                           CompletionMargin(std::chrono::milliseconds(10)));
    session.Cable(0, 0, T0, {2500, 2500}, true);
    session.Cable(0, 0, At(6000), {7000, 7000}, true);
    for (uint64_t id = 1; id <= 20; ++id)
        session.Waveform(0, id, At(1000.0 * static_cast<double>(id - 1)), 10, 10);
    const std::vector<fs::path> files = ExportAfterItsTimeOut(session);
    ASSERT_FALSE(session->GetExportError().has_value()) << *session->GetExportError();
    const fs::path out = folder / "out";
    EXPECT_EQ(files.size(), 3u);
    // What A0 and LA 0.0 held together first, the whole 3.05 ms; LA 0.1's file only its header.
    const std::vector<ExportedWaveform> analog = ReadWaveformFile(out / "analog_0.bin");
    ASSERT_FALSE(analog.empty());
    const std::vector<DigitalStretch> cable = ReadDigitalFile(out / "digital_0.bin");
    ASSERT_FALSE(cable.empty());
    EXPECT_NEAR(cable.front().mBeginSec, analog.front().mBeginSec, 1e-9);
    EXPECT_NEAR(cable.back().mEndSec - cable.front().mBeginSec, 0.00305, 2e-6);
    EXPECT_TRUE(ReadDigitalFile(out / "digital_1.bin").empty());
}

}  // namespace
}  // namespace Zelkor::Testing
