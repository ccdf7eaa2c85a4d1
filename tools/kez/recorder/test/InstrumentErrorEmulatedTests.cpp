// An error of one of the instrument's own instruments (the oscilloscope, a smart cable) while a
// capture runs, end to end on the emulated instrument. The failed instrument sends nothing after
// it, so the capture ends then, naming the instrument's own text, and what arrived is kept,
// trimmed and exported with the note. The test sets the error on the instrument, as its data and
// configuration paths do, and it reaches the recorder the way every instrument error travels:
// through the device's mailbox and its instrument table.
#include "kez/recorder/testing/DescribedResult.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"

#include "kez_device/KezDevice.h"
#include "kez_device/instruments/KezLogicAnalyzerInstrument.h"
#include "kez_device/instruments/KezOscilloscopeInstrument.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zelkor::Testing::InstrumentError {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const AnalogChannel kAnalog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
const LogicAnalyzerChannel kCable01{0, 1, std::nullopt};
// 1 MS/s: the oscilloscope's samples of one channel counted to a time.
constexpr int32_t kRatio = 1000;
constexpr double kSampleRateHz = 1e6;
// A capture that an instrument's error ends: far longer than a loaded host may take from the
// data the test waits for to the recording hearing of the error (the error's time is the host's
// when it is reported, and what was sent before it is still taken in), so that it cannot complete
// first. The error ends it, so only a run that fails waits it out.
constexpr double kEndedByTheErrorSec = 30.0;

enum class Failing
{
    Oscilloscope,
    Cable,  // port 0's
};

struct FailingCase
{
    const char* mName;
    Failing mFailing;
    KezInstrumentError mError;
    // Unset: the instrument has failed before the recording starts (an instrument's error stays
    // with it, so a recording after one that saw it finds it so).
    std::optional<double> mAfterSeconds;
};

void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.mName; }

const FailingCase kCases[] = {
    {"CableFailsWhileItRuns", Failing::Cable, {1, "Error while updating configuration: Forced failure"}, 0.3},
    {"OscilloscopeFailsWhileItRuns",
     Failing::Oscilloscope,
     {KezOscilloscopeInstrument::kMalformedData, "Error while deserializing waveform data: chunk cut short"},
     0.3},
    {"OscilloscopeFailedBefore",
     Failing::Oscilloscope,
     {KezOscilloscopeInstrument::kMalformedData, "Error while deserializing waveform data: chunk cut short"},
     std::nullopt},
};

class FailingInstrument : public testing::Test, public EmulatedRecording
{
protected:
    explicit FailingInstrument(const std::string& devices = "kez:program-in-flash") : EmulatedRecording(devices)
    {
        // Only a capture that the error does not end waits it out; long enough that a slow
        // stream still brings what the error is set after within it.
        mWaits.mTimings.mCompletionMargin = 10s;
    }

    // The oscilloscope, or the cable on port 0 once the device has found it.
    std::shared_ptr<KezInstrument> Instrument(Failing which) const
    {
        const size_t index = which == Failing::Oscilloscope ? 0 : 1;
        std::shared_ptr<KezInstrument> found;
        WaitUntil([&] {
            const std::optional<InstrumentInfo> slot = Device().GetInstruments()[index];
            found = slot ? Device().GetInstrument(slot->id) : nullptr;
            return found != nullptr;
        });
        return found;
    }

    // Records `options` on a thread of its own and sets `error` on `failing` once the
    // oscilloscope has delivered `seconds` of analog channel 0.
    RecordDataResult RecordFailingAfter(const RecordDataOptions& options, double seconds, KezInstrument& failing,
                                        const KezInstrumentError& error) const
    {
        const auto scope = std::dynamic_pointer_cast<KezOscilloscopeInstrument>(Instrument(Failing::Oscilloscope));
        if (!scope)
            throw std::runtime_error("no oscilloscope");
        std::atomic<int64_t> samples{0};
        Graph::RegistrationHandle counting =
            scope->WaveformCallbacks().RegisterCallback([&](std::shared_ptr<Graph::VectorRawWaveformData> batch) {
                for (const Graph::RawWaveformData& chunk : batch->mChunks)
                    if (chunk.mChannel == 0)
                        samples += chunk.GetSampleCount();
            });
        std::future<RecordDataResult> recording = std::async(std::launch::async, [&] { return Record(options); });
        const bool came = WaitUntil([&] { return static_cast<double>(samples.load()) >= seconds * kSampleRateHz; });
        if (came)
            failing.SetError(error);
        RecordDataResult result = recording.get();
        counting.Unregister();
        EXPECT_TRUE(came) << "the oscilloscope delivered " << samples.load() << " samples";
        return result;
    }
};

