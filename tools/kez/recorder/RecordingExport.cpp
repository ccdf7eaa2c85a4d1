#include "kez/recorder/RecordingExport.h"
#include "kez/recorder/RecordingFiles.h"

#include "export_node/Exporter.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/MessageText.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// The file that holds a channel's data: its own binary file, or the text file of its kind.
std::filesystem::path FileOf(const RecordDataOptions& options, const RecordedChannel& channel, bool digital)
{
    if (options.mExportType == ExportType::Binary)
        return channel.ExportFile(options.mOutputPath);
    return digital ? RecordingFiles::DigitalCsvFile(options.mOutputPath)
                   : RecordingFiles::AnalogCsvFile(options.mOutputPath);
}

// Which channels' files the export wrote whole: all after a success; after a failure those of
// the files before the one that failed (a channel without a file has nothing to miss).
std::vector<bool> WrittenWhole(const std::vector<std::optional<std::filesystem::path>>& files,
                               const std::vector<std::filesystem::path>& written, bool failed)
{
    std::vector<bool> whole(files.size(), true);
    if (failed)
        for (size_t i = 0; i < files.size(); ++i)
            whole[i] = !files[i] || std::find(written.begin(), written.end(), *files[i]) != written.end();
    return whole;
}

// The exporter's notes tell where a channel without data shows in its file ("{name} has no
// waveform to export; analog_1.bin holds only its header"): of a file not written they would
// tell of a file that is not there.
bool TellsOfAFileNotWritten(const std::string& note, const std::vector<RecordedChannel>& channels,
                            const std::vector<bool>& whole)
{
    for (size_t i = 0; i < channels.size(); ++i)
        if (!whole[i] && note.rfind(channels[i].ExportName() + " has no ", 0) == 0)
            return true;
    return false;
}

// A failed export wrote the files before the one that failed and none from it on: the
// channels of the files not written leave the account (LeaveOutUnwritten), each such file
// gets a note naming its channels, and the notes of a short triggered capture are those of the
// account as it now is.
void LeaveOutUnwrittenFiles(const RecordDataOptions& options, const std::vector<RecordedChannel>& channels,
                            const std::vector<std::optional<std::filesystem::path>>& files,
                            const std::vector<bool>& whole, RecordingAccount& account, std::vector<std::string>& notes)
{
    // The files not written, in the channels' order, each with the names of its channels.
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> missing;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        if (whole[i])
            continue;
        auto file = std::find_if(missing.begin(), missing.end(), [&](const auto& m) { return m.first == *files[i]; });
        if (file == missing.end())
            file = missing.insert(missing.end(), {*files[i], {}});
        file->second.push_back(channels[i].Name());
    }
    if (missing.empty())
        return;
    const auto* triggered = std::get_if<TriggeredCaptureSettings>(&options.mCaptureSettings);
    if (triggered)
        for (const std::string& stale : ShortTriggeredNotes(account, channels, triggered->mMinWaveforms))
            if (const auto note = std::find(notes.begin(), notes.end(), stale); note != notes.end())
                notes.erase(note);
    LeaveOutUnwritten(account, whole);
    for (const auto& [file, names] : missing)
    {
        std::string note = fmt::format("'{}' was not written: the files hold nothing of {}",
                                       ShortenForMessage(file.string()), fmt::join(names, ", "));
        ZLOG_WARN(Loggers::main, "{}", note);
        notes.push_back(std::move(note));
    }
    if (triggered)
        for (std::string& note : ShortTriggeredNotes(account, channels, triggered->mMinWaveforms))
            notes.push_back(std::move(note));
}

}  // namespace

ExportedRecording ExportRecording(const RecordDataOptions& options, std::vector<RecordedChannel>& channels,
                                  RecordingAccount& account, std::vector<std::string>& notes)
{
    const GraphInterval& interval = account.mInterval;
    const bool triggered = std::holds_alternative<TriggeredCaptureSettings>(options.mCaptureSettings);
    const std::filesystem::path outputPath = options.mOutputPath;
    GraphTime zeroTime = interval.mBegin;

    std::vector<Graph::DigitalChannelInfo> digital;
    std::vector<Graph::WaveformChannelInfo> waveforms;
    // Each exported channel's file; nothing for a channel that has none.
    std::vector<std::optional<std::filesystem::path>> files(channels.size());
    for (size_t i = 0; i < channels.size(); ++i)
    {
        RecordedChannel& channel = channels[i];
        if (Graph::DigitalDataCollection2* collection = channel.DigitalCollection())
        {
            files[i] = FileOf(options, channel, true);
            if (!collection->IsReady())
            {
                // Never received anything: it is exported as a channel without data, which
                // needs a time axis; the recorded span's begin serves.
                collection->SetSamplingConfiguration({1.0, interval.mBegin});
                notes.push_back(fmt::format("{} received no data", channel.ExportName()));
            }
            digital.push_back({channel.ExportName(), channel.ExportFile(outputPath),
                               collection->GetSamplingConfiguration(), collection->GetReader()});
            continue;
        }
        AnalogRecorder* analog = channel.Analog();
        if (!analog)
            continue;  // a smart-cable channel whose collection was never made
        files[i] = FileOf(options, channel, false);
        auto reader = std::make_shared<Graph::WaveformDataCollection::Reader>(analog->mCollection.GetReader());
        waveforms.push_back({channel.ExportName(), channel.ExportFile(outputPath), reader, std::nullopt});
        // The exporter notes a channel that writes no waveform, and where its file shows it.
        if (triggered)
            waveforms.back().mTriggers = account.mChannels.at(i).mTriggers;
        if (reader->Empty())
            continue;  // no first waveform to count from: the zero time stays where it is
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
    Graph::Exporter exporter(exportOptions, {std::move(digital), {}, std::move(waveforms)}, progress);
    {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return done; });
    }
    // The exporter's results are set before its final call.
    ExportedRecording exported;
    exported.mError = exporter.GetError();
    exported.mFiles = exporter.ExportPathsAccessor();
    const std::vector<bool> whole = WrittenWhole(files, exported.mFiles, exported.mError.has_value());
    for (std::string& note : exporter.GetNotes())
        if (!TellsOfAFileNotWritten(note, channels, whole))
            notes.push_back(std::move(note));
    if (exported.mError)
        LeaveOutUnwrittenFiles(options, channels, files, whole, account, notes);
    return exported;
}

}  // namespace Zelkor
