#include "export_node/Exporter.h"

#include "export_node/OrderedFormatter.h"
#include "export_node/WaveformTriggers.h"
#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/MessageText.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>
#include <fmt/std.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace Zelkor::Graph {

namespace {

bool HasWaveformInInterval(const WaveformChannelInfo& channel, const GraphInterval& interval)
{
    if (!channel.mReader)
        return false;
    if (channel.mWaveformId.has_value())
        return !(channel.mReader->FindWaveform(*channel.mWaveformId) == channel.mReader->WaveformEnd());
    // The writers' own test: a waveform in the interval that the channel's trigger list names.
    const auto [first, last] = channel.mReader->FindWaveformsInInterval(interval);
    for (auto waveform = first; !(waveform == last); ++waveform)
        if (waveform.HasChunks() && ExportsWaveform(channel, *waveform.FirstChunk()))
            return true;
    return false;
}

// Whether the writers find any of the channel's samples inside the interval: a channel whose
// data all lies outside it writes as little as one that holds none.
bool HasDigitalDataInInterval(const DigitalChannelInfo& channel, const GraphInterval& interval)
{
    if (channel.mReader.GetSampleInterval().Length() == 0)
        return false;
    const GraphInterval held = channel.mReader.GetGraphInterval();
    return held.mBegin < interval.mEnd && interval.mBegin < held.mEnd;
}

}  // namespace

struct Exporter::OpenedFile
{
    std::filesystem::path mPath;
    dev_t mDevice = 0;
    ino_t mInode = 0;
};

std::unique_ptr<ExportSink> OpenExportFile(const std::filesystem::path& path)
{
    return std::make_unique<FileExportSink>(path);
}

Exporter::Exporter(const ExportOptions& options, ExportChannels channels, ProgressCallback callback,
                   ExportSinkFactory openFile)
    : mOptions(options), mChannels(std::move(channels)), mCallback(std::move(callback)), mOpenFile(std::move(openFile))
{
    mOptions.mDownsample = std::max(mOptions.mDownsample, 1);
    const ExportFormatRow& format = ExportFormatRowOf(mOptions.mFormat);
    mFiles = format.mPlanFiles(mChannels, mOptions);
    NoteChannelsWithoutData(format);
    mThread = std::thread([this] { RunExportOnThread(); });
}

Exporter::~Exporter() { Cancel(); }

void Exporter::Cancel()
{
    mCancel.exchange(true);
    if (mThread.joinable())
        mThread.join();
}

void Exporter::NoteChannelsWithoutData(const ExportFormatRow& format)
{
    for (PlannedFile& file : mFiles)
        for (ExportedChannel& exported : file.mChannels)
        {
            std::optional<std::string> note;
            if (exported.mKind == ExportChannelKind::Digital)
            {
                const DigitalChannelInfo& channel = mChannels.mDigital.at(exported.mIndex);
                if (!HasDigitalDataInInterval(channel, mOptions.mInterval))
                    note = fmt::format("{} has no data to export; {}", channel.mName,
                                       format.mEmptyChannelPlace(exported.mKind, file.mPath));
            }
            else if (exported.mKind == ExportChannelKind::Waveform)
            {
                const WaveformChannelInfo& channel = mChannels.mWaveforms.at(exported.mIndex);
                if (!HasWaveformInInterval(channel, mOptions.mInterval))
                    note = fmt::format("{} has no waveform to export; {}", channel.mName,
                                       format.mEmptyChannelPlace(exported.mKind, file.mPath));
            }
            if (!note)
                continue;
            ZLOG_WARN(Loggers::main, "{}", *note);
            exported.mWithoutData = std::move(note);
        }
}

void Exporter::RunExportOnThread()
{
    Utilities::SetThreadName("Exporter");
    ZLOG_DEBUG(Loggers::main, "Starting export thread");
    ZLOG_DEBUG(Loggers::main, "Exporting {} digital readers, {} analog readers, and {} waveform readers",
               mChannels.mDigital.size(), mChannels.mAnalog.size(), mChannels.mWaveforms.size());

    // Per planned file: written whole (a later failure of a file of the same path removes it).
    std::vector<bool> whole(mFiles.size(), false);
    std::optional<std::string> error;
    for (uint32_t unit = 0; unit < mFiles.size() && !mCancel.load(); ++unit)
    {
        error = WriteFile(mFiles[unit], unit);
        if (error.has_value())
        {
            ZLOG_ERROR(Loggers::main, "Exporter error: {}", *error);
            break;
        }
        whole[unit] = true;
    }

    if (mCancel.load())
    {
        ZLOG_INFO(Loggers::main, "Exporter was canceled, deleting files");
        for (const OpenedFile& opened : mOpenedFiles)
            if (const std::optional<std::string> failed = RemoveWritten(opened))
                ZLOG_ERROR(Loggers::main, "Error while deleting {}: {}", ShortenForMessage(opened.mPath.string()),
                           *failed);
        whole.assign(mFiles.size(), false);
        error.reset();
    }
    if (!error.has_value())
        ZLOG_DEBUG(Loggers::main, "Done with export");
    Finish(whole, std::move(error));
}

