/*
 * Builds the channel names and file paths of an export by formatting alone, without touching the
 * disk. ExportedFiles goes through the same path functions, so its list follows any change to a
 * naming rule here.
 */
#include "kez/recorder/RecordingFiles.h"

#include "kez/recorder/Overloaded.h"

#include <fmt/format.h>

namespace Zelkor::RecordingFiles {

namespace fs = std::filesystem;

std::string CableChannelName(int32_t port, int32_t channel) { return fmt::format("LA {}.{}", port, channel); }

fs::path CableChannelFile(const fs::path& folder, int32_t port, int32_t channel)
{
    // Each port takes four numbers: port 2, channel 3 gives 2 * 4 + 3 = 11. A channel outside 0 to
    // 3 would land on another port's number.
    return folder / fmt::format("digital_{}.bin", port * 4 + channel);
}

std::string DerivedChannelName(int32_t channel) { return fmt::format("digial derived {}", channel); }

fs::path DerivedChannelFile(const fs::path& folder, int32_t channel)
{
    // Shares the digital_ prefix with the cable channels, so the names stay apart only while port
    // * 4 + channel is below 20; port 4, channel 3 still fits with 19.
    return folder / fmt::format("digital_{}.bin", 20 + channel);
}

std::string AnalogChannelName(int32_t channel) { return fmt::format("analog {}", channel); }

fs::path AnalogChannelFile(const fs::path& folder, int32_t channel)
{
    return folder / fmt::format("analog_{}.bin", channel);
}

fs::path DigitalCsvFile(const fs::path& folder) { return folder / "digital.csv"; }

fs::path AnalogCsvFile(const fs::path& folder) { return folder / "analog.csv"; }

std::vector<fs::path> ExportedFiles(const RecordDataOptions& options)
{
    const fs::path& folder = options.mOutputPath;
    std::vector<fs::path> binary;
    bool digital = false;
    bool analog = false;
    for (const EnabledChannel& entry : options.mEnabledChannels)
        std::visit(Overloaded{[&](const LogicAnalyzerChannel& channel) {
                                  binary.push_back(CableChannelFile(folder, channel.mPort, channel.mChannel));
                                  digital = true;
                              },
                              [&](const DerivedDigitalChannel& channel) {
                                  binary.push_back(DerivedChannelFile(folder, channel.mChannel));
                                  digital = true;
                              },
                              [&](const auto& channel) {
                                  // The generic lambda takes every kind not matched above, so a
                                  // new channel type with an mChannel would silently count as
                                  // analog.
                                  binary.push_back(AnalogChannelFile(folder, channel.mChannel));
                                  analog = true;
                              }},
                   entry);
    // Any type other than Binary is treated as text. With no channels enabled, either list is
    // empty.
    if (options.mExportType == ExportType::Binary)
        return binary;
    std::vector<fs::path> text;
    if (digital)
        text.push_back(DigitalCsvFile(folder));
    if (analog)
        text.push_back(AnalogCsvFile(folder));
    return text;
}

}  // namespace Zelkor::RecordingFiles