class InstrumentErrorDuringACapture : public FailingInstrument, public testing::WithParamInterface<FailingCase>
{
};

// A long capture of an analog channel and a cable channel, whichever of the two instruments
// fails: the capture ends then, not at its limit, with the instrument's text as its one error, and the
// files are written with what both delivered up to it.
TEST_P(InstrumentErrorDuringACapture, EndsTheCaptureWithTheInstrumentsTextAndKeepsWhatArrived)
{
    const FailingCase& c = GetParam();
    const std::shared_ptr<KezInstrument> failing = Instrument(c.mFailing);
    ASSERT_TRUE(failing);
    const RecordDataOptions options =
        Options({kAnalog0, kCable01}, TimedCaptureSettings{kEndedByTheErrorSec}).Ratio(kRatio);
    RecordDataResult result;
    if (c.mAfterSeconds)
        result = RecordFailingAfter(options, *c.mAfterSeconds, *failing, c.mError);
    else
    {
        failing->SetError(c.mError);
        result = Record(options);
    }
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{DeviceFailedError(c.mError.message)});
    const std::vector<fs::path> files{mOut / "digital.csv", mOut / "analog.csv"};
    EXPECT_EQ(result.mExportedFiles, files);
    for (const fs::path& file : files)
        EXPECT_TRUE(fs::exists(file)) << file;
    // The note says what the files hold of what was asked for.
    const std::string asked = fmt::format("asked for {} s", kEndedByTheErrorSec);
    EXPECT_TRUE(std::any_of(result.mNotes.begin(), result.mNotes.end(),
                            [&](const std::string& note) { return note.starts_with(asked); }));
    if (!c.mAfterSeconds)
        return;
    // Both had delivered a good deal when it failed: the files hold a stretch of both.
    EXPECT_GT(result.mRecordedDurationSec, 0.0);
    EXPECT_LT(result.mRecordedDurationSec, kEndedByTheErrorSec);
    EXPECT_GT(ReadLines(mOut / "digital.csv").size(), 2u);
    EXPECT_GT(ReadLines(mOut / "analog.csv").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstrumentErrorDuringACapture, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FailingCase>& info) { return info.param.mName; });

// A stream that lags keeps what it sent before the error as well: the recording takes in what
// reaches the host until every stream that was sending has passed the error, not only the first.
// Every cable packet reaches the host a second after it would have, and the oscilloscope fails
// once it has delivered 0.3 s: its data passes the error at once, the cable's a second later. The
// oscilloscope starts once the cable's first data has come, so the two hold time in common only
// if the cable's data up to the error is taken in.
class LaggingCableBesideAFailingOscilloscope : public FailingInstrument
{
protected:
    LaggingCableBesideAFailingOscilloscope() : FailingInstrument("kez:program-in-flash,cable-lags=1000") {}
};

TEST_F(LaggingCableBesideAFailingOscilloscope, KeepsWhatTheCableSentBeforeTheError)
{
    const std::shared_ptr<KezInstrument> scope = Instrument(Failing::Oscilloscope);
    ASSERT_TRUE(scope);
    const KezInstrumentError error{KezOscilloscopeInstrument::kCommunicationFailure,
                                   "Error while updating configuration: Forced failure"};
    const RecordDataResult result = RecordFailingAfter(
        Options({kAnalog0, kCable01}, TimedCaptureSettings{kEndedByTheErrorSec}).Ratio(kRatio), 0.3, *scope, error);
    SCOPED_TRACE(Described(result));
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{DeviceFailedError(error.message)});
    EXPECT_GT(result.mRecordedDurationSec, 0.3);
}

// The error of an instrument the capture does not read is no reason to end it: a capture of the
// oscilloscope alone completes beside a cable that fails while it runs.
using InstrumentErrorElsewhere = FailingInstrument;

TEST_F(InstrumentErrorElsewhere, LeavesTheCaptureAlone)
{
    const std::shared_ptr<KezInstrument> cable = Instrument(Failing::Cable);
    ASSERT_TRUE(cable);
    const RecordDataResult result =
        RecordFailingAfter(Options({kAnalog0}, TimedCaptureSettings{0.5}).Ratio(kRatio), 0.1, *cable,
                           {1, "Error while updating configuration: Forced failure"});
    SCOPED_TRACE(Described(result));
    EXPECT_TRUE(result.mSuccessful);
    EXPECT_TRUE(result.mErrors.empty());
    EXPECT_TRUE(cable->HasError());
}

