#pragma once
// One configuration as the oscilloscope applies it: the id the FPGA stamps on every packet
// produced under it, the caller's call id, the preprocessed configuration, the per-channel
// hardware state derived from it and the trigger levels as ADC codes. The oscilloscope
// instrument keeps the last 16 it applied to interpret packets
// (KezOscilloscopeInstrument::ConfigurationState names this type).

#include "kez_device/models/AfeConfig.h"
#include "kez_device/models/OscilloscopeConfiguration.h"
#include "kez_device/models/TriggerParameters.h"

#include <cstdint>

namespace Zelkor {

struct OscilloscopeConfigurationState
{
    uint32_t mId = 0;
    uint64_t mCallId = 0;
    OscilloscopeConfiguration mConfiguration;
    HardwareConfiguration mHardwareConfiguration{};
    TriggerParameters mTriggerParameters;

    bool operator==(const OscilloscopeConfigurationState&) const = default;
};

}  // namespace Zelkor
