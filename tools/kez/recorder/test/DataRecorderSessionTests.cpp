// The recorder's intake, completion, storage, trim, summary and export, fed with fabricated
// instrument messages (no device): what the emulated instrument cannot be made to show.
#include "kez/recorder/DataRecorder.h"
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "digital_data/testing/CollectionTestSupport.h"
#include "waveform_data/testing/WaveformTestData.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;
using Graph::GraphInterval;
using Graph::GraphTime;

const GraphTime T0(1'700'000'000'000, 0.0);
// The configurations StartedSession expects.
constexpr uint64_t kCable = kSessionCableConfiguration;
constexpr uint64_t kScope = kSessionScopeConfiguration;

RecordDataOptions Timed(double seconds, std::vector<EnabledChannel> channels)
{
    return RecordingOptions(std::move(channels), TimedCaptureSettings{seconds});
}

RecordDataOptions Triggered(int32_t minWaveforms, double timeoutSec, std::vector<EnabledChannel> channels)
{
    return RecordingOptions(std::move(channels), TriggeredSettings(minWaveforms, timeoutSec)).Ratio(1);
}

AnalogChannel Analog(int32_t channel) { return AnalogChannel{channel, 0.0, 10.0, ProbeAttenuation::Probe10x}; }

bool Complete(DataRecorderSession& session)
{
    // The intake's own test, as its callers see it.
    return session.IsCollectionComplete();
}

TEST(DataRecorderSession, ConstructionKeepsTheLastEntryPerChannel)
{
    DataRecorderSession session(Timed(1, {LogicAnalyzerChannel{0, 1, std::nullopt}, LogicAnalyzerChannel{0, 1, 12},
                                          LogicAnalyzerChannel{3, 0, std::nullopt}}));
    EXPECT_TRUE(session.DerivedRecorders().empty());
    EXPECT_TRUE(session.AnalogRecorders().empty());
    ASSERT_EQ(session.PortRecorders().size(), 2u);
    EXPECT_EQ(session.PortRecorders().at(0).mChannelSettings.at(1).mMinimumPulseWidthSamples, 12);

    DataRecorderSession both(Timed(1, {DerivedDigitalChannel{2, 0.5, 1.5, std::nullopt}, Analog(2)}));
    EXPECT_EQ(both.DerivedRecorders().size(), 1u);
    EXPECT_EQ(both.AnalogRecorders().at(2).Channel(), 2);
}

TEST(DataRecorderSession, TimedCaptureCompletesPastItsDurationAndTrimsToItsFirstSeconds)
{
    StartedSession session(
        Timed(2.0, {LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{0, 1, std::nullopt}}));
    auto& port = session->PortRecorders().at(0);
    const GraphTime start1 = T0 + 0.1;
    // Foreign configuration ids are dropped without a trace.
    session->OnLogicAnalyzerData(port, DigitalBatch({DigitalElement(0, 4, T0, {100000}, true)}));
    EXPECT_TRUE(port.mCollectedIntervals.empty());

    // 0.1 s chunks; channel 1 starts 0.1 s later than channel 0.
    session.Cable(0, 0, T0, {50000, 50000}, true);
    for (int i = 1; i <= 22; ++i)
    {
        session->OnLogicAnalyzerData(port, DigitalBatch({DigitalElement(0, kCable, T0, {50000, 50000}),
                                                         DigitalElement(1, kCable, start1, {30000, 70000}, i == 1)}));
        // The common span is [0.1, 0.1 i + 0.1): exactly 2 s is not enough.
        EXPECT_EQ(Complete(*session), i > 20) << i;
    }
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    // After completion nothing more is taken in.
    session.Cable(0, 0, T0, {100000});
    session->FinishProcessing();
    EXPECT_NEAR(port.mCollectedIntervals.at(0).mEnd.GetDifferenceSeconds(T0), 2.2, 1e-9);

    session->TrimAndSummarise(Completeness::Complete);
    for (int channel : {0, 1})
    {
        auto reader = port.mCollections.at(channel).GetReader();
        const GraphInterval kept = reader.GetGraphInterval();
        EXPECT_NEAR(kept.mBegin.GetDifferenceSeconds(start1), 0.0, 1e-9) << channel;
        EXPECT_NEAR(kept.mEnd.GetDifferenceSeconds(start1), 2.0, 2e-6) << channel;
    }
    const GraphInterval recorded = session->Account().mInterval;
    EXPECT_NEAR(recorded.mEnd.GetDifferenceSeconds(recorded.mBegin), 2.0, 2e-6);
}

TEST(DataRecorderSession, RestartsAreBridgedByLowRuns)
{
    DerivedDigitalRecorder derived;
    derived.mSettings = DerivedDigitalChannel{1, 0.5, 1.5, std::nullopt};
    // A first element with the reset flag only sets the sampling configuration.
    derived.ProcessData(DigitalElement(1, kScope, T0, {100, 100}, true));
    // A restart 1000 samples after the stored end (200) gets a low run of 1000 samples.
    derived.ProcessData(DigitalElement(1, kScope, T0 + 0.0012, {50, 50}, true));
    // A restart exactly at the stored end (1300) gets none; nor does one 5 samples back over
    // what was stored (1310): its data goes on from the stored end.
    derived.ProcessData(DigitalElement(1, kScope, T0 + 0.0013, {10}, true));
    derived.ProcessData(DigitalElement(1, kScope, T0 + 0.001305, {20}, true, H));

    auto reader = derived.mCollection.GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (Graph::SampleInterval{0, 1330}));
    const std::vector<WalkedRun> expected{{0, 100, L},   {100, 100, H}, {200, 1050, L},
                                          {1250, 50, H}, {1300, 10, L}, {1310, 20, H}};
    EXPECT_EQ(Joined(Walk(reader)), expected);
    // Only the restart that left a hole is noted: the trim checks the holes.
    ASSERT_EQ(derived.mGaps.size(), 1u);
    EXPECT_NEAR(derived.mGaps[0].mHole.mBegin.GetDifferenceSeconds(T0), 0.0002, 1e-12);
    EXPECT_NEAR(derived.mGaps[0].mHole.mEnd.GetDifferenceSeconds(T0), 0.0012, 1e-12);
    EXPECT_EQ(derived.mGaps[0].mSampleRate, kSessionRate);
}

TEST(DataRecorderSession, ADerivedChannelTakesOnlyItsOwnElements)
{
    StartedSession session(Timed(
        0.001, {DerivedDigitalChannel{1, 0.5, 1.5, std::nullopt}, DerivedDigitalChannel{2, 0.5, 1.5, std::nullopt}}));
    auto& derived = session->DerivedRecorders().at(1);
    session->OnDerivedDigitalData(
        derived, DigitalBatch({DigitalElement(1, kScope, T0, {100, 100}, true), DigitalElement(2, kScope, T0, {7})}));
    session->FinishProcessing();
    EXPECT_EQ(derived.mCollection.GetReader().GetSampleInterval(), (Graph::SampleInterval{0, 200}));
    EXPECT_FALSE(session->DerivedRecorders().at(2).mCollection.IsReady());
}

