// An instrument that stops answering its heartbeat while a capture runs, end to end on the
// emulated instrument: the device enters its error state ("KEZ Communication Failure"), which
// ends the capture then, and what reached the host before it is kept, trimmed and exported, with
// the device's error as the result's one error. The test makes every command of the host fail
// once the oscilloscope has delivered a stretch, and asks for a heartbeat at once rather than
// waiting for the next one.
#include "kez/recorder/testing/DescribedResult.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"

#include "kez_device/KezDevice.h"
#include "kez_device/emulated/EmulatedKezInstrument.h"
#include "kez_device/instruments/KezOscilloscopeInstrument.h"
#include "usb_device/emulated/EmulatedUsbDevice.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Zelkor::Testing::HeartbeatLost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1 MS/s: the oscilloscope's samples of one channel counted to a time.
constexpr int32_t kRatio = 1000;
constexpr double kSampleRateHz = 1e6;
constexpr double kBeforeTheLossSec = 0.3;

class HeartbeatLostDuringACapture : public testing::Test, public EmulatedRecording
{
protected:
    HeartbeatLostDuringACapture()
    {
        // Only a capture that the error does not end waits it out.
        mWaits.mTimings.mCompletionMargin = 10s;
    }
};

TEST_F(HeartbeatLostDuringACapture, KeepsAndExportsWhatReachedTheHostWithTheDeviceError)
{
    std::shared_ptr<KezOscilloscopeInstrument> scope;
    ASSERT_TRUE(WaitUntil([&] {
        const std::optional<InstrumentInfo> slot = Device().GetInstruments()[0];
        scope = slot ? std::dynamic_pointer_cast<KezOscilloscopeInstrument>(Device().GetInstrument(slot->id)) : nullptr;
        return scope != nullptr;
    }));
    std::atomic<int64_t> samples{0};
    Graph::RegistrationHandle counting =
        scope->WaveformCallbacks().RegisterCallback([&](std::shared_ptr<Graph::VectorRawWaveformData> batch) {
            for (const Graph::RawWaveformData& chunk : batch->mChunks)
                if (chunk.mChannel == 0)
                    samples += chunk.GetSampleCount();
        });
    const RecordDataOptions options =
        Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}, LogicAnalyzerChannel{0, 1, std::nullopt}},
                TimedCaptureSettings{2.0})
            .Ratio(kRatio);
    std::future<RecordDataResult> recording = std::async(std::launch::async, [&] { return Record(options); });
    const bool came =
        WaitUntil([&] { return static_cast<double>(samples.load()) >= kBeforeTheLossSec * kSampleRateHz; });
    if (came)
    {
        // From now on the instrument answers no command: the heartbeat's exchange fails.
        Instruments().front()->Device()->InjectFault(EmulatedOperation::ControlTransfer, UsbStatus::Timeout,
                                                     std::numeric_limits<uint32_t>::max());
        Device().RequestHeartbeat();
    }
    const RecordDataResult result = recording.get();
    counting.Unregister();
    ASSERT_TRUE(came) << "the oscilloscope delivered " << samples.load() << " samples";
    SCOPED_TRACE(Described(result));
    EXPECT_FALSE(result.mSuccessful);
    EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{DeviceFailedError("KEZ Communication Failure")});
    const std::vector<fs::path> files{mOut / "digital.csv", mOut / "analog.csv"};
    EXPECT_EQ(result.mExportedFiles, files);
    EXPECT_TRUE(std::any_of(result.mNotes.begin(), result.mNotes.end(),
                            [](const std::string& note) { return note.starts_with("asked for 2 s"); }));
    // Both had delivered what the oscilloscope had when the heartbeat failed: the files hold it.
    EXPECT_GE(result.mRecordedDurationSec, kBeforeTheLossSec);
    EXPECT_LT(result.mRecordedDurationSec, 2.0);
    EXPECT_GT(ReadLines(mOut / "digital.csv").size(), 2u);
    EXPECT_GT(ReadLines(mOut / "analog.csv").size(), 2u);
}

}  // namespace
}  // namespace Zelkor::Testing::HeartbeatLost
