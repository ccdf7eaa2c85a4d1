#pragma once
// The record of one export, file by file: the exporter's one account of what it wrote. Everything
// a caller reports of an export follows from it: the files written (WholeFiles), what they show
// of channels without data (NotesOf), and the files not written with their channels.

#include "export_node/ExportTypes.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Graph {

// One channel an export file holds.
struct ExportedChannel
{
    ExportChannelKind mKind = ExportChannelKind::Digital;
    size_t mIndex = 0;  // its place in its list of ExportChannels
    // A channel without data to export: the note that says so and what the file shows of it
    // ("analog 3 has no waveform to export; analog_3.bin holds only its header"); nothing for one
    // that has data.
    std::optional<std::string> mWithoutData;
};

// One file of an export and what became of it.
struct ExportedFile
{
    std::filesystem::path mPath;
    // The channels whose data it holds, in the order of their lists (of a CSV file that two kinds
    // write, those of the one written last, which replaces the other's table).
    std::vector<ExportedChannel> mChannels;
    // Written whole and kept; not: never written, or removed (it failed, or the export was
    // cancelled).
    bool mWhole = false;
};

// The files written whole, in writing order.
std::vector<std::filesystem::path> WholeFiles(const std::vector<ExportedFile>& files);
// The notes of the channels without data in the files written whole, file by file: what those
// files show of them. A file not written shows nothing, so its channels have no such note.
std::vector<std::string> NotesOf(const std::vector<ExportedFile>& files);

}  // namespace Zelkor::Graph