TEST(DataRecorderSession, TrimFailuresAreRuntimeErrors)
{
    struct Case
    {
        const char* name;
        double duration;
        bool restartInsideSpan;
        const char* message;
    };
    // A restart inside a trigger's span leaves the cable's data a gap there: the trigger is not
    // held, and nothing is kept to trim.
    for (const Case& c : {Case{"zero duration", 0.0, false, "trim interval is zero or negative"},
                          Case{"restart inside the waveform", 0.0, true, "trim interval is zero or negative"}})
    {
        StartedSession session(c.restartInsideSpan
                                   ? Triggered(1, 1.0, {Analog(0), LogicAnalyzerChannel{1, 2, std::nullopt}})
                                   : Timed(c.duration, {LogicAnalyzerChannel{1, 2, std::nullopt}}));
        session.Cable(1, 2, T0, {100}, true);
        if (c.restartInsideSpan)
        {
            session.Waveform(0, 1, T0);
            session.Cable(1, 2, T0 + 0.00015, {900}, true);
        }
        session->FinishProcessing();
        try
        {
            session->Trim(Completeness::Complete);
            ADD_FAILURE() << c.name;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

TEST(DataRecorderSession, TriggeredCaptureWaitsForEveryChannelToReachTheLastRequiredWaveform)
{
    StartedSession session(Triggered(3, 1.0, {Analog(0), Analog(1), LogicAnalyzerChannel{0, 0, std::nullopt}}));
    const auto start = [](int k) { return T0 + 0.001 * k; };  // waveform k: 200 µs long
    // The instrument sends every channel's chunks of a trigger before the next trigger's.
    session.Waveform(0, 1, start(1));
    // A waveform of another configuration and one whose last chunk never comes do not count.
    auto foreign = WaveformChunks(1, 1, start(1));
    for (auto& chunk : foreign->mChunks)
        chunk.mDeviceConfigurationId = 7;
    session->OnWaveformData(foreign);
    session.Waveform(1, 1, start(1), 1);
    EXPECT_EQ(session->AnalogRecorders().at(1).mWaveformCount, 0);
    for (uint64_t k = 2; k <= 3; ++k)
    {
        session.Waveform(0, k, start(static_cast<int>(k)));
        session.Waveform(1, k, start(static_cast<int>(k)));
    }
    EXPECT_FALSE(Complete(*session));
    session.Waveform(1, 4, start(4));
    EXPECT_EQ(session->AnalogRecorders().at(1).mWaveformCount, 3);
    // Only the triggers both channels hold whole count: channel 0 needs its fourth too.
    EXPECT_FALSE(Complete(*session));
    session.Waveform(0, 4, start(4));
    // The smart cable must reach the end of the third trigger both hold whole (T0 + 4.2 ms),
    // not only that of channel 0's third whole waveform (T0 + 3.2 ms).
    session.Cable(0, 0, T0, {3300}, true);
    EXPECT_FALSE(Complete(*session));
    session.Cable(0, 0, T0, {900});
    EXPECT_TRUE(Complete(*session));
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    // Each channel keeps the three triggers both hold whole; channel 1's cut one was never
    // stored, and channel 0's first has no partner.
    for (const auto& [channel, first] : {std::pair{0, 2u}, std::pair{1, 2u}})
    {
        auto& collection = *session->AnalogRecorders().at(channel).mCollection;
        EXPECT_EQ(CountWaveforms(collection), 3) << channel;
        EXPECT_EQ(collection.GetReader().Begin()->mWaveformId, first) << channel;
    }
    const GraphInterval recorded = session->Account().mInterval;
    EXPECT_NEAR(recorded.mBegin.GetDifferenceSeconds(start(2)), 0.0, 1e-9);
    EXPECT_NEAR(recorded.mEnd.GetDifferenceSeconds(start(4)), 0.0002, 1e-9);
    const auto notes = session->GetNotes();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "analog channel 1: 1 incomplete waveform was left out"),
              notes.end());
}

TEST(DataRecorderSession, TriggeredTrimKeepsTheWholeWaveformsInsideWhatEveryChannelHolds)
{
    StartedSession session(Triggered(2, 1.0, {Analog(0), DerivedDigitalChannel{1, 0.5, 1.5, std::nullopt}}));
    // The derived stream starts 50 µs into waveform 1: that one does not count, and the
    // recording completes with waveforms 2 and 3.
    session.Derived(1, T0 + 0.00005, {4000}, true);
    for (int k = 1; k <= 4; ++k)
        session.Waveform(0, static_cast<uint64_t>(k), T0 + 0.001 * (k - 1));
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    auto& collection = *session->AnalogRecorders().at(0).mCollection;
    EXPECT_EQ(CountWaveforms(collection), 2);
    EXPECT_EQ(collection.GetReader().Begin()->mWaveformId, 2u);
}

TEST(DataRecorderSession, FirstWaveformWaitIsBoundedByTheCaptureTimeout)
{
    StartedSession session(Triggered(1, 0.0001, {Analog(0)}));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::FirstWaveformTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// A first waveform that did not come within timeoutSec is looked for in what had reached the
// host: the take-in's test holds once it came, and the capture goes on to complete; a take-in that
// brings nothing ends the capture as before.
TEST(DataRecorderSession, TheFirstWaveformMayComeFromWhatWaitedOnTheHost)
{
    for (const bool brings : {true, false})
    {
        SCOPED_TRACE(brings ? "brings the waveform" : "brings nothing");
        StartedSession session(Triggered(1, 0.0001, {Analog(0)}));
        std::vector<bool> enough;
        const CompletionOutcome outcome =
            session->WaitForCompletion([&](std::chrono::steady_clock::time_point, const std::function<bool()>& test) {
                enough.push_back(test());
                if (brings)
                    session.Waveform(0, 1, T0);
                enough.push_back(test());
            });
        EXPECT_EQ(enough, (std::vector<bool>{false, brings}));
        EXPECT_EQ(outcome, brings ? CompletionOutcome::Complete : CompletionOutcome::FirstWaveformTimedOut);
    }
}

TEST(DataRecorderSession, AChannelThatNeverDeliversEndsTheWaitAndWhatCameIsExported)
{
    const TemporaryFolder folder{"rec-partial"};
    const fs::path dir = folder / "out";
    RecordDataOptions options = Timed(0.0001, {LogicAnalyzerChannel{0, 0, std::nullopt}, Analog(2)});
    options.mOutputPath = dir;
    StartedSession session(options, CompletionMargin(std::chrono::milliseconds(20)));
    auto& port = session->PortRecorders().at(0);
    session.Cable(0, 0, T0, {500, 500}, true);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::CompletionTimedOut);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Incomplete);
    const auto files = session->Export();
    EXPECT_FALSE(session->GetExportError().has_value());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], dir / "digital.csv");
    EXPECT_EQ(files[1], dir / "analog.csv");
    // The cable's samples were kept (trimmed to 100 µs), the silent channel is noted.
    auto reader = port.mCollections.at(0).GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (Graph::SampleInterval{0, 101}));
    const auto& notes = session->GetNotes();
    EXPECT_NE(
        std::find(notes.begin(), notes.end(), "analog 2 has no waveform to export; its column in analog.csv is empty"),
        notes.end())
        << fmt::format("{}", fmt::join(notes, "\n"));
}

TEST(DataRecorderSession, ADeviceErrorEndsTheWaitsAtOnceAndOneAfterCompletionChangesNothing)
{
    // A first waveform that would be waited for 30 s: the error ends the wait.
    StartedSession session(Triggered(2, 30.0, {Analog(0), LogicAnalyzerChannel{0, 0, std::nullopt}}));
    session.Cable(0, 0, T0, {500}, true);
    session->OnDeviceError("Error while processing KEZ data: Received invalid KEZ data type");
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::DeviceFailed);
    EXPECT_EQ(session->GetDeviceError(), "Error while processing KEZ data: Received invalid KEZ data type");
    // Only the first report counts.
    session->OnDeviceError("the smart cable on port 0 was unplugged during the recording");
    EXPECT_EQ(session->GetDeviceError(), "Error while processing KEZ data: Received invalid KEZ data type");
    session->FinishProcessing();

    // An error after completion changes nothing.
    StartedSession complete(Timed(0.0001, {LogicAnalyzerChannel{0, 0, std::nullopt}}));
    complete.Cable(0, 0, T0, {500}, true);
    complete->OnDeviceError("late");
    EXPECT_EQ(complete->WaitForCompletion(), CompletionOutcome::Complete);
    EXPECT_FALSE(complete->GetDeviceError().has_value());
    EXPECT_FALSE(complete->DrainEnd().has_value());
}

