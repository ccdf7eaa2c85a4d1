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

// One file per channel: digital, then analog-collection, then waveform channels, each at
// its info's output path.
std::vector<PlannedExportFile> PlanBinaryFiles(const ExportChannels& channels, const ExportOptions& options)
{
    const ZelkorBinaryDataType waveformType = options.mAnalogFormat == ExportAnalogFormat::Volts
                                                  ? ZelkorBinaryDataType::Analog
                                                  : ZelkorBinaryDataType::WaveformAdc;
    std::vector<PlannedExportFile> files;
    for (const auto& channel : channels.mDigital)
        files.push_back({channel.mOutputPath, std::make_unique<DigitalBinaryWriter>(channel, options.mDigitalVersion),
                         kDigitalFailure});
    for (const auto& channel : channels.mAnalog)
        files.push_back({channel.mOutputPath, std::make_unique<AnalogBinaryWriter>(channel), kAnalogFailure});
    for (const auto& channel : channels.mWaveforms)
        files.push_back(
            {channel.mOutputPath, std::make_unique<WaveformBinaryWriter>(channel, waveformType), kAnalogFailure});
    return files;
}

// One file per kind of channel: the digital CSV, then the analog CSV, which the waveform
// channels also write, replacing an analog-collection table.
std::vector<PlannedExportFile> PlanCsvFiles(const ExportChannels& channels, const ExportOptions& options)
{
    const ExportOutputSettings& output = options.mOutput;
    std::vector<PlannedExportFile> files;
    if (!channels.mDigital.empty())
        files.push_back(
            {output.mDigitalCsvPath, std::make_unique<DigitalCsvWriter>(channels.mDigital), kDigitalFailure});
    if (!channels.mAnalog.empty())
        files.push_back({output.mAnalogCsvPath, std::make_unique<AnalogCsvWriter>(channels.mAnalog), kAnalogFailure});
    if (!channels.mWaveforms.empty())
        files.push_back(
            {output.mAnalogCsvPath, std::make_unique<WaveformCsvWriter>(channels.mWaveforms), kAnalogFailure});
    return files;
}

// In the order of ExportFormat's values.
constexpr ExportFormatRow kFormats[] = {
    {ExportFormat::Csv, PlanCsvFiles,
     [](const WaveformChannelInfo&, const ExportOptions& options) {
         return fmt::format("its column in {} is empty", options.mOutput.mAnalogCsvPath.filename().string());
     }},
    {ExportFormat::Binary, PlanBinaryFiles,
     [](const WaveformChannelInfo& channel, const ExportOptions&) {
         return fmt::format("{} holds only its header", channel.mOutputPath.filename().string());
     }},
};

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

const ExportFormatRow& ExportFormatRowOf(ExportFormat format)
{
    for (const ExportFormatRow& row : kFormats)
        if (row.mFormat == format)
            return row;
    throw std::invalid_argument("unknown export type");
}

}  // namespace Zelkor::Graph
