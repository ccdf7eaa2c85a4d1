#pragma once
// The export formats, one row each: the files a format writes, in writing order, and where
// an oscilloscope channel without a waveform shows in them. A new format is its writers, a
// value of ExportFormat and its row.

#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Zelkor::Graph {

struct PlannedExportFile
{
    std::filesystem::path mPath;
    std::unique_ptr<ExportWriter> mWriter;
    // What a stream failure of this file reports, before the file's name and the reason.
    const char* mFailureText;
};

struct ExportFormatRow
{
    ExportFormat mFormat;
    // The writers keep references to the channels, which outlive them.
    std::vector<PlannedExportFile> (*mPlanFiles)(const ExportChannels& channels, const ExportOptions& options);
    // Where the export shows a waveform channel that has no waveform to export.
    std::string (*mEmptyWaveformPlace)(const WaveformChannelInfo& channel, const ExportOptions& options);
};

// Throws std::invalid_argument("unknown export type") for a value without a row.
const ExportFormatRow& ExportFormatRowOf(ExportFormat format);

}  // namespace Zelkor::Graph
