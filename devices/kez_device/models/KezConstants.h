#pragma once
// Fixed limits shared by the instrument code: channel and port counts, the number of
// front-end settings, the waveform packet layout, and (through KezFpgaTypes.h) the FPGA's
// sample-count limits. Per-pod values are in KezDeviceConstants.h.

#include "kez_device/component/KezFpgaTypes.h"

#include <array>
#include <cstdint>

namespace Zelkor {

namespace KezConstants {

inline constexpr uint32_t MaxScopeChannels = 4;
inline constexpr uint32_t MaxSmartCablePortCount = 5;
// The numbered raw front-end settings; the number indexes the per-setting calibration.
inline constexpr int32_t TotalAfeConfigurations = 66;
// Byte offset of the 8 trigger samples in the first chunk of a waveform.
inline constexpr uint32_t KezWaveformHeader_TriggerSamplesOffset = 20;
// With statistics, every 256 samples carry one statistics block.
inline constexpr int64_t SampleCountMultipleForStats = 256;
inline constexpr int64_t MaxAfeSettlingTimeSamples = 1'600'000'000;
// The FPGA's trigger and sampling limits (MaxInitialMaskCountSamples, MaxTimeoutSamples,
// MaxTriggerBufferIndex, ...) are declared with its capture settings, KezFpgaTypes.h.

}  // namespace KezConstants

// A smart-cable firmware version.
struct SmartCableVersion
{
    uint8_t mMajor = 0;
    uint8_t mMinor = 0;
    uint8_t mPatch = 0;

    bool operator==(const SmartCableVersion&) const = default;
};

// The smart-cable firmware versions the logic-analyzer instrument accepts, in order.
inline constexpr std::array<SmartCableVersion, 2> SupportedSmartCableVersions = {{{0, 5, 0}, {0, 6, 0}}};

}  // namespace Zelkor
