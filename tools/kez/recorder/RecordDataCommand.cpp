#include "kez/recorder/RecordDataCommand.h"

#include "kez/cli/CliCommandContext.h"
#include "kez/cli/CommandHelpers.h"
#include "kez/cli/CommandRegistration.h"
#include "kez/cli/MadeFolders.h"
#include "kez/recorder/Counting.h"
#include "kez/recorder/DataRecorder.h"
#include "kez/recorder/RecordDataValidation.h"
#include "kez/recorder/RecordingAccount.h"
#include "kez/recorder/RecordingFiles.h"
#include "kez_device/KezDevice.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/NumberParsing.h"
#include "zelkor_base/Utilities.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace Zelkor::Cli {

RecordDataWaits RecordDataWaits::FromEnvironment()
{
    RecordDataWaits waits;
    waits.mTimings.mMemoryBudgetBytes = BytesFromEnvironment("ZELKOR_CLI_MEMORY_BUDGET_MB");
    waits.mInstrumentTimeout = WaitFromEnvironment("ZELKOR_CLI_INSTRUMENT_TIMEOUT_MS", waits.mInstrumentTimeout);
    waits.mTimings.mSmartCableStartWait =
        WaitFromEnvironment("ZELKOR_CLI_CABLE_START_TIMEOUT_MS", waits.mTimings.mSmartCableStartWait);
    waits.mTimings.mCompletionMargin =
        WaitFromEnvironment("ZELKOR_CLI_COMPLETION_MARGIN_MS", waits.mTimings.mCompletionMargin);
    return waits;
}

namespace {

// One UnknownError per reason, in order; nothing recorded.
RecordDataResult InvalidSettings(const std::vector<std::string>& reasons)
{
    RecordDataResult result;
    for (const std::string& text : reasons)
    {
        ZLOG_ERROR(Loggers::main, "invalid settings: {}", text);
        result.mErrors.push_back({RecordDataErrorType::UnknownError, text});
    }
    return result;
}

}  // namespace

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
            return InvalidSettings(invalid);

        DataRecorder recorder(device, options, waits.mTimings);
        ZLOG_INFO(Loggers::main, "waiting for Logic Analyzer Smart Cable Detection...");
        std::vector<int32_t> missing;
        recorder.WaitForInstruments(missing, waits.mInstrumentTimeout);
        if (const DeviceState state = device.GetState(); const auto* failed = std::get_if<DSError>(&state))
        {
            // Its instruments are gone with it: the device's error says why.
            ZLOG_ERROR(Loggers::main, "the instrument is in its error state: {}", failed->message);
            result.mErrors.push_back(DeviceFailedError(failed->message));
            return result;
        }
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
            const auto& triggered = std::get<TriggeredCaptureSettings>(options.mCaptureSettings);
            result.mNotes.push_back(fmt::format("asked for {} of every analog channel; no waveform came "
                                                "within the {} s of timeoutSec, so nothing was recorded",
                                                Counting::CountOf(triggered.mMinWaveforms, "whole waveform"),
                                                NoteSeconds(triggered.mTimeoutSec)));
            return result;
        }
        if (recorder.CompletionTimedOut())
        {
            // What was recorded is kept and exported; the result says it is short.
            ZLOG_ERROR(Loggers::main, "failed to collect enough data in time");
            result.mErrors.push_back(TimedOutError());
        }
        if (const std::optional<std::string> failure = recorder.GetDeviceError())
            result.mErrors.push_back(DeviceFailedError(*failure));

        ZLOG_INFO(Loggers::main, "data collection complete! exporting...");
        result.mExportedFiles = recorder.Export();
        ZLOG_INFO(Loggers::main, "export complete! exiting...");
        // A file that could not be written is the recording's error; its text names the file
        // and the system's reason.
        const std::optional<std::string>& exportError = recorder.GetExportError();
        if (exportError)
        {
            ZLOG_ERROR(Loggers::main, "export failed: {}", *exportError);
            result.mErrors.push_back({RecordDataErrorType::UnknownError, *exportError});
        }
        // What the files hold, by the export's account: a short recording may have holes,
        // which do not count, and a channel whose file was not written holds nothing.
        const DataRecorderSession& session = recorder.Session();
        result.mRecordedDurationSec = ResultDurationSec(session.GetRecordedSpan().mSeconds);
        result.mNotes = recorder.GetNotes();
        // A success only when every enabled channel holds what was asked for: judged on what
        // the files hold, whatever the wait said.
        const bool holds = session.HoldsWhatWasAsked();
        if (!holds && result.mErrors.empty())
        {
            ZLOG_ERROR(Loggers::main, "not every channel holds what was asked for");
            result.mErrors.push_back(TimedOutError());
        }
        if (!holds || recorder.CompletionTimedOut() || recorder.GetDeviceError())
            result.mNotes.push_back(
                ShortRecordingNote(options.mCaptureSettings, session.Account(), session.Channels()));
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
        // What needs no instrument is judged before the wait for one.
        const std::vector<std::string> invalid = ValidateRecordDataOptions(options);
        if (!invalid.empty())
            return InvalidSettings(invalid);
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

