#pragma once
// One recording on the emulated instrument as the recorder's tests set it up: the instruments
// a scenario plugs (ZELKOR_EMULATED_DEVICES syntax, "none" for an empty bus) with the command
// context in front of them, the waits, a temporary folder whose "out" the recording exports
// into, and the options built for it.
//
//     class MyTest : public testing::Test, public EmulatedRecording
//     {
//     protected:
//         MyTest() : EmulatedRecording("kez:program-in-flash,drop-waveform-chunks=2") {}
//     };
//     TEST_F(MyTest, X)
//     {
//         mWaits.mTimings.mCompletionMargin = std::chrono::seconds(3);
//         const RecordDataResult result = Record(Options({analog0}, TimedCaptureSettings{0.01}).Ratio(1000));
//         ReadWaveformFile(mOut / "analog_0.bin");
//     }
//
// The waits are set one way, in mWaits: Record passes them to the recorder, RunCommand and
// RunCommandLine put them in the environment the command reads them from. The members are
// declared in the order they are made: the folder first (a scenario may name signal files in
// it), then the instruments and the context, which outlive what a test makes of them.

#include "kez/cli/testing/EmulatedCommandContextFixture.h"
#include "kez/recorder/RecordDataCommand.h"
#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/testing/RecordingOptions.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {
class KezDevice;
}  // namespace Zelkor

namespace Zelkor::Testing {

class EmulatedRecording
{
public:
    // The command context's waits for the device and its readiness (ms).
    static constexpr Cli::CliContextOptions kContext{5000, 10000};

    explicit EmulatedRecording(const std::string& devices = "kez:program-in-flash",
                               std::optional<Cli::CliContextOptions> context = kContext);
    // For a scenario that names files: `devices` writes them into the folder and gives the scenario.
    explicit EmulatedRecording(const std::function<std::string(const TemporaryFolder&)>& devices,
                               std::optional<Cli::CliContextOptions> context = kContext);
    ~EmulatedRecording();
    EmulatedRecording(const EmulatedRecording&) = delete;
    EmulatedRecording& operator=(const EmulatedRecording&) = delete;

    // The instrument the command context brought up (brings it up on the first call).
    KezDevice& Device() const;
    // The emulated instruments on the bus, in bus order.
    const std::vector<std::shared_ptr<EmulatedKezInstrument>>& Instruments() const { return mBench.Instruments(); }

    // `channels` and `capture` exported into mOut as CSV; nothing else set.
    RecordingOptions Options(std::vector<EnabledChannel> channels, CaptureSettings capture) const;

    // Records on Device() with mWaits, as the command does once the instrument is ready.
    RecordDataResult Record(const RecordDataOptions& options) const;
    // The command's body: judges the settings, then takes the instrument from the context.
    RecordDataResult RunCommand(const RecordDataOptions& options) const;
    // `capture record-data <arguments>` on the command line: its exit code, 0 when it ran through.
    int RunCommandLine(const std::vector<std::string>& arguments) const;

    TemporaryFolder mFolder{"kez-rec"};
    // Not there until a recording's export makes it.
    const std::filesystem::path mOut = mFolder / "out";
    // Generous for the instruments, completion and the cables' first data: the emulated stream
    // runs slower under the sanitizers. Only a recording that fails waits that long.
    Cli::RecordDataWaits mWaits;

private:
    EmulatedCommandContextFixture mBench;
};

}  // namespace Zelkor::Testing
