#pragma once
// Fixed limits shared by the instrument code: channel and port counts, the number of
// front-end settings, the waveform packet layout and the FPGA's sample-count limits.
// (Per-pod values are in KezDeviceConstants.h.)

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
// Counters of 8-sample FPGA ticks in 44 and 32 bits.
inline constexpr int64_t MaxInitialMaskCountSamples = (int64_t{1} << 47) - 8;
inline constexpr int64_t MaxMaskCountSamples = (int64_t{1} << 47) - 8;
inline constexpr int64_t MaxTimeoutSamples = (int64_t{1} << 47) - 8;
inline constexpr int64_t MaxHoldoffSamples = (int64_t{1} << 35) - 8;
inline constexpr int64_t MinTriggerBufferSamples = 8;
inline constexpr int64_t MaxTriggerBufferIndex = 281'474'976'694'271;  // 2^48 - 16,385
inline constexpr int64_t MaxTriggerBufferSamples_Xilinx = 1'073'725'440;  // 2^30 - 16,384
inline constexpr int64_t MinTriggerBufferIndex_Xilinx = -1'073'725'440;
inline constexpr uint32_t MinGlitchFilterLength = 5;
inline constexpr uint32_t MaxGlitchFilterLength = 250'000;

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