// What the instruments sent before a device error but the host had not handed over yet (the
// read buffers, the instruments' pending batches, the callbacks under way) comes after the
// error has ended the wait. While the drain lasts, the data that begins before the error is
// taken in, stored and exported; what begins at or after it is not, nor anything once the drain
// is over. The error comes 1 ms into the data; the cable's last element taken in runs past it.
struct DrainCase
{
    const char* mName;
    std::chrono::milliseconds mDrain;
    bool mTakenIn;
};

void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.mName; }

class DeviceErrorDrain : public testing::TestWithParam<DrainCase>
{
};

TEST_P(DeviceErrorDrain, TakesInWhatWasSentBeforeTheErrorWhileItLasts)
{
    const DrainCase& c = GetParam();
    const TemporaryFolder folder{"rec-drain"};
    RecordDataOptions options = Timed(1.0, {LogicAnalyzerChannel{0, 0, std::nullopt}, Analog(0)});
    options.mOutputPath = folder / "out";
    DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(60'000));
    timings.mDeviceErrorDrain = c.mDrain;
    StartedSession session(options, timings);
    auto& port = session->PortRecorders().at(0);
    // Waveforms of 200 µs, back to back.
    const auto waveformAt = [](int k) { return T0 + 0.0002 * (k - 1); };
    session.Cable(0, 0, T0, {250, 250}, true);  // 0 to 500 µs
    session.Waveform(0, 1, waveformAt(1));
    session.Waveform(0, 2, waveformAt(2));  // to 400 µs
    session->OnDeviceError("the smart cable on port 0 was unplugged during the recording", T0 + 0.001);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::DeviceFailed);
    ASSERT_TRUE(session->DrainEnd().has_value());

    // Sent before the error, handed over after it.
    session.Cable(0, 0, T0, {250, 250, 100});  // to 1.1 ms
    for (uint64_t k = 3; k <= 5; ++k)
        session.Waveform(0, k, waveformAt(static_cast<int>(k)));  // to 1 ms
    EXPECT_EQ(session->TakenInUpToTheError(), c.mTakenIn);
    // Begun at or after the error.
    session.Cable(0, 0, T0, {400});
    session.Waveform(0, 6, waveformAt(6));
    EXPECT_EQ(session->TakenInUpToTheError(), c.mTakenIn);

    session->FinishProcessing();
    EXPECT_EQ(session->JudgeStored(CompletionOutcome::DeviceFailed), CompletionOutcome::DeviceFailed);
    const int64_t cableSamples = c.mTakenIn ? 1100 : 500;
    const std::vector<uint64_t> waveforms =
        c.mTakenIn ? std::vector<uint64_t>{1, 2, 3, 4, 5} : std::vector<uint64_t>{1, 2};
    EXPECT_EQ(port.mCollections.at(0).GetReader().GetSampleInterval(), (Graph::SampleInterval{0, cableSamples}));
    EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection), waveforms);

    session->TrimAndSummarise(CompletenessOf(CompletionOutcome::DeviceFailed));
    const auto files = session->Export();
    EXPECT_FALSE(session->GetExportError().has_value());
    EXPECT_EQ(files.size(), 2u);
    // What the files hold: the time both channels hold, the analog channel's 1 ms or 400 µs.
    const auto span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(T0), 0.0, 1e-9);
    EXPECT_NEAR(span.mSeconds, c.mTakenIn ? 0.001 : 0.0004, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceErrorDrain,
                         testing::Values(DrainCase{"WhileTheDrainLasts", std::chrono::milliseconds(60'000), true},
                                         DrainCase{"OnceTheDrainIsOver", std::chrono::milliseconds(0), false}),
                         [](const testing::TestParamInfo<DrainCase>& info) { return info.param.mName; });

// A timed capture of 1 s whose wait and drain after a device error outlast any test, fed
// waveforms of 200 µs back to back on analog channel 0.
struct DrainingSession
{
    explicit DrainingSession(std::vector<EnabledChannel> channels)
        : mSession(Timed(1.0, std::move(channels)), Timings())
    {
    }

    static DataRecorderTimings Timings()
    {
        DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(60'000));
        timings.mDeviceErrorDrain = std::chrono::milliseconds(60'000);
        return timings;
    }

    // Waveforms `from` to `to`, the k-th beginning (k - 1) * 200 µs after T0.
    void Waveforms(uint64_t from, uint64_t to)
    {
        for (uint64_t k = from; k <= to; ++k)
            mSession.Waveform(0, k, T0 + 0.0002 * static_cast<double>(k - 1));
    }

    StartedSession mSession;
};

// Each stream sends in the order it captured, but not in step with the others: a cable that lags
// brings what it sent before the error after the oscilloscope's data has passed it. The drain
// lasts until every stream that was sending has brought data past the error, or has stopped (it
// lies further behind the newest data than any stream is waited for: a cable that left). The
// error comes 3 ms into the data; the lag allowance is its floor, 0.1 s.
TEST(DataRecorderSession, TheDrainWaitsForEveryStreamThatWasSending)
{
    DrainingSession draining(
        {LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{1, 0, std::nullopt}, Analog(0)});
    StartedSession& session = draining.mSession;
    const auto waveforms = [&](uint64_t from, uint64_t to) { draining.Waveforms(from, to); };
    session.Cable(0, 0, T0, {2000}, true);  // to 2 ms
    session.Cable(1, 0, T0, {2000}, true);  // to 2 ms, and no more: it left
    waveforms(1, 10);                       // to 2 ms
    session->OnDeviceError("the smart cable on port 1 was unplugged during the recording", T0 + 0.003);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::DeviceFailed);

    waveforms(11, 20);  // to 4 ms: past the error
    EXPECT_FALSE(session->TakenInUpToTheError());
    session.Cable(0, 0, T0, {1500});  // the lagging cable's tail, to 3.5 ms: past the error too
    EXPECT_FALSE(session->TakenInUpToTheError());
    waveforms(500, 500);  // to 100 ms, 98 ms past where the cable that left ended: still waited for
    EXPECT_FALSE(session->TakenInUpToTheError());
    waveforms(600, 600);  // to 120 ms, 118 ms past it: it has stopped
    EXPECT_TRUE(session->TakenInUpToTheError());

    session->FinishProcessing();
    auto& ports = session->PortRecorders();
    EXPECT_EQ(ports.at(0).mCollections.at(0).GetReader().GetSampleInterval(), (Graph::SampleInterval{0, 3500}));
    EXPECT_EQ(ports.at(1).mCollections.at(0).GetReader().GetSampleInterval(), (Graph::SampleInterval{0, 2000}));
    EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection).size(), 15u);
}

// A cable that sends in bursts is as far behind when the error comes as its last burst left it,
// whatever the lag allowance has shown by then: it is not taken for one that stopped until it
// falls further behind than that, and the burst it sent before the error is taken in. Here it is
// quiet from 2 ms while the oscilloscope's data reaches 300 ms, and the error comes at 301 ms.
TEST(DataRecorderSession, TheDrainJudgesAStreamFromHowFarBehindItStoodAtTheError)
{
    DrainingSession draining({LogicAnalyzerChannel{0, 0, std::nullopt}, Analog(0)});
    StartedSession& session = draining.mSession;
    const auto waveforms = [&](uint64_t from, uint64_t to) { draining.Waveforms(from, to); };
    session.Cable(0, 0, T0, {2000}, true);  // to 2 ms
    waveforms(1, 1500);                     // to 300 ms
    session->OnDeviceError("Error while updating configuration: Forced failure", T0 + 0.301);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::DeviceFailed);
    waveforms(1501, 1510);  // to 302 ms: the oscilloscope's data passes the error
    EXPECT_FALSE(session->TakenInUpToTheError());
    session.Cable(0, 0, T0, {300'000});  // its burst, to 302 ms: past the error too
    EXPECT_TRUE(session->TakenInUpToTheError());
    session->FinishProcessing();
    // What the cable sent before the error was taken in (what the capture holds of it is the
    // plan's to say).
    EXPECT_EQ(session->PortRecorders().at(0).mCollections.at(0).GetReader().GetSampleInterval().mEnd, 302'000);
}

// Data that comes in the drain may complete the capture all the same: the intake then ends, and
// the error stays the result, the files holding the duration.
TEST(DataRecorderSession, ADrainThatCompletesTheCaptureLeavesTheErrorItsResult)
{
    StartedSession session(Timed(0.001, {LogicAnalyzerChannel{0, 0, std::nullopt}}));
    session->OnDeviceError("Error while updating configuration: Forced failure", T0 + 0.01);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::DeviceFailed);
    session.Cable(0, 0, T0, {750, 750}, true);
    EXPECT_TRUE(Complete(*session));
    session.Cable(0, 0, T0, {500});  // the intake has ended
    session->FinishProcessing();
    EXPECT_EQ(session->PortRecorders().at(0).mCollections.at(0).GetReader().GetSampleInterval(),
              (Graph::SampleInterval{0, 1500}));
    EXPECT_EQ(session->JudgeStored(CompletionOutcome::DeviceFailed), CompletionOutcome::DeviceFailed);
    session->Trim(CompletenessOf(CompletionOutcome::DeviceFailed));
    EXPECT_NEAR(session->GetRecordedSpan().mSeconds, 0.001, 1e-9);
}

// A triggered capture the drain completes keeps the triggers that completed it on every channel:
// the processing thread stored only their waveforms, so a trim that took the latest triggers the
// channels hold instead (those of a capture that did not complete) left the analog channels empty.
// Five waveforms of 200 µs, one a millisecond, reached the host before the error; the cable's data
// covering all five comes in the drain and completes the capture at once.
TEST(DataRecorderSession, ADrainThatCompletesATriggeredCaptureKeepsWhatCompletedIt)
{
    DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(60'000));
    timings.mDeviceErrorDrain = std::chrono::milliseconds(60'000);
    StartedSession session(Triggered(3, 60.0, {LogicAnalyzerChannel{0, 0, std::nullopt}, Analog(0), Analog(1)}),
                           timings);
    for (uint64_t k = 1; k <= 5; ++k)
        for (uint8_t channel : {0, 1})
            session.Waveform(channel, k, T0 + 0.001 * static_cast<double>(k - 1));
    session->OnDeviceError("USB Bulk ReadStream Error: Unknown", T0 + 0.0045);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::DeviceFailed);
    session.Cable(0, 0, T0, {4500}, true);
    EXPECT_TRUE(Complete(*session));
    session->FinishProcessing();

    const CompletionOutcome outcome = session->JudgeStored(CompletionOutcome::DeviceFailed);
    EXPECT_EQ(outcome, CompletionOutcome::DeviceFailed);
    session->TrimAndSummarise(session->TrimmedAs(outcome));
    const std::vector<uint64_t> analog0 = StoredWaveformIds(*session->AnalogRecorders().at(0).mCollection);
    EXPECT_EQ(analog0.size(), 3u);
    EXPECT_EQ(StoredWaveformIds(*session->AnalogRecorders().at(1).mCollection), analog0);
    // The cable's file holds the same triggers: from the first kept one's begin to the last's end.
    ASSERT_FALSE(analog0.empty());
    const GraphInterval digital = session->PortRecorders().at(0).mCollections.at(0).GetReader().GetGraphInterval();
    // (To a sample of the cable's: its last one holds the level on to the end.)
    EXPECT_NEAR(digital.mBegin.GetDifferenceSeconds(T0), 0.001 * static_cast<double>(analog0.front() - 1), 1e-6);
    EXPECT_NEAR(digital.mEnd.GetDifferenceSeconds(T0), 0.001 * static_cast<double>(analog0.back() - 1) + 0.0002, 1e-6);
}

TEST(DataRecorderSession, BinaryExportNamesEveryChannelsFile)
{
    const TemporaryFolder folder{"rec-names"};
    const fs::path dir = folder / "out";
    RecordDataOptions options = Triggered(
        1, 1.0,
        {LogicAnalyzerChannel{2, 3, std::nullopt}, DerivedDigitalChannel{1, 0.5, 1.5, std::nullopt}, Analog(0)});
    options.mOutputPath = dir;
    options.mExportType = ExportType::Binary;
    StartedSession session(options);
    session.Waveform(0, 1, T0);
    session.Cable(2, 3, T0, {300}, true);
    session.Derived(1, T0, {150, 150}, true);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    const auto files = session->Export();
    const std::vector<fs::path> expected{dir / "digital_11.bin", dir / "digital_21.bin", dir / "analog_0.bin"};
    EXPECT_EQ(files, expected);
    for (const auto& file : files)
        EXPECT_GT(fs::file_size(file), 16u) << file;
}

TEST(DataRecorderSession, ChunksOutOfOrderAreLeftOutAndNoted)
{
    LogCapture log;
    StartedSession session(Triggered(3, 1.0, {Analog(0)}));
    session.Waveform(0, 10, T0 + 0.01);
    // Older waveforms after a newer one would break the collection's order.
    for (uint64_t id = 1; id <= 5; ++id)
        session.Waveform(0, id, T0 + 0.001 * static_cast<double>(id));
    session.Waveform(0, 11, T0 + 0.011);
    // The waveforms left out are no waveforms of the recording.
    EXPECT_EQ(session->AnalogRecorders().at(0).mWaveformCount, 2);
    session.Waveform(0, 12, T0 + 0.012);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    auto reader = session->AnalogRecorders().at(0).mCollection->GetReader();
    EXPECT_EQ(reader.Begin()->mWaveformId, 10u);
    EXPECT_EQ(reader.End().Previous()->mWaveformId, 12u);
    ASSERT_FALSE(session->GetNotes().empty());
    EXPECT_NE(session->GetNotes().front().find("10 waveform chunks"), std::string::npos);
    // A line for the first waveform left out; the others follow within the second, held back.
    log.Sync();
    const std::vector<std::string> lines = log.LinesContaining("does not follow the stored data");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("analog channel 0: waveform 1 chunk 0 of 2 does not follow the stored data"),
              std::string::npos)
        << lines[0];
}

TEST(DataRecorderSession, DigitalDataThatCannotBeStoredIsLeftOutAndNoted)
{
    StartedSession session(Timed(1.0, {LogicAnalyzerChannel{0, 1, std::nullopt}}));
    auto& port = session->PortRecorders().at(0);
    // Runs cut off inside a run: undecodable, dropped before anything counts it.
    KezDigitalMessage cut = DigitalElement(1, kCable, T0, {100}, true);
    const std::vector<uint8_t> bytes{0x40};
    cut.mData = std::make_shared<Graph::DigitalData>(
        Digital::DigitalSequence(Digital::CopyToByteArray(bytes.data(), bytes.size()), L));
    session->OnLogicAnalyzerData(port, DigitalBatch({cut}));
    EXPECT_TRUE(port.mCollectedIntervals.empty());
    // A channel the port was not asked for has no collection to go into.
    session->OnLogicAnalyzerData(
        port, DigitalBatch({DigitalElement(1, kCable, T0, {100}, true), DigitalElement(2, kCable, T0, {100}, true)}));
    session->FinishProcessing();
    EXPECT_EQ(port.mCollections.at(1).GetReader().GetSampleInterval(), (Graph::SampleInterval{0, 100}));
    ASSERT_EQ(session->GetNotes().size(), 2u);
    EXPECT_NE(session->GetNotes()[0].find("logic analyzer channel 0.1: 1 undecodable digital packet was left out"),
              std::string::npos)
        << session->GetNotes()[0];
    EXPECT_EQ(session->GetNotes()[1], "1 message could not be stored and was left out");
}

TEST(DataRecorderSession, AnUndecodablePacketLeavesAGapUntilItsStreamRestarts)
{
    for (const bool derived : {false, true})
    {
        SCOPED_TRACE(derived ? "derived" : "smart cable");
        StartedSession session(Timed(
            0.0005, {LogicAnalyzerChannel{0, 2, std::nullopt}, DerivedDigitalChannel{1, 0.5, 1.5, std::nullopt}}));
        auto& port = session->PortRecorders().at(0);
        auto& derivedRecorder = session->DerivedRecorders().at(1);
        const uint64_t id = derived ? kScope : kCable;
        const int32_t channel = derived ? 1 : 2;
        const auto feed = [&](KezDigitalMessage element) {
            if (derived)
                session->OnDerivedDigitalData(derivedRecorder, DigitalBatch({element}));
            else
                session->OnLogicAnalyzerData(port, DigitalBatch({element}));
        };
        // The other channel runs on without a break all along: only the broken one decides.
        const auto other = [&](int64_t samples, bool isStart) {
            if (derived)
                session.Cable(0, 2, T0, {samples}, isStart);
            else
                session.Derived(1, T0, {samples}, isStart);
        };
        feed(DigitalElement(channel, id, T0, {100, 100}, true));
        other(2000, true);
        // Its length unknown, the undecodable packet takes the place of what follows with it.
        feed(Undecodable(channel, id, T0));
        feed(DigitalElement(channel, id, T0, {300}));
        feed(DigitalElement(channel, id, T0, {300}));
        const RecordedRuns& runs = derived ? derivedRecorder.mCollectedRuns : port.mCollectedRuns.at(channel);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_NEAR(runs[0].mEnd.GetDifferenceSeconds(T0), 0.0002, 1e-12);
        EXPECT_FALSE(Complete(*session));
        // The restart says where the stream is again: 1000 samples after its first sample.
        feed(DigitalElement(channel, id, T0 + 0.001, {400}, true, H));
        EXPECT_FALSE(Complete(*session));
        feed(DigitalElement(channel, id, T0 + 0.001, {150}));
        other(2000, false);
        EXPECT_TRUE(Complete(*session));
        EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
        session->FinishProcessing();
        Graph::DigitalDataCollection2& collection =
            derived ? derivedRecorder.mCollection : port.mCollections.at(channel);
        {
            // Stored at their true places, after the restart: the stretch before the gap was
            // released once the one after it was complete.
            auto reader = collection.GetReader();
            const std::vector<WalkedRun> expected{{1000, 400, H}, {1400, 150, L}};
            EXPECT_EQ(Joined(Walk(reader)), expected);
        }
        session->TrimAndSummarise(Completeness::Complete);
        // The gap lies before the kept stretch, which starts at the restart.
        auto reader = collection.GetReader();
        EXPECT_NEAR(reader.GetGraphInterval().mBegin.GetDifferenceSeconds(T0), 0.001, 1e-9);
        const std::string name = derived ? "derived digital channel 1" : "logic analyzer channel 0.2";
        ASSERT_EQ(session->GetNotes().size(), 1u);
        EXPECT_EQ(session->GetNotes()[0],
                  name + ": 1 undecodable digital packet was left out, and with it the 2 packets after it that "
                         "have no known place until their stream restarts; the channel's data breaks off 0.0002 s "
                         "after its first sample");
    }
}

// The data path delivers to the intake: resolving the decoding error's stack trace for its
// log line would hold the stream up for seconds while the read buffers pile up.
TEST(DataRecorderSession, AnUndecodablePacketIsLoggedInOneLineWithoutAStackTrace)
{
    LogCapture log;
    StartedSession session(Timed(1.0, {LogicAnalyzerChannel{0, 2, std::nullopt}}));
    auto& port = session->PortRecorders().at(0);
    session->OnLogicAnalyzerData(
        port, DigitalBatch({DigitalElement(2, kCable, T0, {100}, true), Undecodable(2, kCable, T0)}));
    ASSERT_TRUE(log.WaitFor("undecodable digital data left out"));
    const std::vector<std::string> lines = log.LinesContaining("undecodable digital data left out");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("logic analyzer channel 2: undecodable digital data left out: Invalid data sequence"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("Stack trace"), std::string::npos) << lines[0];
    session->FinishProcessing();
}

TEST(DataRecorderScopeConfiguration, SettingsBecomeTheOscilloscopesConfiguration)
{
    KezDeviceConstants constants;
    constants.mAdcSampleRateHz = 1e9;
    constants.mDerivedDigitalSampleRateHz = 1.25e8;
    RecordDataOptions timed = Timed(0.5, {DerivedDigitalChannel{1, 0.4, 1.6, 250}, Analog(3)});
    timed.mAnalogSettings = AnalogSettings{4};
    const OscilloscopeConfiguration a = DataRecorder::BuildScopeConfiguration(timed, constants);
    // 250 samples of the derived stream, not 250 seconds.
    EXPECT_DOUBLE_EQ(a.mChannelConfigurations[1].mDigitalSettings.mMinimumPulseWidthSeconds, 2e-6);
    EXPECT_TRUE(a.mChannelConfigurations[1].mDigitalSettings.mEnabled);
    EXPECT_DOUBLE_EQ(a.mChannelConfigurations[1].mDigitalSettings.mVinHigh, 1.6);
    EXPECT_TRUE(a.mChannelConfigurations[3].mAnalogSettings.mEnabled);
    EXPECT_EQ(a.mChannelConfigurations[3].mAnalogSettings.mAfeConfig, (AfeConfig{AfeConfig_VoltageScale{-5.0, 5.0}}));
    EXPECT_DOUBLE_EQ(a.mChannelConfigurations[3].mAnalogSettings.mProbeAttenuation, 10.0);
    EXPECT_EQ(a.mAnalogSamplingConfiguration.mPostTriggerIndex, 125'000'000);
    EXPECT_EQ(a.mTriggerConfiguration.mMode, ScopeTriggerMode::FreeRun);

    for (const auto& [minWaveforms, mode] :
         {std::pair{1, ScopeTriggerMode::OneShot}, std::pair{2, ScopeTriggerMode::Normal}})
    {
        RecordDataOptions triggered = Triggered(minWaveforms, 1.0, {Analog(0)});
        auto& settings = std::get<TriggeredCaptureSettings>(triggered.mCaptureSettings);
        settings.mPreTriggerSamples = 100;
        settings.mPostTriggerSamples = 900;
        const OscilloscopeConfiguration b = DataRecorder::BuildScopeConfiguration(triggered, constants);
        EXPECT_EQ(b.mTriggerConfiguration.mMode, mode);
        EXPECT_EQ(b.mTriggerConfiguration.mTriggerHoldoffSamples, 8);
        EXPECT_EQ(b.mAnalogSamplingConfiguration.mPreTriggerIndex, -100);
        EXPECT_EQ(b.mAnalogSamplingConfiguration.mPostTriggerIndex, 900);
    }
    // Without analogSettings the sampling and trigger keep their defaults.
    RecordDataOptions plain = Timed(0.5, {Analog(0)});
    EXPECT_EQ(DataRecorder::BuildScopeConfiguration(plain, constants).mAnalogSamplingConfiguration,
              AnalogSamplingConfiguration{});
}

TEST(DataRecorderSession, TimedCaptureCompletesOnlyWhenOneGapFreeStretchHoldsTheDuration)
{
    // Waveforms of 200 µs (two chunks); each begins where the one before ended.
    StartedSession session(Timed(0.00035, {Analog(0)}));
    const auto start = [](int k) { return T0 + 0.0002 * (k - 1); };
    session.Waveform(0, 1, start(1));
    EXPECT_FALSE(Complete(*session));
    // Waveform 2 loses its second chunk: the stretch ends 100 µs into it (300 µs: less than
    // the duration), and waveform 3 starts a new one.
    session.Waveform(0, 2, start(2), 1);
    EXPECT_FALSE(Complete(*session));
    session.Waveform(0, 3, start(3));
    EXPECT_FALSE(Complete(*session));  // first to last chunk is 600 µs, but with a hole
    session.Waveform(0, 4, start(4));
    EXPECT_TRUE(Complete(*session));
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    // Kept: the stretch of waveforms 3 and 4, stored up to the chunk that holds its 350th µs
    // and recorded up to that µs.
    auto reader = session->AnalogRecorders().at(0).mCollection->GetReader();
    EXPECT_EQ(reader.Begin()->mWaveformId, 3u);
    const auto span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(start(3)), 0.0, 1e-9);
    EXPECT_NEAR(span.mSeconds, 0.00035, 1e-9);
    EXPECT_EQ(span.mGaps, 0u);
}

// Waveforms of 200 µs, each beginning where the one before ended; 400 µs asked for.
TEST(DataRecorderSession, AStretchAsLongAsTheDurationThatAGapEndedCompletesIt)
{
    StartedSession session(Timed(0.0004, {Analog(0)}));
    const auto start = [](int k) { return T0 + 0.0002 * (k - 1); };
    session.Waveform(0, 1, start(1));
    // Waveform 2 has three chunks: its first two make the stretch exactly the duration.
    session.Waveform(0, 2, start(2), 2, 3);
    // Exactly the duration, and the rest of waveform 2 may still go on from it.
    EXPECT_FALSE(Complete(*session));
    // Its last chunk was lost: the stretch cannot grow any more, and it holds what was asked for.
    session.Waveform(0, 3, start(4));
    EXPECT_TRUE(Complete(*session));
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    const auto span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(start(1)), 0.0, 1e-9);
    EXPECT_NEAR(span.mSeconds, 0.0004, 1e-9);
    EXPECT_EQ(span.mGaps, 0u);
}

