#pragma once
// The export of a trimmed recording through one Exporter: every enabled channel is written,
// a channel without data as one without data (with a note), over the recorded interval.
// Runs on the caller's thread once the processing thread has been joined.

#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/RecordingAccount.h"

#include "graph_time/GraphInterval.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

struct ExportedRecording
{
    // The files written: all of them, or the complete ones of a failed export.
    std::vector<std::filesystem::path> mFiles;
    // Why the export failed, naming the file and the system's reason.
    std::optional<std::string> mError;
};

// Writes what `account` lists (AccountRecording over the same channels): every channel's data
// inside its interval, of a triggered capture each analog channel's waveforms of the triggers
// it names, as `options` asks; appends to `notes` the digital channels that received nothing
// and the exporter's notes (one for each channel that writes no data or no waveform). When the
// export fails, the account comes down to the files written whole: the channels of the files
// not written write nothing (LeaveOutUnwritten: no time held together, not what was asked for),
// a note names each such file and its channels, and the notes of a short triggered capture
// follow the account. Throws std::invalid_argument "unknown export type".
ExportedRecording ExportRecording(const RecordDataOptions& options, std::vector<RecordedChannel>& channels,
                                  RecordingAccount& account, std::vector<std::string>& notes);

}  // namespace Zelkor
