#pragma once
// The oscilloscope's many-line log texts: the dump of a configuration state before it is
// applied (debug, kez.scope) and the converters' link status when waveform timestamps run
// backwards (two info records, kez.scope). The per-type one-line forms are the fmt
// formatters declared with each type.
//
// Formatting an enumeration value that has no name throws std::runtime_error("No such
// string") out of these functions.

#include "kez_device/component/KezFpgaTypes.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/OscilloscopeConfigurationState.h"

#include <string>
#include <string_view>

namespace Zelkor {

// "\n  Id=26 [0x1a], CallId=..,\n  Sampling Configuration\n    downsample=.., ..." (every
// line ends with a line feed; milliseconds are samples / ADC rate x 1000).
std::string FormatConfigurationState(const OscilloscopeConfigurationState& state, const KezDeviceConstants& constants);
void LogConfigurationState(const OscilloscopeConfigurationState& state, const KezDeviceConstants& constants);

// "ADC <status text>" and "FPGA JESD lock=0x.. synced=0x.. error=0x..".
std::string FormatAdcLinkLine(std::string_view adcJesdStatusText);
std::string FormatFpgaJesdLine(const KezFpgaTypes::FpgaJesdStatus& status);
void LogConverterLinkStatus(std::string_view adcJesdStatusText, const KezFpgaTypes::FpgaJesdStatus& status);

}  // namespace Zelkor