// The wait runs out while the data is still on its way (a backlog queued or stored only after
// the limit): the recording is judged on what it keeps once that is stored.
TEST(DataRecorderSession, AWaitThatRanOutIsJudgedOnWhatTheStoredBacklogHolds)
{
    struct Case
    {
        const char* name;
        bool secondWaveformWhole;
        CompletionOutcome judged;
        double keptSeconds;
    };
    const Case cases[] = {{"the backlog holds the duration", true, CompletionOutcome::Complete, 0.0004},
                          {"the backlog holds less", false, CompletionOutcome::CompletionTimedOut, 0.0003}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartedSession session(Timed(0.0004, {Analog(0)}), CompletionMargin(std::chrono::milliseconds(0)));
        ASSERT_EQ(session->WaitForCompletion(), CompletionOutcome::CompletionTimedOut);
        session.Waveform(0, 1, T0);
        session.Waveform(0, 2, T0 + 0.0002, c.secondWaveformWhole ? 2 : 1);
        session->FinishProcessing();
        const CompletionOutcome judged = session->JudgeStored(CompletionOutcome::CompletionTimedOut);
        EXPECT_EQ(judged, c.judged);
        session->TrimAndSummarise(CompletenessOf(judged));
        const auto span = session->GetRecordedSpan();
        EXPECT_NEAR(span.mSeconds, c.keptSeconds, 1e-9);
        EXPECT_EQ(span.mGaps, 0u);
    }
    // Other outcomes are not judged again.
    StartedSession failed(Timed(0.0004, {Analog(0)}));
    failed.Waveform(0, 1, T0);
    failed.Waveform(0, 2, T0 + 0.0002);
    failed->FinishProcessing();
    EXPECT_EQ(failed->JudgeStored(CompletionOutcome::DeviceFailed), CompletionOutcome::DeviceFailed);
}

