#pragma once
// The names a recording's export gives its channels and files, from the settings alone, in
// the folder outputPath:
//
//   smart-cable port p, channel c    "LA p.c"              digital_<4p + c>.bin
//   derived-digital channel c        "digial derived c"    digital_<20 + c>.bin
//   analog channel c                 "analog c"            analog_<c>.bin
//   text export                                            digital.csv, analog.csv
//
// The export names its files from here, and the record-data command refuses a result file
// that would replace one of them before anything is recorded.

#include "kez/recorder/RecordDataOptions.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Zelkor::RecordingFiles {

std::string CableChannelName(int32_t port, int32_t channel);
std::filesystem::path CableChannelFile(const std::filesystem::path& folder, int32_t port, int32_t channel);
std::string DerivedChannelName(int32_t channel);
std::filesystem::path DerivedChannelFile(const std::filesystem::path& folder, int32_t channel);
std::string AnalogChannelName(int32_t channel);
std::filesystem::path AnalogChannelFile(const std::filesystem::path& folder, int32_t channel);
std::filesystem::path DigitalCsvFile(const std::filesystem::path& folder);
std::filesystem::path AnalogCsvFile(const std::filesystem::path& folder);

// The files a recording with these settings exports: a binary export's one per enabled
// channel; a text export's digital.csv when it records a digital channel (smart-cable or
// derived) and analog.csv when it records an analog one (the export writes one text file
// per kind of channel).
std::vector<std::filesystem::path> ExportedFiles(const RecordDataOptions& options);

}  // namespace Zelkor::RecordingFiles
