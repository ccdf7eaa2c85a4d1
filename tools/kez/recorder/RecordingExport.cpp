#include "kez/recorder/RecordingExport.h"
#include "kez/recorder/RecordingFiles.h"

#include "export_node/Exporter.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

ExportedRecording ExportRecording(const RecordDataOptions& options, std::vector<RecordedChannel>& channels,
                                  const RecordingAccount& account, std::vector<std::string>& notes)
{
    const GraphInterval& interval = account.mInterval;
    const bool triggered = std::holds_alternative<TriggeredCaptureSettings>(options.mCaptureSettings);
    const std::filesystem::path outputPath = options.mOutputPath;
    GraphTime zeroTime = interval.mBegin;

    std::vector<Graph::DigitalChannelInfo> digital;
    std::vector<Graph::WaveformChannelInfo> waveforms;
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
                notes.push_back(fmt::format("{} received no data", channel.ExportName()));
            }
            digital.push_back({channel.ExportName(), channel.ExportFile(outputPath),
                               collection->GetSamplingConfiguration(), collection->GetReader()});
            continue;
        }
        AnalogRecorder* analog = channel.Analog();
        if (!analog)
            continue;  // a smart-cable channel whose collection was never made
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
    for (std::string& note : exporter.GetNotes())
        notes.push_back(std::move(note));
    exported.mFiles = exporter.ExportPathsAccessor();
    return exported;
}

}  // namespace Zelkor