TEST(DataRecorderSession, ADigitalRestartLaterThanItsDataStartsANewStretch)
{
    StartedSession session(Timed(0.0005, {LogicAnalyzerChannel{0, 2, std::nullopt}}));
    session.Cable(0, 2, T0, {300}, true);
    // 100 µs lost: the stretch starts again at the restart, and needs 500 µs from there.
    session.Cable(0, 2, T0 + 0.0004, {300}, true);
    EXPECT_FALSE(Complete(*session));
    session.Cable(0, 2, T0 + 0.0004, {150});
    EXPECT_FALSE(Complete(*session));
    session.Cable(0, 2, T0 + 0.0004, {100});
    EXPECT_TRUE(Complete(*session));
    // A restart exactly at the end of the data before it continues the stretch.
    RecordedRuns runs;
    AdvanceCollectedRuns(runs, DigitalElement(2, kCable, T0, {300}, true));
    AdvanceCollectedRuns(runs, DigitalElement(2, kCable, T0 + 0.0003, {300}, true));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NEAR(runs[0].mEnd.GetDifferenceSeconds(T0), 0.0006, 1e-12);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::Complete);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    const auto span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(T0), 0.0004, 1e-9);
    EXPECT_NEAR(span.mSeconds, 0.0005, 2e-6);
}

