#include "kez/recorder/RecordingExport.h"
#include "kez/recorder/RecordingFiles.h"

#include "export_node/Exporter.h"
#include "zelkor_base/Logging.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// The triggers of the waveforms that every channel holding any holds inside `interval`, in
// rising order; two channels hold one trigger when theirs lie within half a sample. A
// triggered capture's collections hold whole waveforms only.
std::vector<GraphTime> CommonTriggers(const std::vector<Graph::WaveformChannelInfo>& waveforms,
                                      const GraphInterval& interval)
{
    std::optional<std::vector<GraphTime>> common;
    for (const Graph::WaveformChannelInfo& channel : waveforms)
    {
        if (!channel.mReader || channel.mReader->Empty())
            continue;
        std::vector<GraphTime> own;
        double halfSample = 0.0;
        const auto [first, last] = channel.mReader->FindWaveformsInInterval(interval);
        for (auto waveform = first; !(waveform == last); ++waveform)
        {
            if (!waveform.HasChunks())
                continue;
            const Graph::PackedWaveformData& head = *waveform.FirstChunk();
            own.push_back(head.GetTriggerTime());
            if (head.mSampleRate > 0)
                halfSample = 0.5 / head.mSampleRate;
        }
        if (!common)
        {
            common = std::move(own);
            continue;
        }
        std::vector<GraphTime> kept;
        auto next = own.begin();
        for (const GraphTime& trigger : *common)
        {
            while (next != own.end() && trigger.GetDifferenceSeconds(*next) > halfSample)
                ++next;
            if (next != own.end() && next->GetDifferenceSeconds(trigger) <= halfSample)
                kept.push_back(trigger);
        }
        common = std::move(kept);
    }
    return common ? std::move(*common) : std::vector<GraphTime>{};
}

}  // namespace

ExportedRecording ExportRecording(const RecordDataOptions& options, std::vector<RecordedChannel>& channels,
                                  const GraphInterval& interval, std::vector<std::string>& notes)
{
    const std::filesystem::path outputPath = options.mOutputPath;
    GraphTime zeroTime = interval.mBegin;

    std::vector<Graph::DigitalChannelInfo> digital;
    std::vector<Graph::WaveformChannelInfo> waveforms;
    for (RecordedChannel& channel : channels)
    {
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
        if (reader->Empty())
        {
            // No first waveform to count from: the zero time stays where it is.
            ZLOG_WARN(Loggers::main, "{} holds no waveform to export", channel.Name());
            notes.push_back(fmt::format("{} holds no waveform", channel.Name()));
            continue;
        }
        const auto first = reader->Begin();
        const auto waveform = first.GetWaveformIterator();
        const auto lastOfFirst = waveform.EndChunk().Previous();
        ZLOG_INFO(Loggers::main, "Export for {}, first/target waveform interval: {}", channel.Name(),
                  GraphInterval{first->GetGraphInterval().mBegin, lastOfFirst->GetGraphInterval().mEnd});
        zeroTime = first->GetTriggerTime();
        ZLOG_INFO(Loggers::main, "set zero time to trigger time, {}", zeroTime);
        ZLOG_INFO(Loggers::main, "{} contains {} waveforms. Only the first is exported.", channel.Name(),
                  reader->End().Previous()->mWaveformId - first->mWaveformId);
    }

    if (std::holds_alternative<TriggeredCaptureSettings>(options.mCaptureSettings))
    {
        const std::vector<GraphTime> triggers = CommonTriggers(waveforms, interval);
        ZLOG_INFO(Loggers::main, "Every analog channel holds {} triggers together; only those are exported",
                  triggers.size());
        for (Graph::WaveformChannelInfo& channel : waveforms)
            channel.mTriggers = triggers;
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
