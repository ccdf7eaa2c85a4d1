/*
 * Derives two lists from an export's record, both skipping files that are not whole: paths, and
 * notes of channels without data.
 */
#include "export_node/ExportRecord.h"

namespace Zelkor::Graph {

std::vector<std::filesystem::path> WholeFiles(const std::vector<ExportedFile>& files)
{
    std::vector<std::filesystem::path> paths;
    for (const ExportedFile& file : files)
        if (file.mWhole)
            paths.push_back(file.mPath);
    return paths;
}

std::vector<std::string> NotesOf(const std::vector<ExportedFile>& files)
{
    std::vector<std::string> notes;
    // Notes keep file order, then channel order; mWithoutData is dereferenced only once known to
    // be set.
    for (const ExportedFile& file : files)
        for (const ExportedChannel& channel : file.mChannels)
            if (file.mWhole && channel.mWithoutData)
                notes.push_back(*channel.mWithoutData);
    return notes;
}

}  // namespace Zelkor::Graph
