// A digital stream that stops and restarts (LA 0.0's, or derived channel 1's), fed by hand a
// millisecond at a time beside A0's waveforms of 1 ms back to back: a restart that skips nothing
// (where the data ended, or back over what the stream sent) is no gap, for completion, the store
// and the trim alike, so a complete capture writes its whole span; one that skips time is a gap
// that no file holds.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::RestartWithoutGap {
namespace {

using Graph::GraphTime;

constexpr uint64_t kChunks = 10;  // of 100 µs: a waveform of 1 ms

struct Case
{
    const char* mName;
    bool mDerived;  // derived channel 1 restarts, else LA 0.0
    // Timed: the seconds asked for; triggered (0 here): mMinWaveforms.
    double mDurationSec;
    int32_t mMinWaveforms;
    double mStopMs;     // where the stream's data ends
    double mRestartMs;  // its restart's sample 0
    uint64_t mCompleteAtMs;
    double mKeptFromMs;  // where the files begin
    double mKeptSec;
};

// The stream's runs over `ms` milliseconds at 1 MHz: low, then high each half millisecond of a
// whole one; a part of one low throughout.
std::vector<int64_t> Runs(double ms)
{
    const auto samples = static_cast<int64_t>(std::lround(ms * 1000.0));
    return samples == 1000 ? std::vector<int64_t>{500, 500} : std::vector<int64_t>{samples};
}

TEST(RestartWithoutGap, ACompleteCaptureWritesItsWholeSpan)
{
    const Case cases[] = {
        {"restarts where its data ended", false, 0.00305, 0, 2.0, 2.0, 4, 0.0, 0.00305},
        {"restarts half a millisecond back over what it sent", false, 0.00305, 0, 2.5, 2.0, 4, 0.0, 0.00305},
        // Controls: a gap of 1 ms, and restarts after the capture completed.
        {"skips a millisecond", false, 0.00305, 0, 2.0, 3.0, 7, 3.0, 0.00305},
        {"restarts where its data ended at 5 ms", false, 0.00305, 0, 5.0, 5.0, 4, 0.0, 0.00305},
        {"restarts where its data ended at 8 ms", false, 0.00305, 0, 8.0, 8.0, 4, 0.0, 0.00305},
        // Three triggers, one a millisecond, each a waveform of 1 ms.
        {"triggered, restarts where its data ended", false, 0.0, 3, 2.0, 2.0, 3, 0.0, 0.003},
        {"derived, restarts where its data ended", true, 0.00305, 0, 2.0, 2.0, 4, 0.0, 0.00305},
        {"derived, restarts half a millisecond back", true, 0.00305, 0, 2.5, 2.0, 4, 0.0, 0.00305},
        {"derived, triggered, restarts where its data ended", true, 0.0, 3, 2.0, 2.0, 3, 0.0, 0.003},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TemporaryFolder folder{"restart-without-gap"};
        const CaptureSettings capture = c.mMinWaveforms > 0 ? CaptureSettings(TriggeredSettings(c.mMinWaveforms, 1.0))
                                                            : CaptureSettings(TimedCaptureSettings{c.mDurationSec});
        const EnabledChannel digital = c.mDerived ? EnabledChannel(DerivedDigitalChannel{1, 0.5, 1.5, std::nullopt})
                                                  : EnabledChannel(LogicAnalyzerChannel{0, 0, std::nullopt});
        StartedSession session(
            RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}, digital}, capture, folder.Path())
                .Ratio(1)
                .Derived()
                .Export(ExportType::Binary));
        const auto at = [](double ms) { return kTriggerZero + ms / 1000.0; };
        const auto send = [&](double sampleZeroMs, double ms, bool isStart) {
            if (c.mDerived)
                session.Derived(1, at(sampleZeroMs), Runs(ms), isStart);
            else
                session.Cable(0, 0, at(sampleZeroMs), Runs(ms), isStart);
        };
        std::optional<uint64_t> completeAt;
        bool restarted = false;
        for (uint64_t ms = 1; ms <= 20 && !completeAt; ++ms)
        {
            // Millisecond [ms - 1, ms): A0's waveform, then the stream's data of it up to its
            // stop, and once it stopped, that of the restarted stream (from the restart on).
            const auto from = static_cast<double>(ms - 1);
            const auto to = static_cast<double>(ms);
            session.Waveform(0, ms, at(from), kChunks, kChunks);
            if (from < c.mStopMs)
                send(0.0, std::min(to, c.mStopMs) - from, from == 0.0);
            if (!(to < c.mStopMs) && to > c.mRestartMs)
            {
                send(c.mRestartMs, to - std::max(from, c.mRestartMs), !restarted);
                restarted = true;
            }
            if (session->IsCollectionComplete())
                completeAt = ms;
        }
        EXPECT_EQ(completeAt, c.mCompleteAtMs);
        if (!completeAt)
            continue;  // the rest judges a complete capture: the next row goes on
        const CompletionOutcome outcome = session->WaitForCompletion();
        EXPECT_EQ(outcome, CompletionOutcome::Complete);
        session->FinishProcessing();
        // The intake counts the stream's data where the store holds it: its data ends at the
        // same time for both (within half a sample).
        GraphTime stored;
        GraphTime collected;
        GraphTime runsEnd;
        if (c.mDerived)
        {
            DerivedDigitalRecorder& derived = session->DerivedRecorders().at(1);
            stored = derived.mCollection.GetReader().GetGraphInterval().mEnd;
            collected = derived.mCollectedInterval.mEnd;
            runsEnd = derived.mCollectedRuns.back().mEnd;
        }
        else
        {
            LogicAnalyzerPortRecorder& port = session->PortRecorders().at(0);
            stored = port.mCollections.at(0).GetReader().GetGraphInterval().mEnd;
            collected = port.mCollectedIntervals.at(0).mEnd;
            runsEnd = port.mCollectedRuns.at(0).back().mEnd;
        }
        EXPECT_NEAR(collected.GetDifferenceSeconds(stored), 0.0, 0.5 / kSessionRate);
        EXPECT_NEAR(runsEnd.GetDifferenceSeconds(stored), 0.0, 0.5 / kSessionRate);
        try
        {
            session->TrimAndSummarise(CompletenessOf(session->JudgeStored(outcome)));
        }
        catch (const std::exception& error)
        {
            ADD_FAILURE() << "the trim failed: " << error.what();
            continue;
        }
        EXPECT_TRUE(session->HoldsWhatWasAsked());
        session->Export();
        if (const std::optional<std::string> error = session->GetExportError())
        {
            ADD_FAILURE() << "the export failed: " << *error;
            continue;
        }

        const auto span = session->GetRecordedSpan();
        EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(at(c.mKeptFromMs)), 0.0, 1e-9);
        EXPECT_NEAR(span.mSeconds, c.mKeptSec, 2e-9);
        EXPECT_EQ(span.mGaps, 0u);
        // The digital file holds the whole span, as A0's does (to the sample: its last one lasts
        // a sample).
        const std::vector<DigitalStretch> file =
            ReadDigitalFile(folder.Path() / (c.mDerived ? "digital_21.bin" : "digital_0.bin"));
        const std::vector<ExportedWaveform> waveforms = ReadWaveformFile(folder.Path() / "analog_0.bin");
        EXPECT_FALSE(file.empty());
        EXPECT_FALSE(waveforms.empty());
        if (file.empty() || waveforms.empty())
            continue;
        const double written = file.back().mEndSec - file.front().mBeginSec;
        EXPECT_GE(written, c.mKeptSec - 1e-9);
        EXPECT_LE(written, c.mKeptSec + 1.0 / kSessionRate + 1e-9);
        EXPECT_NEAR(file.front().mBeginSec, waveforms.front().mBeginSec, 1e-9);
        if (c.mMinWaveforms > 0)
        {
            EXPECT_EQ(waveforms.size(), static_cast<size_t>(c.mMinWaveforms));
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing::RestartWithoutGap