TEST(DataRecorderSession, AShortRecordingKeepsTheLongestStretchItsChannelsHoldWithoutAGap)
{
    const TemporaryFolder folder{"rec-holes"};
    const fs::path dir = folder / "out";
    RecordDataOptions options = Timed(0.01, {Analog(0), LogicAnalyzerChannel{0, 0, std::nullopt}});
    options.mOutputPath = dir;
    StartedSession session(options, CompletionMargin(std::chrono::milliseconds(20)));
    // Waveforms at 0 and 400 µs (200 µs each, 300 µs for the second): 200 µs of nothing
    // between them. The cable holds 0..700 µs.
    session.Waveform(0, 1, T0);
    session.Waveform(0, 2, T0 + 0.0004, 3, 3);
    session.Cable(0, 0, T0, {700}, true);
    EXPECT_EQ(session->WaitForCompletion(), CompletionOutcome::CompletionTimedOut);
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Incomplete);
    EXPECT_FALSE(session->Export().empty());
    // What a complete recording would have kept, no more: one stretch without a hole.
    const auto span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(T0), 0.0004, 1e-9);
    EXPECT_NEAR(span.mInterval.mEnd.GetDifferenceSeconds(T0), 0.0007, 1e-9);
    EXPECT_NEAR(span.mSeconds, 0.0003, 1e-9);
    EXPECT_EQ(span.mGaps, 0u);
    // For the result's note, which says so.
    EXPECT_TRUE(span.mLongestStretchKept);
}

