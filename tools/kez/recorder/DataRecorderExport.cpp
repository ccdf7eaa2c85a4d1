// Export of a trimmed recording through one Exporter.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordingFiles.h"

#include "export_node/Exporter.h"
#include "zelkor_base/Logging.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

// Blocks until the exporter reports that it has finished, then returns its paths. The error goes
// to mExportError and the remarks to mNotes, so a caller has to look there as well as at the
// returned paths. Digital channels are gathered first, then analog ones, which may still move the
// zero time.
std::vector<std::filesystem::path> DataRecorderSession::Export()
{
    const std::filesystem::path outputPath = mOptions.mOutputPath;
    const GraphInterval interval = GetRecordedInterval();
    // Stays at the recorded span's begin unless an analog channel below holds a waveform; the
    // exported interval itself does not move with it.
    GraphTime zeroTime = interval.mBegin;

    std::vector<Graph::DigitalChannelInfo> digital;
    const auto addDigital = [&](std::string name, std::filesystem::path file,
                                Graph::DigitalDataCollection2& collection) {
        // The collection needs a sampling configuration before it is read below, so an empty one
        // gets its configuration here.
        if (!collection.IsReady())
        {
            // Never received anything: it is exported as a channel without data, which
            // needs a time axis; the recorded span's begin serves.
            collection.SetSamplingConfiguration({1.0, interval.mBegin});
            // Has to come before the push below, which moves `name` away.
            mNotes.push_back(fmt::format("{} received no data", name));
        }
        digital.push_back(
            {std::move(name), std::move(file), collection.GetSamplingConfiguration(), collection.GetReader()});
    };
    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (auto& [channel, collection] : recorder.mCollections)
            addDigital(RecordingFiles::CableChannelName(port, channel),
                       RecordingFiles::CableChannelFile(outputPath, port, channel), collection);
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
        addDigital(RecordingFiles::DerivedChannelName(channel), RecordingFiles::DerivedChannelFile(outputPath, channel),
                   recorder.mCollection);

    std::vector<Graph::WaveformChannelInfo> waveforms;
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        // Shared between this loop and the channel info handed to the exporter.
        auto reader = std::make_shared<Graph::WaveformDataCollection::Reader>(recorder.mCollection.GetReader());
        waveforms.push_back({RecordingFiles::AnalogChannelName(channel),
                             RecordingFiles::AnalogChannelFile(outputPath, channel), reader, std::nullopt});
        // The channel is already in `waveforms`, so an empty one is still passed to the exporter.
        if (reader->Empty())
        {
            // No first waveform to count from: the zero time stays where it is.
            ZLOG_WARN(Loggers::main, "analog channel {} holds no waveform to export", channel);
            mNotes.push_back(fmt::format("analog channel {} holds no waveform", channel));
            continue;
        }
        const auto first = reader->Begin();
        const auto waveform = first.GetWaveformIterator();
        // EndChunk is one past the waveform's last chunk, hence the step back.
        const auto lastOfFirst = waveform.EndChunk().Previous();
        ZLOG_INFO(Loggers::main, "Export for analog {}, first/target waveform interval: {}", channel,
                  GraphInterval{first->GetGraphInterval().mBegin, lastOfFirst->GetGraphInterval().mEnd});
        // Each channel with data overwrites this, so the last one visited decides: with triggers
        // at 2 s and then 3 s, zero is 3 s; were the second channel empty, it would stay 2 s.
        zeroTime = first->GetTriggerTime();
        ZLOG_INFO(Loggers::main, "set zero time to trigger time, {}", zeroTime);
        ZLOG_INFO(Loggers::main, "analog channel {} contains {} waveforms. Only the first is exported.", channel,
                  reader->End().Previous()->mWaveformId - first->mWaveformId);
    }

    ZLOG_INFO(Loggers::main, "Starting Export, time zero is set to {}.\t\texport interval: {}", zeroTime, interval);

    // Declared before the exporter, so that these outlive it: its callback holds references to
    // them.
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    const auto progress = [&](bool finished, const std::string&, double) {
        std::lock_guard lock(mutex);
        // Calls that report unfinished progress leave this false, and the waiter goes back to
        // sleep.
        done = finished;
        condition.notify_one();
    };
    Graph::ExportOptions exportOptions;
    exportOptions.mFormat = mOptions.mExportType;
    exportOptions.mInterval = interval;
    exportOptions.mZeroTime = zeroTime;
    exportOptions.mAnalogFormat = mOptions.mExportAnalogFormat;
    exportOptions.mDigitalVersion = Graph::ZelkorDigitalBinaryVersion::GapSupport;
    exportOptions.mOutput = {RecordingFiles::AnalogCsvFile(outputPath), RecordingFiles::DigitalCsvFile(outputPath),
                             std::nullopt};
    Graph::Exporter exporter(exportOptions, {std::move(digital), {}, std::move(waveforms)}, progress);
    {
        std::unique_lock lock(mutex);
        // The predicate also covers an export that finished before this wait began, whose
        // notification would otherwise be missed.
        condition.wait(lock, [&] { return done; });
    }
    // The exporter's results are set before its final call.
    mExportError = exporter.GetError();
    for (std::string& note : exporter.GetNotes())
        mNotes.push_back(std::move(note));
    return exporter.ExportPathsAccessor();
}

}  // namespace Zelkor
