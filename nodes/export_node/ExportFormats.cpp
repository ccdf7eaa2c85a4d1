/*
 * Maps an export format to a row of two functions: one plans the files with their writers, the
 * other words what a file shows of a channel without data. ExportFormatRowOf finds the row; its
 * mPlanFiles then returns the files in writing order, each with its path, writer, failure text and
 * channels. The writers refer into the ExportChannels passed in, so that object and its lists must
 * stay in place and unchanged until the writers are gone.
 */
#include "export_node/ExportFormats.h"

#include "export_node/AnalogBinaryWriter.h"
#include "export_node/AnalogCsvWriter.h"
#include "export_node/DigitalBinaryWriter.h"
#include "export_node/DigitalCsvWriter.h"
#include "export_node/WaveformBinaryWriter.h"
#include "export_node/WaveformCsvWriter.h"

#include <fmt/format.h>

#include <iterator>
#include <stdexcept>

namespace Zelkor::Graph {

namespace {

constexpr const char* kDigitalFailure = "Failed while exporting digital data to";
constexpr const char* kAnalogFailure = "Failed while writing to";

// Every channel of one list.
std::vector<ExportedChannel> ChannelsOf(ExportChannelKind kind, size_t count)
{
    std::vector<ExportedChannel> channels;
    // The index is the place within this kind's list, and the note stays unset at planning time. A
    // count of 3 gives indexes 0, 1 and 2.
    for (size_t i = 0; i < count; ++i)
        channels.push_back({kind, i, std::nullopt});
    return channels;
}

// One file per channel: digital, then analog-collection, then waveform channels, each at
// its info's output path.
std::vector<PlannedExportFile> PlanBinaryFiles(const ExportChannels& channels, const ExportOptions& options)
{
    // Only the waveform files depend on mAnalogFormat: in volts they carry the same type word as
    // analog-collection files, otherwise WaveformAdc.
    const ZelkorBinaryDataType waveformType = options.mAnalogFormat == ExportAnalogFormat::Volts
                                                  ? ZelkorBinaryDataType::Analog
                                                  : ZelkorBinaryDataType::WaveformAdc;
    std::vector<PlannedExportFile> files;
    // Indexes restart at 0 for each kind, so a channel is identified by kind and index together:
    // with two digital and one analog channel, the third file holds {Analog, 0}.
    const auto one = [](ExportChannelKind kind, size_t i) {
        return std::vector<ExportedChannel>{{kind, i, std::nullopt}};
    };
    for (size_t i = 0; i < channels.mDigital.size(); ++i)
    {
        // Must stay a reference: the writer keeps referring to this channel, and a local copy
        // would die at the end of the iteration.
        const auto& channel = channels.mDigital[i];
        files.push_back({channel.mOutputPath, std::make_unique<DigitalBinaryWriter>(channel, options.mDigitalVersion),
                         kDigitalFailure, one(ExportChannelKind::Digital, i)});
    }
    for (size_t i = 0; i < channels.mAnalog.size(); ++i)
    {
        const auto& channel = channels.mAnalog[i];
        files.push_back({channel.mOutputPath, std::make_unique<AnalogBinaryWriter>(channel), kAnalogFailure,
                         one(ExportChannelKind::Analog, i)});
    }
    for (size_t i = 0; i < channels.mWaveforms.size(); ++i)
    {
        const auto& channel = channels.mWaveforms[i];
        files.push_back({channel.mOutputPath, std::make_unique<WaveformBinaryWriter>(channel, waveformType),
                         kAnalogFailure, one(ExportChannelKind::Waveform, i)});
    }
    return files;
}

// One file per kind of channel: the digital CSV, then the analog CSV, which the waveform
// channels also write, replacing an analog-collection table.
std::vector<PlannedExportFile> PlanCsvFiles(const ExportChannels& channels, const ExportOptions& options)
{
    const ExportOutputSettings& output = options.mOutput;
    std::vector<PlannedExportFile> files;
    // A kind without channels gets no file at all; DigitalCsvWriter also treats an empty list as
    // fatal.
    if (!channels.mDigital.empty())
        files.push_back({output.mDigitalCsvPath, std::make_unique<DigitalCsvWriter>(channels.mDigital), kDigitalFailure,
                         ChannelsOf(ExportChannelKind::Digital, channels.mDigital.size())});
    if (!channels.mAnalog.empty())
        files.push_back({output.mAnalogCsvPath, std::make_unique<AnalogCsvWriter>(channels.mAnalog), kAnalogFailure,
                         ChannelsOf(ExportChannelKind::Analog, channels.mAnalog.size())});
    // Has to come after the analog table, since both use mAnalogCsvPath and the later one stays.
    // One digital, two analog and one waveform channel give three entries, the last two with the
    // same path.
    if (!channels.mWaveforms.empty())
        files.push_back({output.mAnalogCsvPath, std::make_unique<WaveformCsvWriter>(channels.mWaveforms),
                         kAnalogFailure, ChannelsOf(ExportChannelKind::Waveform, channels.mWaveforms.size())});
    return files;
}

// In the order of ExportFormat's values.
constexpr ExportFormatRow kFormats[] = {
    {ExportFormat::Csv, PlanCsvFiles,
     [](ExportChannelKind kind, const std::filesystem::path& file) {
         // A digital channel without data shows "X" where the others show a level.
         const std::string name = file.filename().string();
         return kind == ExportChannelKind::Digital ? fmt::format("its column in {} reads X throughout", name)
                                                   : fmt::format("its column in {} is empty", name);
     }},
    {ExportFormat::Binary, PlanBinaryFiles,
     [](ExportChannelKind, const std::filesystem::path& file) {
         return fmt::format("{} holds only its header", file.filename().string());
     }},
};

// Evaluated at compile time, so a format added or moved without its row stops the build. Sizes are
// compared first, which keeps kFormats[i] in range in the loop.
constexpr bool EveryFormatHasItsRow()
{
    const auto& values = ZelkorEnumValues(ExportFormat{});
    if (std::size(values) != std::size(kFormats))
        return false;
    for (size_t i = 0; i < std::size(values); ++i)
        if (kFormats[i].mFormat != values[i])
            return false;
    return true;
}
static_assert(EveryFormatHasItsRow(), "one row per export format, in the order of its values");

}  // namespace

// The reference points into a constant table and stays valid for the whole run. As every listed
// value has a row, the throw is reached only by a number cast to ExportFormat that matches none.
const ExportFormatRow& ExportFormatRowOf(ExportFormat format)
{
    for (const ExportFormatRow& row : kFormats)
        if (row.mFormat == format)
            return row;
    throw std::invalid_argument("unknown export type");
}

}  // namespace Zelkor::Graph
