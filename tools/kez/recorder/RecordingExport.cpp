#include "kez/recorder/RecordingExport.h"
#include "kez/recorder/RecordingFiles.h"

#include "export_node/Exporter.h"
#include "kez/cli/PipeReaderWait.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/MessageText.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// The notes of a failed export: each file not written, with the channels it would have held.
std::vector<std::string> FilesNotWritten(const std::vector<Graph::ExportedFile>& files,
                                         const std::vector<RecordedChannel>& channels,
                                         const std::function<size_t(const Graph::ExportedChannel&)>& channelOf)
{
    std::vector<std::string> notes;
    for (const Graph::ExportedFile& file : files)
    {
        if (file.mWhole)
            continue;
        std::vector<std::string> names;
        for (const Graph::ExportedChannel& exported : file.mChannels)
            names.push_back(channels.at(channelOf(exported)).Name());
        std::string note =
            fmt::format("'{}' was not written: the files hold nothing of {}",
                        OneLineForMessage(ShortenForMessage(file.mPath.string())), fmt::join(names, ", "));
        ZLOG_WARN(Loggers::main, "{}", note);
        notes.push_back(std::move(note));
    }
    return notes;
}

}  // namespace

ExportedRecording ExportRecording(const RecordDataOptions& options, std::vector<RecordedChannel>& channels,
                                  RecordingAccount& account)
{
    const GraphInterval& interval = account.mInterval;
    const auto* triggered = std::get_if<TriggeredCaptureSettings>(&options.mCaptureSettings);
    const std::filesystem::path outputPath = options.mOutputPath;
    GraphTime zeroTime = interval.mBegin;
    std::vector<std::string> received;

    std::vector<Graph::DigitalChannelInfo> digital;
    std::vector<Graph::WaveformChannelInfo> waveforms;
    // The channel of each digital and each waveform channel info, by its place in its list.
    std::vector<size_t> digitalChannels;
    std::vector<size_t> waveformChannels;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        RecordedChannel& channel = channels[i];
        if (Graph::DigitalDataCollection2* collection = channel.DigitalCollection())
        {
            if (!collection->IsReady())
            {
                // Never received anything: it is exported as a channel without data, which
                // needs a time axis; the recorded span's begin serves.
                collection->SetSamplingConfiguration({1.0, interval.mBegin});
                received.push_back(fmt::format("{} received no data", channel.ExportName()));
            }
            digital.push_back({channel.ExportName(), channel.ExportFile(outputPath),
                               collection->GetSamplingConfiguration(), collection->GetReader()});
            digitalChannels.push_back(i);
            continue;
        }
        AnalogRecorder* analog = channel.Analog();
        if (!analog)
            continue;  // a smart-cable channel whose collection was never made
        // The exporter's note says only that its file holds no waveform, as for one whose
        // waveforms all lie outside the span written: this one is named as having delivered none.
        if (!channel.Delivered())
            received.push_back(fmt::format("{} received no data", channel.ExportName()));
        auto reader = std::make_shared<Graph::WaveformDataCollection::Reader>(analog->Stored().GetReader());
        waveforms.push_back({channel.ExportName(), channel.ExportFile(outputPath), reader, std::nullopt});
        waveformChannels.push_back(i);
        // The exporter notes a channel that writes no waveform, and where its file shows it.
        if (triggered)
            waveforms.back().mTriggers = account.mChannels.at(i).mTriggers;
        // No first waveform to count from, or none that the files hold (channels that held no
        // time together keep what they stored, outside the empty span written): the zero time
        // stays at the written span's begin.
        if (reader->Empty() || !(account.mChannels.at(i).mWritten.mBegin < account.mChannels.at(i).mWritten.mEnd))
            continue;
        const auto first = reader->Begin();
        const auto waveform = first.GetWaveformIterator();
        const auto lastOfFirst = waveform.EndChunk().Previous();
        ZLOG_INFO(Loggers::main, "Export for analog {}, first/target waveform interval: {}", channel.Number(),
                  GraphInterval{first->GetGraphInterval().mBegin, lastOfFirst->GetGraphInterval().mEnd});
        zeroTime = first->GetTriggerTime();
        ZLOG_INFO(Loggers::main, "set zero time to trigger time, {}", zeroTime);
        ZLOG_INFO(Loggers::main, "{} contains {} waveforms. Only the first is exported.", channel.Name(),
                  reader->End().Previous()->mWaveformId - first->mWaveformId);
    }

    if (triggered)
    {
        size_t written = 0;
        for (const Graph::WaveformChannelInfo& channel : waveforms)
            written = std::max(written, channel.mTriggers ? channel.mTriggers->size() : 0);
        ZLOG_INFO(Loggers::main, "Every analog channel holds {} triggers together; only those are exported", written);
    }

    ZLOG_INFO(Loggers::main, "Starting Export, time zero is set to {}.\t\texport interval: {}", zeroTime, interval);

    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    const auto progress = [&](bool finished, const std::string&, double) {
        std::lock_guard lock(mutex);
        done = finished;
        condition.notify_one();
    };
    Graph::ExportOptions exportOptions;
    exportOptions.mFormat = options.mExportType;
    exportOptions.mInterval = interval;
    exportOptions.mZeroTime = zeroTime;
    exportOptions.mAnalogFormat = options.mExportAnalogFormat;
    exportOptions.mDigitalVersion = Graph::ZelkorDigitalBinaryVersion::GapSupport;
    exportOptions.mOutput = {RecordingFiles::AnalogCsvFile(outputPath), RecordingFiles::DigitalCsvFile(outputPath),
                             std::nullopt};
    // An export file that is a named pipe waits for its reader at the open, after the whole
    // recording: the log says so first.
    const auto openFile = [](const std::filesystem::path& file) {
        const Cli::PipeReaderWait wait(file, Loggers::main);
        return Graph::OpenExportFile(file);
    };
    Graph::Exporter exporter(exportOptions, {std::move(digital), {}, std::move(waveforms)}, progress, openFile);
    {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return done; });
    }

    // Everything below follows from what the exporter says it wrote, file by file (its results
    // are set before its final call).
    ExportedRecording exported;
    exported.mError = exporter.GetError();
    const std::vector<Graph::ExportedFile> files = exporter.GetExportedFiles();
    const auto channelOf = [&](const Graph::ExportedChannel& file) {
        return file.mKind == Graph::ExportChannelKind::Digital ? digitalChannels.at(file.mIndex)
                                                               : waveformChannels.at(file.mIndex);
    };
    exported.mFiles = Graph::WholeFiles(files);
    // A channel without a file has nothing to miss.
    std::vector<bool> whole(channels.size(), true);
    for (const Graph::ExportedFile& file : files)
        for (const Graph::ExportedChannel& channel : file.mChannels)
            whole.at(channelOf(channel)) = file.mWhole;
    LeaveOutUnwritten(account, whole);
    std::vector<std::string> fileNotes = Graph::NotesOf(files);
    for (std::string& note : FilesNotWritten(files, channels, channelOf))
        fileNotes.push_back(std::move(note));

    if (triggered)
        exported.mNotes = ShortTriggeredNotes(account, channels, triggered->mMinWaveforms);
    for (std::vector<std::string>* part : {&received, &fileNotes})
        exported.mNotes.insert(exported.mNotes.end(), part->begin(), part->end());
    return exported;
}

}  // namespace Zelkor
