#include "kez/recorder/RecordDataCommand.h"

#include "kez/cli/CliCommandContext.h"
#include "kez/cli/CommandHelpers.h"
#include "kez/cli/CommandRegistration.h"
#include "kez/recorder/DataRecorder.h"
#include "kez/recorder/RecordDataValidation.h"
#include "kez_device/KezDevice.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/NumberParsing.h"
#include "zelkor_base/Utilities.h"

#include <limits>
#include <stdexcept>

namespace Zelkor::Cli {

RecordDataWaits RecordDataWaits::FromEnvironment()
{
    RecordDataWaits waits;
    waits.mInstrumentTimeout = WaitFromEnvironment("ZELKOR_CLI_INSTRUMENT_TIMEOUT_MS", waits.mInstrumentTimeout);
    waits.mTimings.mSmartCableStartWait =
        WaitFromEnvironment("ZELKOR_CLI_CABLE_START_TIMEOUT_MS", waits.mTimings.mSmartCableStartWait);
    waits.mTimings.mCompletionMargin =
        WaitFromEnvironment("ZELKOR_CLI_COMPLETION_MARGIN_MS", waits.mTimings.mCompletionMargin);
    return waits;
}

RecordDataResult RecordOnDevice(KezDevice& device, const RecordDataOptions& options, const RecordDataWaits& waits)
{
    RecordDataResult result;
    try
    {
        // Settings the instrument cannot take end here, before anything is configured.
        const std::optional<KezDeviceConstants> constants = device.GetDeviceConstants();
        if (!constants)
            throw std::runtime_error("the instrument's constants are not known");
        const std::vector<std::string> invalid = ValidateRecordDataOptions(options, *constants);
        if (!invalid.empty())
        {
            for (const std::string& text : invalid)
            {
                ZLOG_ERROR(Loggers::main, "invalid settings: {}", text);
                result.mErrors.push_back({RecordDataErrorType::UnknownError, text});
            }
            return result;
        }

        DataRecorder recorder(device, options, waits.mTimings);
        ZLOG_INFO(Loggers::main, "waiting for Logic Analyzer Smart Cable Detection...");
        std::vector<int32_t> missing;
        recorder.WaitForInstruments(missing, waits.mInstrumentTimeout);
        if (!missing.empty())
        {
            for (const int32_t id : missing)
            {
                ZLOG_ERROR(Loggers::main, "missing instrument: {}", id);
                result.mErrors.push_back(MissingInstrumentError(static_cast<uint8_t>(id)));
            }
            ZLOG_ERROR(Loggers::main, "required logic analyzer instruments not ready");
            return result;
        }

        ZLOG_INFO(Loggers::main, "Required instruments found! starting recording...");
        recorder.StartRecording();
        ZLOG_INFO(Loggers::main, "recording started. waiting for data to be collected...");
        if (!recorder.BlockUntilComplete())
        {
            ZLOG_ERROR(Loggers::main, "failed to collect enough data in time");
            result.mErrors.push_back(TimedOutError());
            return result;
        }
        if (recorder.CompletionTimedOut())
        {
            // What was recorded is kept and exported; the result says it is short.
            ZLOG_ERROR(Loggers::main, "failed to collect enough data in time");
            result.mErrors.push_back(TimedOutError());
        }

        ZLOG_INFO(Loggers::main, "data collection complete! exporting...");
        result.mExportedFiles = recorder.Export();
        ZLOG_INFO(Loggers::main, "export complete! exiting...");
        // What the files hold: a short recording may have holes, which do not count.
        const DataRecorderSession::RecordedSpan span = recorder.GetRecordedSpan();
        result.mRecordedDurationSec = ResultDurationSec(span.mSeconds);
        result.mNotes = recorder.GetNotes();
        if (span.mGaps > 0)
            result.mNotes.push_back(fmt::format(
                "the recorded data has {} gaps: the channels hold {} of the {} seconds from the first to the last "
                "sample together",
                span.mGaps, span.mSeconds, span.mInterval.mEnd.GetDifferenceSeconds(span.mInterval.mBegin)));
        if (const auto& exportError = recorder.GetExportError())
        {
            ZLOG_ERROR(Loggers::main, "export failed: {}", *exportError);
            result.mErrors.push_back(
                {RecordDataErrorType::UnknownError, fmt::format("Exception during recording: {}", *exportError)});
        }
        result.mSuccessful = result.mErrors.empty();
    }
    catch (const std::exception& error)
    {
        ZLOG_ERROR(Loggers::main, "exception during recording: {}", error.what());
        result.mSuccessful = false;
        result.mErrors.push_back(
            {RecordDataErrorType::UnknownError, fmt::format("Exception during recording: {}", ErrorMessage(error))});
    }
    return result;
}

RecordDataResult RunRecordData(const RecordDataOptions& options)
{
    try
    {
        const RecordDataWaits waits = RecordDataWaits::FromEnvironment();
        KezDevice& device = CliCommandContext::Get().GetKezDevice();
        return RecordOnDevice(device, options, waits);
    }
    catch (const std::exception& error)
    {
        ZLOG_ERROR(Loggers::main, "exception during recording: {}", error.what());
        RecordDataResult result;
        result.mErrors.push_back(
            {RecordDataErrorType::UnknownError, fmt::format("Exception during recording: {}", ErrorMessage(error))});
        return result;
    }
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
