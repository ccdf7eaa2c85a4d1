#pragma once
// capture record-data --json (--args '<json>' | --args-path <file>) [--out <file>]
//
// Records the capture that the RecordDataOptions describe and answers with a
// RecordDataResult. It never fails by exception: every failure, a missing instrument
// included, is a result with "successful" false and an error entry, and the program exits
// with 0. Runs only in JSON mode (it has no command-line options).

#include "kez/RecordDataOptions.h"

#include <CLI/CLI.hpp>

namespace Zelkor::Cli {

void SetupCaptureRecordDataSubcommand(CLI::App& capture);
// Adds "capture" under `cli` and record-data under it.
void SetupCaptureCommands(CLI::App& cli);

// The body: obtains the ready instrument from the command context, then records.
RecordDataResult RunRecordData(const RecordDataOptions& options);

}  // namespace Zelkor::Cli
