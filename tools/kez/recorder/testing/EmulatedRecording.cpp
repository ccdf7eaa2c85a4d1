/*
 * Runs a recording against emulated instruments by three routes: straight on the device, through
 * the command's body, or through a parsed command line. All three take their waits from mWaits at
 * the moment of the call, so a test can change them after construction. The first route passes
 * them as an argument, while the other two publish them as environment variables for the length of
 * the call.
 */
#include "kez/recorder/testing/EmulatedRecording.h"

#include "kez/cli/CliCommandContext.h"

#include "zelkor_base/testing/ScopedEnvironment.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace Zelkor::Testing {

namespace {

// See mWaits.
Cli::RecordDataWaits GenerousWaits()
{
    Cli::RecordDataWaits waits;
    waits.mInstrumentTimeout = std::chrono::milliseconds(3000);
    waits.mTimings.mCompletionMargin = std::chrono::milliseconds(60000);
    waits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(30000);
    return waits;
}

}  // namespace

EmulatedRecording::EmulatedRecording(const std::string& devices, std::optional<Cli::CliContextOptions> context)
    : mWaits(GenerousWaits()), mBench(devices.c_str(), context)
{
}

// The callback runs while mBench is being initialised. The folder is declared earlier and so
// exists by then, and the files the callback writes are in place before the bench receives the
// scenario text.
EmulatedRecording::EmulatedRecording(const std::function<std::string(const TemporaryFolder&)>& devices,
                                     std::optional<Cli::CliContextOptions> context)
    : mWaits(GenerousWaits()), mBench(devices(mFolder).c_str(), context)
{
}

EmulatedRecording::~EmulatedRecording() = default;

KezDevice& EmulatedRecording::Device() const { return Cli::CliCommandContext::Get().GetKezDevice(); }

RecordingOptions EmulatedRecording::Options(std::vector<EnabledChannel> channels, CaptureSettings capture) const
{
    return RecordingOptions(std::move(channels), std::move(capture), mOut);
}

RecordDataResult EmulatedRecording::Record(const RecordDataOptions& options) const
{
    return Cli::RecordOnDevice(Device(), options, mWaits);
}

namespace {

// mWaits where the command reads them, for one call.
class WaitsInEnvironment
{
public:
    // count() drops the unit, so these fields have to hold milliseconds to match the _MS names.
    explicit WaitsInEnvironment(const Cli::RecordDataWaits& waits)
        : mInstrument("ZELKOR_CLI_INSTRUMENT_TIMEOUT_MS", std::to_string(waits.mInstrumentTimeout.count())),
          mCableStart("ZELKOR_CLI_CABLE_START_TIMEOUT_MS", std::to_string(waits.mTimings.mSmartCableStartWait.count())),
          mMargin("ZELKOR_CLI_COMPLETION_MARGIN_MS", std::to_string(waits.mTimings.mCompletionMargin.count()))
    {
    }

private:
    ScopedEnvironment mInstrument;
    ScopedEnvironment mCableStart;
    ScopedEnvironment mMargin;
};

}  // namespace

RecordDataResult EmulatedRecording::RunCommand(const RecordDataOptions& options) const
{
    const WaitsInEnvironment waits(mWaits);
    return Cli::RunRecordData(options);
}

int EmulatedRecording::RunCommandLine(const std::vector<std::string>& arguments) const
{
    const WaitsInEnvironment waits(mWaits);
    CLI::App app{"test"};
    Cli::SetupCaptureCommands(app);
    std::vector<std::string> line{"capture", "record-data"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    // CLI11 takes the arguments last to first.
    std::reverse(line.begin(), line.end());
    // CLI11 reports the end of a parse by exception, a request for help included, so the exit code
    // comes from the error. Exceptions of other types pass through to the test.
    try
    {
        app.parse(line);
        return 0;
    }
    catch (const CLI::Error& error)
    {
        return error.get_exit_code();
    }
}

}  // namespace Zelkor::Testing