std::optional<std::string> Exporter::WriteFile(const PlannedFile& file, uint32_t unit)
{
    std::unique_ptr<ExportStream> stream;
    if (auto error = OpenOutputFile(file.mPath, stream))
        return error;

    ExportContext context;
    context.mInterval = mOptions.mInterval;
    context.mZeroTime = mOptions.mZeroTime;
    context.mCancel = &mCancel;
    context.mProgress = [this, unit](double fraction) { ReportProgress(unit, fraction); };
    context.mIsoTime = mOptions.mIsoTime;
    context.mDownsample = mOptions.mDownsample;
    context.mRequestIdLimit = mOptions.mOutput.mRequestIdLimit;
    context.mFormatThreads = DefaultFormatThreads();

    const std::string shownPath = ShortenForMessage(file.mPath.string());
    std::optional<std::string> failure;
    try
    {
        file.mWriter->Write(*stream, context);
        stream->Close();
    }
    catch (const std::exception& e)
    {
        // A stream failure's text is the system's reason (e.g. a full disk); it names the file
        // here, where the file is known.
        ZLOG_ERROR(Loggers::main, "Writing '{}' failed: {}", shownPath, e.what());
        failure = fmt::format("{} '{}': {}", file.mFailureText, shownPath, MessageOf(e));
    }
    if (!failure.has_value())
        return std::nullopt;

    // A half-written file is never left behind as if it were good.
    stream.reset();
    const auto opened = std::find_if(mOpenedFiles.begin(), mOpenedFiles.end(),
                                     [&](const OpenedFile& each) { return each.mPath == file.mPath; });
    if (opened != mOpenedFiles.end())
    {
        if (const std::optional<std::string> failed = RemoveWritten(*opened))
        {
            ZLOG_ERROR(Loggers::main, "Error while deleting {}: {}", shownPath, *failed);
            *failure += fmt::format("; the part written stays, as removing it failed: {}", *failed);
        }
        mOpenedFiles.erase(opened);
    }
    return failure;
}

std::optional<std::string> Exporter::OpenOutputFile(const std::filesystem::path& path,
                                                    std::unique_ptr<ExportStream>& stream)
{
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty())
    {
        std::error_code ec;
        const bool exists = std::filesystem::exists(parent, ec);
        if (!ec && !exists)
            std::filesystem::create_directories(parent, ec);
        if (ec)
            return fmt::format("Failed to create directory {}: {}", ShortenForMessage(parent.string()), ec.message());
    }
    ZLOG_DEBUG(Loggers::main, "Opening '{}' for export", ShortenForMessage(path.string()));
    try
    {
        stream = std::make_unique<ExportStream>(mOpenFile(path));
    }
    catch (const std::system_error& e)
    {
        // The file's own name is in the text below; the code holds the system's reason.
        ZLOG_ERROR(Loggers::main, "Opening '{}' failed: {}", ShortenForMessage(path.string()), e.what());
        return fmt::format("Failed while trying to open file '{}': {}", ShortenForMessage(path.string()),
                           e.code().message());
    }
    catch (const std::exception& e)
    {
        ZLOG_ERROR(Loggers::main, "Opening '{}' failed: {}", ShortenForMessage(path.string()), e.what());
        return fmt::format("Failed while trying to open file '{}': {}", ShortenForMessage(path.string()), MessageOf(e));
    }
    // Only a regular file is the export's to remove again: a named pipe or a device at the path
    // is the user's (its reader or driver saw what was written), never removed.
    std::erase_if(mOpenedFiles, [&](const OpenedFile& opened) { return opened.mPath == path; });
    struct stat status = {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        mOpenedFiles.push_back({path, status.st_dev, status.st_ino});
    return std::nullopt;
}

std::optional<std::string> Exporter::RemoveWritten(const OpenedFile& opened)
{
    // The path still names the file the export opened, else what is there now is not its own.
    struct stat status = {};
    if (::stat(opened.mPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != opened.mDevice ||
        status.st_ino != opened.mInode)
        return std::nullopt;
    std::error_code ec;
    // Through a link, the file it names goes and the link stays: the link is the user's.
    std::filesystem::path file = opened.mPath;
    if (std::filesystem::is_symlink(file, ec))
        file = std::filesystem::canonical(file, ec);
    if (!ec)
        std::filesystem::remove(file, ec);
    if (ec)
        return ec.message();
    return std::nullopt;
}

void Exporter::ReportProgress(uint32_t unit, double fraction)
{
    const double units = static_cast<double>(std::max<size_t>(mFiles.size(), 1));
    mCallback(false, std::string(), (static_cast<double>(unit) + std::clamp(fraction, 0.0, 1.0)) / units);
}

void Exporter::Finish(const std::vector<bool>& whole, std::optional<std::string> error)
{
    // One entry per path, where it was planned last: a CSV file that two kinds write ends up
    // with the table of the last, and is whole when that one was written.
    for (size_t unit = 0; unit < mFiles.size(); ++unit)
    {
        const PlannedFile& file = mFiles[unit];
        if (std::any_of(mFiles.begin() + static_cast<std::ptrdiff_t>(unit) + 1, mFiles.end(),
                        [&](const PlannedFile& later) { return later.mPath == file.mPath; }))
            continue;
        mRecord.push_back({file.mPath, file.mChannels, whole[unit]});
    }
    mError = error;
    mFinished.exchange(true);
    mCallback(true, error.value_or(std::string()), 1.0);
}

void Exporter::ThrowIfRunning() const
{
    if (IsRunning())
        throw std::runtime_error("export paths not available while export is still running");
}

std::optional<std::string> Exporter::GetError() const
{
    ThrowIfRunning();
    return mError;
}

std::vector<ExportedFile> Exporter::GetExportedFiles() const
{
    ThrowIfRunning();
    return mRecord;
}

}  // namespace Zelkor::Graph
