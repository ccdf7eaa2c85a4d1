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
    // What the files hold, by the account as the export left it: of a triggered capture the
    // analog channels that hold fewer whole waveforms than asked (ShortTriggeredNotes), then the
    // digital channels that received nothing, then per file written each channel without data
    // and what the file shows of it (the exporter's notes), and each file not written with its
    // channels.
    std::vector<std::string> mNotes;
};

// Writes what `account` lists (AccountRecording over the same channels): every channel's data
// inside its interval, of a triggered capture each analog channel's waveforms of the triggers
// it names, as `options` asks. The exporter says per file what it wrote: the files, the account
// and the notes all follow from that one record. When the export fails, the account comes down to
// the files written whole: the channels of the files not written write nothing
// (LeaveOutUnwritten: no time held together, not what was asked for). Throws
// std::invalid_argument "unknown export type".
ExportedRecording ExportRecording(const RecordDataOptions& options, std::vector<RecordedChannel>& channels,
                                  RecordingAccount& account);

}  // namespace Zelkor
