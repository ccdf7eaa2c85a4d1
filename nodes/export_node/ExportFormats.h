#pragma once
// The export formats, one row each: the files a format writes, in writing order, with the
// channels each holds, and what they show of a channel without data. A new format is its writers, a
// value of ExportFormat and its row.

#include "export_node/ExportRecord.h"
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
    // The channels it holds.
    std::vector<ExportedChannel> mChannels;
};

struct ExportFormatRow
{
    ExportFormat mFormat;
    // The writers keep references to the channels, which outlive them.
    std::vector<PlannedExportFile> (*mPlanFiles)(const ExportChannels& channels, const ExportOptions& options);
    // What `file` shows of a channel of this kind that has no data to export.
    std::string (*mEmptyChannelPlace)(ExportChannelKind kind, const std::filesystem::path& file);
};

// Throws std::invalid_argument("unknown export type") for a value without a row.
const ExportFormatRow& ExportFormatRowOf(ExportFormat format);

}  // namespace Zelkor::Graph