TEST(DataRecorderSession, TimedCaptureReleasesWhatCanNoLongerBePartOfItsResult)
{
    DataRecorderTimings timings;
    timings.mStreamLagSeconds = 0.0001;
    StartedSession session(Timed(0.001, {Analog(0), Analog(1)}), timings);
    // Both channels hold a 500 µs stretch, then 200 µs stretches 100 µs apart, none of them as
    // long as the duration: the long one is what the recording writes, however long it waits.
    const auto start = [](int k) { return T0 + 0.0006 + 0.0003 * (k - 2); };  // waveform k >= 2
    for (uint8_t channel : {0, 1})
        session.Waveform(channel, 1, T0, 5, 5);
    for (int k = 2; k <= 12; ++k)
        for (uint8_t channel : {0, 1})
            session.Waveform(channel, static_cast<uint64_t>(k), start(k));
    ASSERT_TRUE(session->HeldStretch().has_value());
    EXPECT_NEAR(session->HeldStretch()->mBegin.GetDifferenceSeconds(T0), 0.0, 1e-9);
    EXPECT_NEAR(session->HeldStretch()->mEnd.GetDifferenceSeconds(T0), 0.0005, 1e-9);
    // What could still complete it: the stretch still growing (the latest duration and the lag
    // reach back to 2.7 ms, where only stretches shorter than the duration ended). What lies
    // between goes once the long stretch is copied out.
    const GraphTime keepFrom = start(12) + 0.0002 - 0.0011 - 1e-9;
    // The intake plans as it takes each message in: nothing to wait for.
    const std::optional<GraphTime> point = session->ReleasePoint();
    ASSERT_TRUE(point.has_value());
    EXPECT_FALSE(*point < keepFrom) << *point;
    EXPECT_FALSE(Complete(*session));
    session->FinishProcessing();
    for (uint8_t channel : {0, 1})
    {
        AnalogRecorder& analog = session->AnalogRecorders().at(channel);
        EXPECT_EQ(StoredWaveformIds(*analog.mCollection), std::vector<uint64_t>{12});
        ASSERT_NE(analog.mHeldCopy, nullptr);
        EXPECT_EQ(StoredWaveformIds(*analog.mHeldCopy), std::vector<uint64_t>{1});
    }
    // What does not complete writes the stretch held.
    session->TrimAndSummarise(Completeness::Incomplete);
    const auto span = session->GetRecordedSpan();
    EXPECT_NEAR(span.mInterval.mBegin.GetDifferenceSeconds(T0), 0.0, 1e-9);
    EXPECT_NEAR(span.mSeconds, 0.0005, 1e-9);
}

TEST(DataRecorderSession, TriggeredCaptureReleasesWhatLiesBeforeTheWaveformItCanStillKeep)
{
    StartedSession session(Triggered(2, 1.0, {Analog(0), LogicAnalyzerChannel{0, 0, std::nullopt}}));
    auto& port = session->PortRecorders().at(0);
    session.Cable(0, 0, T0, {2000}, true);
    const auto start = [](int k) { return T0 + 0.0003 * k; };
    // Waveforms 0 and 1 are cut short (the next one begins first); 2 is in progress.
    for (int k = 0; k <= 2; ++k)
        session.Waveform(0, static_cast<uint64_t>(k), start(k), 1);
    ASSERT_TRUE(session->ReleasePoint().has_value());
    EXPECT_NEAR(session->ReleasePoint()->GetDifferenceSeconds(start(2)), 0.0, 1e-9);
    // A whole waveform 3 holds the release point at its begin from now on.
    session.Waveform(0, 3, start(3));
    session.Waveform(0, 4, start(4) + 0.0001, 1, 1);
    EXPECT_NEAR(session->ReleasePoint()->GetDifferenceSeconds(start(3)), 0.0, 1e-9);
    session->FinishProcessing();
    EXPECT_EQ(port.mCollections.at(0).GetReader().GetSampleInterval().mBegin, 900);
    EXPECT_EQ(CountWaveforms(*session->AnalogRecorders().at(0).mCollection), 2);
    EXPECT_EQ(session->AnalogRecorders().at(0).IncompleteWaveforms(), 3u);
}

// A digital channel whose data broke off (an undecodable packet, no restart) holds nothing
// after its end, whichever channel it is: the analog channel then holds no more than a
// complete recording would and what the lag the streams showed could still cover (a timed
// capture: the stretch held for the result and the lag before the newest data, where a restart
// may still begin), however long the capture waits, and what is kept is the same.
TEST(DataRecorderSession, WhatIsHeldWhileADigitalChannelIsBrokenOffStaysBounded)
{
    struct Case
    {
        bool triggered;
        bool derivedBreaks;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}})
    {
        SCOPED_TRACE(fmt::format("{}, the {} channel breaks off", c.triggered ? "triggered" : "timed",
                                 c.derivedBreaks ? "derived" : "smart-cable"));
        const std::vector<EnabledChannel> channels{Analog(0), LogicAnalyzerChannel{0, 0, std::nullopt},
                                                   DerivedDigitalChannel{1, 0.5, 1.5, std::nullopt}};
        DataRecorderTimings timings;
        timings.mStreamLagSeconds = 0.005;
        StartedSession session(c.triggered ? Triggered(2, 1.0, channels) : Timed(0.002, channels), timings);
        auto& port = session->PortRecorders().at(0);
        auto& derived = session->DerivedRecorders().at(1);
        const auto feed = [&](bool toDerived, KezDigitalMessage element) {
            if (toDerived)
                session->OnDerivedDigitalData(derived, DigitalBatch({std::move(element)}));
            else
                session->OnLogicAnalyzerData(port, DigitalBatch({std::move(element)}));
        };
        const auto element = [&](bool toDerived, std::vector<int64_t> runs, bool isStart) {
            return DigitalElement(toDerived ? 1 : 0, toDerived ? kScope : kCable, T0, std::move(runs), isStart);
        };
        // The broken one holds its first 1.1 ms.
        feed(c.derivedBreaks, element(c.derivedBreaks, {1100}, true));
        feed(c.derivedBreaks, Undecodable(c.derivedBreaks ? 1 : 0, c.derivedBreaks ? kScope : kCable, T0));
        feed(c.derivedBreaks, element(c.derivedBreaks, {300}, false));
        // Triggered: 200 µs waveforms 1 ms apart, the first two whole ones are what a complete
        // recording needs. Timed: 200 µs waveforms one after the other, 60 ms of them. The other
        // digital channel keeps pace with the waveforms (a stream far ahead would widen the lag
        // allowance).
        const int count = c.triggered ? 60 : 300;
        const int64_t apartUs = c.triggered ? 1000 : 200;
        for (int k = 0; k < count; ++k)
        {
            feed(!c.derivedBreaks, element(!c.derivedBreaks, {apartUs}, k == 0));
            session.Waveform(0, static_cast<uint64_t>(k + 1), T0 + 1e-6 * static_cast<double>(apartUs * k));
        }
        EXPECT_FALSE(Complete(*session));
        // Triggered: the latest three, which the trigger count still waits for (the broken-off
        // channel is waited for within the lag the streams showed, none here, and not within the
        // 5 ms floor; the one it did cover goes once it is found stopped: no later one can join
        // it), each a stretch of its own; timed: the six that begin in the 1.1 ms the channels hold
        // together, and the 5 ms before the newest data.
        constexpr int64_t kWaiting = 3;
        if (c.triggered)
        {
            EXPECT_EQ(session->HoldingOnceStored().back().mStored.size(), static_cast<size_t>(kWaiting));
        }
        session->FinishProcessing();
        auto& collection = *session->AnalogRecorders().at(0).mCollection;
        // Once it ends, a triggered capture stores of those only what it keeps: none.
        const int64_t held = c.triggered ? 0 : 6 + 25;
        // A timed capture's held stretch may have been copied out of the collection.
        auto& copy = session->AnalogRecorders().at(0).mHeldCopy;
        EXPECT_EQ(CountWaveforms(collection) + (copy ? CountWaveforms(*copy) : 0), held);
        if (c.triggered)
        {
            const auto notes = session->GetNotes();
            const std::string letGo = fmt::format(
                "analog channel 0: {} whole waveforms were let go as the capture went on, since the data of {} did "
                "not reach them in time",
                count - kWaiting - 1, c.derivedBreaks ? "derived digital channel 1" : "logic analyzer channel 0.0");
            EXPECT_NE(std::find(notes.begin(), notes.end(), letGo), notes.end())
                << fmt::format("{}", fmt::join(notes, "\n"));
        }

        // What does not complete keeps what the channels hold together: of a triggered capture
        // nothing (the one trigger the broken channel covered went once it was found stopped).
        session->TrimAndSummarise(Completeness::Incomplete);
        const auto span = session->GetRecordedSpan();
        if (c.triggered)
        {
            EXPECT_EQ(CountWaveforms(collection), 0);
            EXPECT_EQ(span.mSeconds, 0.0);
        }
        else
            EXPECT_NEAR(span.mSeconds, 0.0011, 1e-9);
    }
}

