#pragma once
// Exporter: writes the channels of one finished recording to files on a thread of its own.
//
// Binary mode writes one file per channel (digital, then analog-collection, then waveform
// channels, each at its info's output path); CSV mode one file per kind of channel (the
// digital CSV, then the analog CSV, which the waveform channels also write, replacing an
// analog-collection table). Missing parent folders are created.
//
// Outcome, reported once through the callback (true, error, 1.0) on the export thread:
// - success: every file complete; ExportPathsAccessor lists them in writing order.
// - failure (a folder that cannot be made, a file that cannot be opened, a write, patch
//   or close that fails, e.g. a full disk): the error text is the callback's and
//   GetError's, the file being written is removed, the files completed before it stay
//   and are listed; nothing after it is written.
// - cancellation (Cancel or destruction before the end): the running writer stops at its
//   next check, every file this export opened is removed, and the list is empty.
// Notes (GetNotes) tell of channels exported without data: a digital channel that never
// received any (its binary file holds no chunk, its CSV column "X"), an oscilloscope
// channel without a waveform in the interval (its binary file holds only its header, its
// CSV cells stay empty).
//
// Threads: the constructor starts the thread; the destructor cancels and joins it, so the
// callback's own state must outlive the exporter. The callback must not destroy the
// exporter. The results (paths, error, notes) are read only after IsRunning is false.

#include "export_node/ExportStream.h"
#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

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

    // The channel lists are moved in (the caller's are left empty). A downsample factor
    // below 2 is stored as 1. The callback must be set. Throws std::system_error when the
    // thread cannot start.
    Exporter(const GraphInterval& interval, bool binary, ExportAnalogFormat analogFormat,
             ZelkorDigitalBinaryVersion digitalVersion, std::vector<DigitalChannelInfo>& digitalChannels,
             std::vector<AnalogChannelInfo>& analogChannels, std::vector<WaveformChannelInfo>& waveformChannels,
             int32_t downsample, bool isoTime, const GraphTime& zeroTime, const OutputSettings& outputSettings,
             ProgressCallback callback, ExportSinkFactory openFile = OpenExportFile);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // Cancels and waits for the thread, without destroying the object.
    void Cancel();
    bool IsRunning() const { return !mFinished.load(std::memory_order_acquire); }
    // True once Cancel or the destructor has asked the export to stop.
    bool IsCancelled() const { return mCancel.load(); }

    // The files written, in order. Throws std::runtime_error "export paths not available
    // while export is still running" before the end.
    std::vector<std::filesystem::path> ExportPathsAccessor() const;
    // The error text of a failed export; empty after success or cancellation.
    std::optional<std::string> GetError() const;
    std::vector<std::string> GetNotes() const;

    int32_t GetDownsample() const { return mDownsample; }
    // Units of progress: files in binary mode, non-empty kinds in CSV mode.
    uint32_t GetProgressUnits() const { return static_cast<uint32_t>(mFiles.size()); }

private:
    struct PlannedFile
    {
        std::filesystem::path mPath;
        std::unique_ptr<ExportWriter> mWriter;
        const char* mFailureText;  // what a stream failure of this file reports
    };

    void PlanFiles(ExportAnalogFormat analogFormat, ZelkorDigitalBinaryVersion digitalVersion);
    void NoteChannelsWithoutData();
    void RunExportOnThread();
    // Writes one planned file; the error text when it failed (the file is then removed).
    std::optional<std::string> WriteFile(const PlannedFile& file, uint32_t unit);
    std::optional<std::string> OpenOutputFile(const std::filesystem::path& path, std::unique_ptr<ExportStream>& stream);
    void ReportProgress(uint32_t unit, double fraction);
    void Finish(std::vector<std::filesystem::path> paths, std::optional<std::string> error);
    void ThrowIfRunning() const;

    GraphInterval mInterval;
    bool mBinary;
    std::vector<DigitalChannelInfo> mDigitalChannels;
    std::vector<AnalogChannelInfo> mAnalogChannels;
    std::vector<WaveformChannelInfo> mWaveformChannels;
    int32_t mDownsample;
    bool mIsoTime;
    GraphTime mZeroTime;
    ProgressCallback mCallback;
    ExportSinkFactory mOpenFile;
    OutputSettings mOutputSettings;
    std::vector<PlannedFile> mFiles;

    std::atomic<bool> mCancel{false};
    std::atomic<bool> mFinished{false};
    // Written by the export thread before mFinished is set, read after it is seen set.
    std::vector<std::filesystem::path> mOpenedFiles;
    std::vector<std::filesystem::path> mExportedFiles;
    std::optional<std::string> mError;
    std::vector<std::string> mNotes;
    // Last: started when everything above exists, joined before it goes.
    std::thread mThread;
};

}  // namespace Zelkor::Graph
