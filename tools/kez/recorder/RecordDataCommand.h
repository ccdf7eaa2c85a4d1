#pragma once
// capture record-data --json (--args '<json>' | --args-path <file>) [--out <file>]
//
// Records the capture that the RecordDataOptions describe and answers with a
// RecordDataResult. It never fails by exception: every failure, a missing instrument
// included, is a result with "successful" false and an error entry, and the program exits
// with 0. Runs only in JSON mode (it has no command-line options). An --out that names one
// of the files the capture exports (RecordDataOwnFiles) or one of the folders the export
// makes (RecordDataOwnFolders) is refused before anything is recorded, with exit code 1; one
// inside such a folder is accepted and written there.

#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordDataOptions.h"

#include <chrono>
#include <filesystem>
#include <vector>

// Only references to the command-line library's types: its header is heavy to compile.
namespace CLI {
class App;
}  // namespace CLI

namespace Zelkor {
class KezDevice;
}  // namespace Zelkor

namespace Zelkor::Cli {

// The waits of a recording: 15 s for the instruments, and the recorder's own (2 s for the
// smart cables to stream, 10 s past the capture's length for completion). The environment
// overrides them in whole milliseconds: ZELKOR_CLI_INSTRUMENT_TIMEOUT_MS,
// ZELKOR_CLI_CABLE_START_TIMEOUT_MS, ZELKOR_CLI_COMPLETION_MARGIN_MS; and what a capture may hold in memory (its
// budget, MemoryBudget.h) in whole megabytes of 2^20 bytes: ZELKOR_CLI_MEMORY_BUDGET_MB. A value that is not a whole
// number throws std::runtime_error naming the variable.
struct RecordDataWaits
{
    std::chrono::milliseconds mInstrumentTimeout{15000};
    DataRecorderTimings mTimings;
    static RecordDataWaits FromEnvironment();
};

// The files a capture with these settings exports.
std::vector<std::filesystem::path> RecordDataOwnFiles(const RecordDataOptions& options);
// The output folder and the folders above it that are missing now: the export makes them.
// With more missing than it makes for one path (kMostMadeAtOnce) it makes none, and this is
// the output folder alone.
std::vector<std::filesystem::path> RecordDataOwnFolders(const RecordDataOptions& options);
void SetupCaptureRecordDataSubcommand(CLI::App& capture);
// Adds "capture" under `cli` and record-data under it.
void SetupCaptureCommands(CLI::App& cli);

// The body: judges the settings that need no instrument, obtains the ready instrument from
// the command context, then records.
RecordDataResult RunRecordData(const RecordDataOptions& options);
// Records on `device`: judges the settings, waits for the instruments, records, exports.
// Never throws; every failure is an error entry of the result. A missing oscilloscope is
// "Oscilloscope missing.", a missing cable "Logic analyzer probe missing from port {}.". A
// recording that stops short of completion is exported with what a complete one would keep
// of it, with a DataCollectionTimedOutError entry, and is not successful; one whose device
// enters its error state ends then, exported the same way, with DeviceFailedError. Either
// has a note with the span asked for, the time held and where the holes are.
RecordDataResult RecordOnDevice(KezDevice& device, const RecordDataOptions& options, const RecordDataWaits& waits);

}  // namespace Zelkor::Cli
