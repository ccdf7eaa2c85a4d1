#pragma once
// What one export is made of: the enumerations of the file formats, the channel
// descriptions the caller hands over (each owns its snapshot reader), the options of the
// export, and the progress callback.

#include "analog_data/AnalogDataCollection.h"
#include "analog_data/LinearTransform.h"
#include "digital_data/DigitalDataCollection2.h"
#include "graph_time/GraphInterval.h"
#include "graph_time/SamplingConfiguration.h"
#include "waveform_data/WaveformDataCollection.h"
#include "zelkor_base/Enum.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Graph {

// The files of one export: one table per kind of channel, or one binary file per channel.
// The names are those the recorder's settings give ("exportType").
ZELKOR_ENUM_TYPED(ExportFormat, int32_t, Csv = 0, Binary = 1)
// The data type word of a binary export file's header.
ZELKOR_ENUM_TYPED(ZelkorBinaryDataType, int32_t, Digital = 0, Analog = 1, WaveformAdc = 0x100000)
// Layout version of the digital binary file: Legacy holds at most one chunk and no gaps.
ZELKOR_ENUM_TYPED(ZelkorDigitalBinaryVersion, int32_t, Legacy = 0, GapSupport = 1)
// What the waveform binary file holds: volts as floats, or raw ADC codes with their transform.
ZELKOR_ENUM_TYPED(ExportAnalogFormat, int32_t, Volts = 0, AdcCodes = 1)

struct DigitalChannelInfo
{
    std::string mName;                  // column header in the digital CSV file, as given
    std::filesystem::path mOutputPath;  // the channel's binary file
    SamplingConfiguration mSamplingConfiguration;
    DigitalDataCollection2::Reader mReader;
};

struct AnalogChannelInfo
{
    std::string mName;
    std::filesystem::path mOutputPath;
    LinearTransform mTransform;  // ADC code to volts
    SamplingConfiguration mSamplingConfiguration;
    AnalogDataCollection::Reader mReader;
};

struct WaveformChannelInfo
{
    std::string mName;
    std::filesystem::path mOutputPath;
    std::shared_ptr<WaveformDataCollection::Reader> mReader;
    // Only this waveform when set; otherwise every waveform meeting the export interval.
    std::optional<uint64_t> mWaveformId;
    // Only the waveforms whose trigger is one of these (in rising order, matched within half a
    // sample) when set: the triggers every channel of a triggered capture holds, so that a
    // waveform another channel lacks is left out even between them.
    std::optional<std::vector<GraphTime>> mTriggers = std::nullopt;
};

struct ExportOutputSettings
{
    std::filesystem::path mAnalogCsvPath;  // analog-collection and waveform CSV
    std::filesystem::path mDigitalCsvPath;
    // Chunks whose request id is above it are left out.
    std::optional<uint64_t> mRequestIdLimit;
};

// The channels of one export, in the order their files are written.
struct ExportChannels
{
    std::vector<DigitalChannelInfo> mDigital;
    std::vector<AnalogChannelInfo> mAnalog;  // analog collections, one sample stream each
    std::vector<WaveformChannelInfo> mWaveforms;
};

// The lists of ExportChannels, by the kind of channel they hold.
ZELKOR_ENUM(ExportChannelKind, Digital, Analog, Waveform)

// How one export writes its channels.
struct ExportOptions
{
    ExportFormat mFormat = ExportFormat::Csv;
    GraphInterval mInterval;                                       // what is exported
    GraphTime mZeroTime;                                           // the time written as 0 s
    ExportAnalogFormat mAnalogFormat = ExportAnalogFormat::Volts;  // of the binary waveform files
    ZelkorDigitalBinaryVersion mDigitalVersion = ZelkorDigitalBinaryVersion::GapSupport;
    int32_t mDownsample = 1;  // every n-th sample; below 2 it is 1
    bool mIsoTime = false;    // CSV time cells as ISO 8601 text
    ExportOutputSettings mOutput;
};

// (finished, error text, progress in [0, 1]). Progress calls pass (false, "", x); the one
// final call passes (true, "", 1.0) after success or cancellation, (true, error, 1.0) after
// a failure.
using ExportProgressCallback = std::function<void(bool finished, const std::string& error, double progress)>;

}  // namespace Zelkor::Graph
