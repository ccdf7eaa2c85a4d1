// A triggered capture's first waveform that the oscilloscope sent in time, but that still waits on
// the host when timeoutSec runs out (behind the cables' packets in the bulk stream, on a busy
// machine), end to end on the emulated instrument: it is taken in before the capture ends, and the
// capture goes on to complete. The test holds the device's data path at the oscilloscope's first
// packet until the wait for the first waveform has run out, as such a backlog would.
#include "kez/recorder/testing/DescribedResult.h"
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "kez_device/KezDevice.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::FirstWaveformOnTheHost {
namespace {

const AnalogChannel kAnalog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};

// Whether `line` says the wait for the first waveform has run out.
bool WaitRanOut(const std::string& line)
{
    return line.find("taking in what had reached the host") != std::string::npos ||
           line.find("failed to trigger in time") != std::string::npos;
}

class FirstWaveformOnTheHost : public testing::Test, public EmulatedRecording
{
};

// Three whole waveforms of 100 + 900 samples at ratio 16: the capture completes with them, and
// the log says where the first one came from. The oscilloscope sends its first waveform about
// half a second after it was configured (once its front end has settled): well within the 4 s of
// timeoutSec, which leave a loaded sanitizer build room to bring it to the host in time.
TEST_F(FirstWaveformOnTheHost, IsTakenInAndTheCaptureCompletes)
{
    std::optional<InstrumentInfo> slot;
    ASSERT_TRUE(WaitUntil([&] { return (slot = Device().GetInstruments()[0]).has_value(); }));
    const uint8_t scopeId = slot->id;

    LogCapture log;
    std::atomic<bool> held{false}, ranOut{false};
    Graph::RegistrationHandle holding =
        Device().RegisterStreamPacketCallback([&](uint8_t id, KezDataHeader, SharedSpanList) {
            if (id != scopeId || held.exchange(true))
                return;
            ranOut = log.WaitUntil(WaitRanOut);
        });
    const RecordDataResult result =
        Record(Options({kAnalog0}, TriggeredSettings(3, 4.0).Samples(100, 900).Hysteresis(0.05))
                   .Ratio(16)
                   .Export(ExportType::Binary));
    holding.Unregister();
    SCOPED_TRACE(Described(result));
    EXPECT_TRUE(ranOut.load());
    ASSERT_TRUE(result.mSuccessful);
    EXPECT_EQ(ReadWaveformFile(mOut / "analog_0.bin").size(), 3u);
    log.Sync();
    EXPECT_TRUE(log.Contains("the first waveform came from what had waited on the host"));
}

}  // namespace
}  // namespace Zelkor::Testing::FirstWaveformOnTheHost
