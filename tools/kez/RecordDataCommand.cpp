#include "kez/RecordDataCommand.h"

#include "kez/CliCommandContext.h"
#include "kez/CommandRegistration.h"
#include "kez_device/KezDevice.h"
#include "zelkor_base/Logging.h"

#include <stdexcept>

namespace Zelkor::Cli {
namespace {

// The data recorder (the channel recorders, trimming and export) is not part of this build
// yet; a capture that reaches it fails with this text in its UnknownError entry.
constexpr const char* kRecorderMissing = "the data recorder is not available in this build";

}  // namespace

RecordDataResult RunRecordData(const RecordDataOptions& options)
{
    RecordDataResult result;
    try
    {
        KezDevice& device = CliCommandContext::Get().GetKezDevice();
        (void)device;
        (void)options;
        throw std::runtime_error(kRecorderMissing);
    }
    catch (const std::exception& error)
    {
        ZLOG_ERROR(Loggers::main, "exception during recording: {}", error.what());
        result.mSuccessful = false;
        result.mErrors.push_back({RecordDataErrorType::UnknownError,
                                  fmt::format("Exception during recording: {}", error.what())});
    }
    return result;
}

void SetupCaptureRecordDataSubcommand(CLI::App& capture)
{
    AddSubcommand<RecordDataOptions, RecordDataResult>(&capture,
                                                       {"record-data", "Record data", nullptr, RunRecordData});
}

void SetupCaptureCommands(CLI::App& cli)
{
    CLI::App* capture = cli.add_subcommand("capture", "Capture commands");
    capture->require_subcommand(1);
    SetupCaptureRecordDataSubcommand(*capture);
}

}  // namespace Zelkor::Cli
