// A triggered capture beside a cable whose data breaks off and restarts, fed by hand a millisecond
// at a time: the triggers it covered before its gap still count, with one another and with what a
// second, lagging cable covers later; none counts together with a trigger after the gap, whose
// data the files could not hold without the hole.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::RestartedCable {
namespace {

using Graph::GraphTime;

// LA 0.0 keeps pace with the oscilloscope but for [120 ms, 140 ms); LA 0.1 delivers from the
// start, 80 ms behind it. The first trigger at 82.5 ms.
constexpr uint64_t kGapBeginMs = 120;
constexpr uint64_t kGapEndMs = 140;
constexpr uint64_t kLagMs = 80;
constexpr double kFirstTriggerMs = 82.5;

// How LA 0.0's data breaks off: it sends nothing, or an undecodable packet and packets that have
// no place, until its restart.
ZELKOR_ENUM(BreakOff, Silence, Undecodable)

struct Case
{
    const char* mName;
    double mPaceMs;  // 0: a single trigger
    int32_t mAsked;
    BreakOff mBreak;
    uint64_t mCompleteAtMs;       // the step after which the capture is complete
    std::vector<double> mKeptMs;  // the triggers the files hold
};

TEST(RestartedCable, TheTriggersItCoveredBeforeItsGapStillCount)
{
    const Case cases[] = {
        // LA 0.1 covers the first trigger at 162.7 ms, after LA 0.0 restarted.
        {"one trigger", 0.0, 1, BreakOff::Silence, 163, {82.5}},
        {"one trigger, broken off by an undecodable packet", 0.0, 1, BreakOff::Undecodable, 163, {82.5}},
        {"the first of many", 10.0, 1, BreakOff::Silence, 163, {82.5}},
        {"the first of two, the second after the gap", 60.0, 1, BreakOff::Silence, 163, {82.5}},
        {"three before the gap", 10.0, 3, BreakOff::Silence, 183, {82.5, 92.5, 102.5}},
        {"three before the gap, broken off by an undecodable packet",
         10.0,
         3,
         BreakOff::Undecodable,
         183,
         {82.5, 92.5, 102.5}},
        // Two before the gap, one inside it: the three after it complete the capture.
        {"too few before the gap", 20.0, 3, BreakOff::Silence, 263, {142.5, 162.5, 182.5}},
        {"too few before the gap, broken off by an undecodable packet",
         20.0,
         3,
         BreakOff::Undecodable,
         263,
         {142.5, 162.5, 182.5}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TemporaryFolder folder;
        StartedSession session(
            RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                              LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{0, 1, std::nullopt}},
                             TriggeredSettings(c.mAsked, 1.0), folder.Path())
                .Ratio(1)
                .Export(ExportType::Binary));
        const auto triggerStart = [&](uint64_t k) {
            return kTriggerZero + 0.001 * (kFirstTriggerMs + c.mPaceMs * static_cast<double>(k));
        };
        const GraphTime restart = kTriggerZero + 0.001 * kGapEndMs;
        uint64_t next = 0;  // the next waveform to send
        std::optional<uint64_t> completeAt;
        for (uint64_t ms = 1; ms <= 400 && !completeAt; ++ms)
        {
            // The data of [ms - 1, ms).
            const uint64_t from = ms - 1;
            if (from < kGapBeginMs)
                session.Cable(0, 0, kTriggerZero, {500, 500}, from == 0);
            else if (from >= kGapEndMs)
                session.Cable(0, 0, restart, {500, 500}, from == kGapEndMs);
            else if (c.mBreak == BreakOff::Undecodable)
                session->OnLogicAnalyzerData(
                    session->PortRecorders().at(0),
                    DigitalBatch({from == kGapBeginMs
                                      ? Undecodable(0, kSessionCableConfiguration, kTriggerZero)
                                      : DigitalElement(0, kSessionCableConfiguration, kTriggerZero, {500, 500})}));
            if (ms > kLagMs)
                session.Cable(0, 1, kTriggerZero, {500, 500}, ms == kLagMs + 1);
            // The waveforms that ended by now.
            while ((c.mPaceMs > 0.0 || next == 0) && !(triggerStart(next) + 0.0002 > kTriggerZero + 0.001 * ms))
            {
                session.Waveform(0, next, triggerStart(next));
                ++next;
            }
            if (session->IsCollectionComplete())
                completeAt = ms;
        }
        ASSERT_EQ(completeAt, c.mCompleteAtMs);
        session->FinishProcessing();
        session->TrimAndSummarise(Completeness::Complete);
        EXPECT_TRUE(session->HoldsWhatWasAsked());
        session->Export();
        ASSERT_FALSE(session->GetExportError().has_value()) << *session->GetExportError();
        // In tenths of a millisecond after the first one kept.
        std::vector<long> kept;
        for (const ExportedWaveform& waveform : ReadWaveformFile(folder.Path() / "analog_0.bin"))
            kept.push_back(std::lround(waveform.mTriggerSec * 1e4));
        std::vector<long> asked;
        for (const double ms : c.mKeptMs)
            asked.push_back(std::lround((ms - c.mKeptMs.front()) * 10.0));
        EXPECT_EQ(kept, asked);
        // Triggers before the gap that were let go: the notes say why.
        const auto notes = session->GetNotes();
        if (c.mKeptMs.front() > kGapEndMs)
        {
            EXPECT_NE(std::find(notes.begin(), notes.end(),
                                "analog channel 0: 2 whole waveforms were let go as the capture went on, since the "
                                "data of logic analyzer channel 0.0 broke off after them, before the capture could "
                                "complete"),
                      notes.end())
                << fmt::format("{}", fmt::join(notes, "\n"));
        }
        for (const std::string& note : notes)
            EXPECT_EQ(note.find("began before"), std::string::npos) << note;
    }
}

}  // namespace
}  // namespace Zelkor::Testing::RestartedCable