// A smart cable unplugged while a capture runs sends nothing more and reports no error: its slot
// empties. The emulated instrument's cable-blink plugs a cable into port 1 a second after its
// data starts and unplugs it a second later. A capture that reads it ends then, saying the
// cable went, with what arrived kept; one that does not goes on to complete. Few samples a
// second, so that the seconds recorded export quickly.
struct UnpluggedCase
{
    const char* mName;
    EnabledChannel mChannel;
    bool mEnds;
};

void PrintTo(const UnpluggedCase& c, std::ostream* out) { *out << c.mName; }

class UnpluggedCable : public testing::TestWithParam<UnpluggedCase>, public EmulatedRecording
{
protected:
    UnpluggedCable() : EmulatedRecording("kez:program-in-flash,cable-blink")
    {
        mWaits.mTimings.mCompletionMargin = 10s;
    }
};

TEST_P(UnpluggedCable, EndsACaptureThatReadsItSayingTheCableWent)
{
    const UnpluggedCase& c = GetParam();
    const RecordDataResult result = Record(Options({c.mChannel}, TimedCaptureSettings{2.5}).Ratio(100'000));
    SCOPED_TRACE(Described(result));
    EXPECT_EQ(result.mExportedFiles.size(), 1u);
    if (!c.mEnds)
    {
        EXPECT_TRUE(result.mSuccessful);
        return;
    }
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{
                                  DeviceFailedError("the smart cable on port 1 was unplugged during the recording")});
    // What the cable delivered until then is kept (the duration is read from what the file holds).
    EXPECT_GT(result.mRecordedDurationSec, 0.0);
    EXPECT_LT(result.mRecordedDurationSec, 2.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpluggedCable,
                         testing::Values(UnpluggedCase{"ItsCable", LogicAnalyzerChannel{1, 0, std::nullopt}, true},
                                         UnpluggedCase{"OnlyTheOscilloscope", kAnalog0, false}),
                         [](const testing::TestParamInfo<UnpluggedCase>& info) { return info.param.mName; });

// What a cable sent before it was unplugged but the host had not taken in yet when the removal
// was announced is taken in before the recording stops: the file holds all the cable sent, and
// the instrument published every packet of it that reached the host. The test holds the
// device's data path back from the cable's fifth packet until the cable has left, so that
// nearly all it sent is still on the host when the error ends the wait, as on a busy machine.
// The cable's signal has a 2 ms period, so that its second of data exports quickly.
class CableUnpluggedWithItsDataOnTheHost : public testing::Test, public EmulatedRecording
{
protected:
    CableUnpluggedWithItsDataOnTheHost()
        : EmulatedRecording([](const TemporaryFolder& folder) {
              const fs::path signal = folder / "cable.txt";
              std::ofstream(signal) << "0 1000000\n1 1000000\n";
              return "kez:program-in-flash,cable-blink,cable-signal-0=" + signal.string();
          })
    {
        mWaits.mTimings.mCompletionMargin = 10s;
        // The recording waits for what the cable sent, not for this.
        mWaits.mTimings.mDeviceErrorDrain = 60s;
    }
};

TEST_F(CableUnpluggedWithItsDataOnTheHost, TheFileHoldsAllTheCableSent)
{
    // The cable on port 1 (slot 2), once plugged.
    std::optional<InstrumentInfo> slot;
    ASSERT_TRUE(WaitUntil([&] { return (slot = Device().GetInstruments()[2]).has_value(); }));
    const auto cable = std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(Device().GetInstrument(slot->id));
    ASSERT_TRUE(cable);
    const uint8_t cableId = slot->id;

    // Every digital packet of the cable the data path cuts, and the path held at the fifth.
    constexpr uint64_t kBeforeTheHold = 5;
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> left{false};
    Graph::RegistrationHandle holding =
        Device().RegisterStreamPacketCallback([&](uint8_t id, KezDataHeader header, SharedSpanList) {
            if (id != cableId || header.mType != KezDataType::Digital || ++sent != kBeforeTheHold)
                return;
            left = WaitUntil([&] { return !Device().GetInstruments()[2].has_value(); });
        });
    // What the cable published of channel 0: messages, and the samples since its stream began.
    std::mutex mutex;
    uint64_t published = 0;
    int64_t samples = 0;
    Graph::RegistrationHandle counting =
        cable->RegisterDigitalMessageCallback([&](std::shared_ptr<Graph::VectorKezDigitalMessage> batch) {
            std::lock_guard lock(mutex);
            for (const KezDigitalMessage& message : batch->mMessages)
            {
                if (message.mChannel != 0)
                    continue;
                ++published;
                if (message.mIsStart)
                    samples = 0;
                samples += message.mData ? message.mData->GetSampleCount() : 0;
            }
        });

    const RecordDataResult result =
        Record(Options({LogicAnalyzerChannel{1, 0, std::nullopt}}, TimedCaptureSettings{2.5}));
    holding.Unregister();
    counting.Unregister();
    SCOPED_TRACE(Described(result));
    EXPECT_TRUE(left.load());
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{
                                  DeviceFailedError("the smart cable on port 1 was unplugged during the recording")});
    std::lock_guard lock(mutex);
    EXPECT_GT(sent.load(), 10 * kBeforeTheHold);
    EXPECT_EQ(published, sent.load());
    // The cable's rate is 1 GHz.
    EXPECT_GT(samples, 100'000'000);
    EXPECT_NEAR(result.mRecordedDurationSec, static_cast<double>(samples) / 1e9, 1e-6);
}

// What a cable sent before an error of its own that did not come from its data (here a
// configuration it could not apply) but the host had not taken in yet is kept too: the cable
// still publishes what reaches it. The test holds the device's data path back from the cable's
// fifth packet, sets the error once 50 buffers of the stream have reached the host meanwhile, and
// lets the path go on: what the cable sent while it was held is on the host, sent before the error.
// The cable's signal has a 2 ms period, so that its data exports quickly.
class CableFailedWithItsDataOnTheHost : public testing::Test, public EmulatedRecording
{
protected:
    CableFailedWithItsDataOnTheHost()
        : EmulatedRecording([](const TemporaryFolder& folder) {
              const fs::path signal = folder / "cable.txt";
              std::ofstream(signal) << "0 1000000\n1 1000000\n";
              return "kez:program-in-flash,cable-signal-1=" + signal.string();
          })
    {
        mWaits.mTimings.mCompletionMargin = 10s;
    }
};

TEST_F(CableFailedWithItsDataOnTheHost, TheFileHoldsWhatTheCableSentBeforeTheError)
{
    // The cable on port 0 (slot 1).
    std::optional<InstrumentInfo> slot;
    ASSERT_TRUE(WaitUntil([&] { return (slot = Device().GetInstruments()[1]).has_value(); }));
    const std::shared_ptr<KezInstrument> cable = Device().GetInstrument(slot->id);
    ASSERT_TRUE(cable);
    const uint8_t cableId = slot->id;

    std::atomic<uint64_t> packets{0};
    std::atomic<bool> held{false};
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> buffersWhileHeld{0};
    std::chrono::steady_clock::time_point heldAt;
    Graph::RegistrationHandle holding =
        Device().RegisterStreamPacketCallback([&](uint8_t id, KezDataHeader header, SharedSpanList) {
            if (id != cableId || header.mType != KezDataType::Digital || ++packets != 5)
                return;
            heldAt = std::chrono::steady_clock::now();
            held = true;
            WaitUntil([&] { return failed.load(); });
        });
    Graph::RegistrationHandle counting = Device().RegisterRawBulkDataCallback([&](std::span<const uint8_t>) {
        if (held)
            ++buffersWhileHeld;
    });
    std::future<RecordDataResult> recording =
        std::async(std::launch::async, [&] { return Record(Options({kCable01}, TimedCaptureSettings{2.5})); });
    const bool came = WaitUntil([&] { return buffersWhileHeld.load() >= 50; });
    const double heldSeconds =
        came ? std::chrono::duration<double>(std::chrono::steady_clock::now() - heldAt).count() : 0.0;
    const KezInstrumentError error{1, "Error while updating configuration: Forced failure"};
    cable->SetError(error);
    failed = true;
    const RecordDataResult result = recording.get();
    holding.Unregister();
    counting.Unregister();
    SCOPED_TRACE(Described(result));
    ASSERT_TRUE(came) << buffersWhileHeld.load() << " buffers while held";
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{DeviceFailedError(error.message)});
    // All it captured from its fifth packet until the error was set (in the instrument's time,
    // which follows the host's).
    EXPECT_GT(result.mRecordedDurationSec, heldSeconds) << "held for " << heldSeconds << " s";
}

}  // namespace
}  // namespace Zelkor::Testing::InstrumentError