std::vector<std::filesystem::path> RecordDataOwnFiles(const RecordDataOptions& options)
{
    // A folder the system cannot open (the settings' check refuses it) holds no file, and the
    // paths of its files would be copies of all its components.
    if (options.mOutputPath.native().size() > PATH_MAX)
        return {};
    return RecordingFiles::ExportedFiles(options);
}

std::vector<std::filesystem::path> RecordDataOwnFolders(const RecordDataOptions& options)
{
    const std::filesystem::path& path = options.mOutputPath;
    if (path.empty() || path.native().size() > PATH_MAX)
        return {};
    // The export makes the folder and those above it that are missing (a result file of one of
    // their names would be in the way); with more than it makes for one path it makes none, and
    // the settings are refused for that. Cut as text, innermost first: a path object is parsed
    // from the whole of its text, so taking each folder's parent as one would cost the square of
    // the depth, and the walk stops once there are too many.
    // Counted as the export counts them: "." and ".." are no folders of their own.
    const auto isFolder = [](std::string_view text) {
        const std::string_view name = text.substr(text.rfind('/') + 1);
        return name != "." && name != "..";
    };
    // Behind a trailing '/' the walk's first step is the folder itself.
    struct stat status = {};
    size_t missing =
        !path.native().ends_with('/') && isFolder(path.native()) && ::stat(path.c_str(), &status) != 0 ? 1 : 0;
    std::vector<std::string> above;
    std::string rest = path.native();
    for (;;)
    {
        const size_t slash = rest.rfind('/');
        if (slash == std::string::npos)
            break;
        size_t end = slash;
        while (end > 0 && rest[end - 1] == '/')
            --end;
        if (end == 0)  // the root
            break;
        rest.resize(end);
        // One that cannot be looked at counts as missing: making it gives the reason.
        if (::stat(rest.c_str(), &status) == 0)
            break;
        if (isFolder(rest) && ++missing > kMostMadeAtOnce)
            return {path};
        above.push_back(rest);
    }
    std::vector<std::filesystem::path> folders{path};
    folders.reserve(above.size() + 1);
    for (std::string& folder : above)
        folders.emplace_back(std::move(folder));
    return folders;
}

void SetupCaptureRecordDataSubcommand(CLI::App& capture)
{
    AddSubcommand<RecordDataOptions, RecordDataResult>(
        &capture, {"record-data", "Record data", nullptr, RunRecordData, RecordDataOwnFiles, RecordDataOwnFolders});
}

void SetupCaptureCommands(CLI::App& cli)
{
    CLI::App* capture = cli.add_subcommand("capture", "Capture commands");
    capture->require_subcommand(1);
    SetupCaptureRecordDataSubcommand(*capture);
}

}  // namespace Zelkor::Cli
