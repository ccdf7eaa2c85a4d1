#pragma once
// Exporter: writes the channels of one finished recording to files on a thread of its own.
//
// The format (ExportOptions::mFormat) decides the files: Binary writes one file per channel
// (digital, then analog-collection, then waveform channels, each at its info's output path);
// Csv one file per kind of channel (the digital CSV, then the analog CSV, which the
// waveform channels also write, replacing an analog-collection table). Missing parent
// folders are created.
//
// Outcome, reported once through the callback (true, error, 1.0) on the export thread, and
// recorded file by file (GetExportedFiles: every planned file, what it holds and whether it was
// written whole; WholeFiles and NotesOf in ExportRecord.h derive the rest):
// - success: every file complete, in writing order.
// - failure (a folder that cannot be made, a file that cannot be opened, a write, patch
//   or close that fails, e.g. a full disk): the error text is the callback's and
//   GetError's and names the file and the system's reason ("Failed while trying to open
//   file 'out/analog_0.bin': Permission denied", "Failed while exporting digital data to
//   'out/digital_0.bin': No space left on device", "Failed while writing to
//   'out/analog.csv': ..."), the file being written is removed (a file that could not be
//   opened is not touched), the files completed before it stay whole; nothing after it is
//   written.
// - cancellation (Cancel or destruction before the end): the running writer stops at its
//   next check, every file this export opened is removed, and none is whole.
// Removed is only a regular file the export opened (created, or truncated and written), while
// the path still names it; through a link, the file it names, and the link stays. A named
// pipe or a device at the path is never removed: a reader that left a pipe early ("Broken
// pipe") leaves the pipe in place.
// Each file's channels carry the notes of channels exported without data, and what the file
// shows of them: a digital channel that holds none ("LA 4.3 has no data to export;
// digital_19.bin holds only its header": no chunk; as CSV "its column in digital.csv reads X
// throughout"), an oscilloscope channel without a waveform in the interval ("... has no
// waveform to export; analog_3.bin holds only its header", or "its column in analog.csv is
// empty").
//
// Threads: the constructor starts the thread; the destructor cancels and joins it, so the
// callback's own state must outlive the exporter. The callback must not destroy the
// exporter. The results (record, error) are read only after IsRunning is false.

#include "export_node/ExportFormats.h"
#include "export_node/ExportRecord.h"
#include "export_node/ExportStream.h"
#include "export_node/ExportTypes.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Graph {

// Opens one output file; throws (any std::exception) when it cannot. The default makes a
// FileExportSink; tests put failing sinks in its place.
using ExportSinkFactory = std::function<std::unique_ptr<ExportSink>(const std::filesystem::path&)>;
std::unique_ptr<ExportSink> OpenExportFile(const std::filesystem::path& path);

class Exporter
{
public:
    using DigitalChannelInfo = Graph::DigitalChannelInfo;
    using AnalogChannelInfo = Graph::AnalogChannelInfo;
    using WaveformChannelInfo = Graph::WaveformChannelInfo;
    using OutputSettings = ExportOutputSettings;
    using ProgressCallback = ExportProgressCallback;

    // A downsample factor below 2 is stored as 1. The callback must be set. Throws
    // std::invalid_argument("unknown export type") for a format without a row, and
    // std::system_error when the thread cannot start.
    Exporter(const ExportOptions& options, ExportChannels channels, ProgressCallback callback,
             ExportSinkFactory openFile = OpenExportFile);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // Cancels and waits for the thread, without destroying the object.
    void Cancel();
    bool IsRunning() const { return !mFinished.load(std::memory_order_acquire); }
    // True once Cancel or the destructor has asked the export to stop.
    bool IsCancelled() const { return mCancel.load(); }

    // Every file the format plans, once per path, in writing order: the channels it holds, each
    // with its note when it has no data, and whether it was written whole. Throws
    // std::runtime_error "export paths not available while export is still running" before the
    // end.
    std::vector<ExportedFile> GetExportedFiles() const;
    // The error text of a failed export; empty after success or cancellation. Throws as
    // GetExportedFiles does before the end.
    std::optional<std::string> GetError() const;

    int32_t GetDownsample() const { return mOptions.mDownsample; }
    // Units of progress: the files the format plans (as CSV, one per kind with channels).
    uint32_t GetProgressUnits() const { return static_cast<uint32_t>(mFiles.size()); }

private:
    using PlannedFile = PlannedExportFile;

    void NoteChannelsWithoutData(const ExportFormatRow& format);
    void RunExportOnThread();
    // Writes one planned file; the error text when it failed (the file is then removed).
    std::optional<std::string> WriteFile(const PlannedFile& file, uint32_t unit);
    std::optional<std::string> OpenOutputFile(const std::filesystem::path& path, std::unique_ptr<ExportStream>& stream);
    // A regular file the export opened (created or truncated), which it removes again when the
    // file is not whole: by path and what the path named when it was opened. Defined with the
    // code, which keeps the system's file types out of this header.
    struct OpenedFile;
    // Removes the file when the path still names it; the system's reason when that failed.
    static std::optional<std::string> RemoveWritten(const OpenedFile& opened);
    void ReportProgress(uint32_t unit, double fraction);
    // `whole`: per planned file, whether it was written whole.
    void Finish(const std::vector<bool>& whole, std::optional<std::string> error);
    void ThrowIfRunning() const;

    ExportOptions mOptions;
    // The writers of mFiles refer to these.
    ExportChannels mChannels;
    ProgressCallback mCallback;
    ExportSinkFactory mOpenFile;
    std::vector<PlannedFile> mFiles;

    std::atomic<bool> mCancel{false};
    std::atomic<bool> mFinished{false};
    // Written by the export thread before mFinished is set, read after it is seen set.
    std::vector<OpenedFile> mOpenedFiles;
    std::vector<ExportedFile> mRecord;
    std::optional<std::string> mError;
    // Last: started when everything above exists, joined before it goes.
    std::thread mThread;
};

}  // namespace Zelkor::Graph