// The waveforms that come while a digital channel's data is broken off are taken in: its restart
// may cover them (a timed capture, 3 ms asked for: LA 0.0 over 0-2 ms, then again from 6 ms, sent
// once the oscilloscope's data reached 10 ms; the channels hold 6-10 ms together).
TEST(DataRecorderSession, ARestartCoversTheWaveformsThatCameWhileItsDataWasBrokenOff)
{
    StartedSession session(Timed(0.003, {Analog(0), LogicAnalyzerChannel{0, 0, std::nullopt}}));
    auto& port = session->PortRecorders().at(0);
    session->OnLogicAnalyzerData(port, DigitalBatch({DigitalElement(0, kCable, T0, {2000}, true)}));
    session->OnLogicAnalyzerData(port, DigitalBatch({Undecodable(0, kCable, T0)}));
    // 200 µs waveforms one after the other over 0-10 ms.
    for (uint64_t k = 0; k < 50; ++k)
        session.Waveform(0, k + 1, T0 + 0.0002 * static_cast<double>(k));
    EXPECT_FALSE(Complete(*session));
    session->OnLogicAnalyzerData(port, DigitalBatch({DigitalElement(0, kCable, T0 + 0.006, {4000}, true)}));
    EXPECT_TRUE(Complete(*session));
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Complete);
    EXPECT_TRUE(session->HoldsWhatWasAsked());
    EXPECT_NEAR(session->GetRecordedSpan().mSeconds, 0.003, 1e-9);
}

// A timed capture whose derived channel's data broke off before the first waveform: it holds
// nothing of any span the recording can write, as one that never delivered, so the analog
// channel writes what it holds; the notes name the derived channel's file, and the channels hold
// no time together.
TEST(DataRecorderSession, AChannelWhoseDataEndedBeforeTheFirstWaveformHoldsNothingOfTheSpan)
{
    const TemporaryFolder folder{"rec-empty"};
    const fs::path dir = folder / "out";
    RecordDataOptions options = Timed(0.002, {Analog(0), DerivedDigitalChannel{0, 0.5, 1.5, std::nullopt}});
    options.mOutputPath = dir;
    options.mExportType = ExportType::Binary;
    StartedSession session(options);
    auto& derived = session->DerivedRecorders().at(0);
    session.Derived(0, T0, {1100}, true);
    session->OnDerivedDigitalData(derived, DigitalBatch({Undecodable(0, kScope, T0)}));
    for (int k = 0; k < 10; ++k)
        session.Waveform(0, static_cast<uint64_t>(k + 1), T0 + 0.002 + 0.0002 * k);
    EXPECT_FALSE(Complete(*session));
    session->FinishProcessing();
    session->TrimAndSummarise(Completeness::Incomplete);
    const std::vector<fs::path> files = session->Export();
    EXPECT_EQ(files, (std::vector<fs::path>{dir / "digital_20.bin", dir / "analog_0.bin"}));
    const auto notes = session->GetNotes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
        return note.find("has no data to export") != std::string::npos;
    })) << fmt::format("{}", fmt::join(notes, "\n"));
    const RecordingAccount& account = session->Account();
    EXPECT_NEAR(account.mChannels.at(1).mWritten.mBegin.GetDifferenceSeconds(T0), 0.002, 1e-9);
    EXPECT_NEAR(account.mChannels.at(1).mWritten.mEnd.GetDifferenceSeconds(T0), 0.004, 1e-9);
    EXPECT_FALSE(HasLength(account.mChannels.at(0).mWritten));
    EXPECT_EQ(session->GetRecordedSpan().mSeconds, 0.0);
}

TEST(DataRecorderSession, CollectionsByChannel)
{
    StartedSession session(
        Timed(1.0, {LogicAnalyzerChannel{2, 3, std::nullopt}, LogicAnalyzerChannel{2, 0, std::nullopt},
                    DerivedDigitalChannel{1, 0.5, 1.5, std::nullopt}, Analog(0), Analog(3)}));
    const auto collections = session->GetCollections();
    ASSERT_EQ(collections.mSmartCable.size(), 2u);
    EXPECT_EQ(collections.mSmartCable.at({2, 3}), &session->PortRecorders().at(2).mCollections.at(3));
    EXPECT_EQ(collections.mDerived.at(1), &session->DerivedRecorders().at(1).mCollection);
    ASSERT_EQ(collections.mAnalog.size(), 2u);
    EXPECT_EQ(collections.mAnalog.at(3), session->AnalogRecorders().at(3).mCollection.get());
}

TEST(RecordedRuns, ExtendIntersectClip)
{
    const auto at = [](double us) { return T0 + us * 1e-6; };
    RecordedRuns a;
    ExtendRuns(a, {at(0), at(10)}, 0.5e-6);
    ExtendRuns(a, {at(10.4), at(20)}, 0.5e-6);  // within half a sample: one run
    ExtendRuns(a, {at(30), at(40)}, 0.5e-6);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], (GraphInterval{at(0), at(20)}));
    const RecordedRuns b{{at(5), at(35)}, {at(38), at(50)}};
    const RecordedRuns both = IntersectRuns(a, b);
    const RecordedRuns expected{{at(5), at(20)}, {at(30), at(35)}, {at(38), at(40)}};
    EXPECT_EQ(both, expected);
    EXPECT_NEAR(TotalSeconds(both), 22e-6, 1e-12);
    EXPECT_EQ(ClipRuns(a, {at(15), at(32)}), (RecordedRuns{{at(15), at(20)}, {at(30), at(32)}}));
    EXPECT_TRUE(IntersectRuns(a, {}).empty());
}

}  // namespace
}  // namespace Zelkor::Testing
