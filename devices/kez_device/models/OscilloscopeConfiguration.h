#pragma once
// The complete description of what the oscilloscope should do: per channel the analog
// front end and the digital channel derived from the same input by two thresholds; the
// sampling (downsampling, pre- and post-trigger length, chunk rate, DDR overflow override);
// the trigger (TriggerConfiguration.h); one test option. Plain values with a two-way JSON
// form; members are named after their keys ("/downsampleRatio" is mDownsampleRatio).
//
//   {"channelConfigurations": [4 x {"analogSettings": {"enabled", "coupling",
//        ["bandwidthLimit"], "afeConfig": {"type": "AfeConfig_VoltageScale", ...},
//        "probeAttenuation"},
//      "digitalSettings": {"enabled", "vinHigh", "vinLow", "invert", "minimumPulseWidthSeconds"}}],
//    "analogSamplingConfiguration": {"downsampleMode", "downsampleRatio", "preTriggerIndex",
//        "postTriggerIndex", ["minimumAnalogChunksPerSecond"], ["overrideDdrOverflowBehavior"]},
//    "triggerConfiguration": {...},
//    "options": {"enableFpgaTriangleTestPattern"}}
//
// Every key is required on reading except the bracketed optionals, which are left out when
// empty and read as empty when absent or null. "/channelConfigurations" must be an array of
// exactly 4. Keys no member names are ignored. Failures are std::runtime_error with the
// framework's texts ("No such value", "all variant options failed to parse", "json value is
// not an array", the fixed-length message naming 4 and the actual length, ...); a partly
// read configuration must not be used.
//
// The oscilloscope, not these types, checks channels against the device and the FPGA's limits.

#include "kez_device/component/KezFpgaTypes.h"
#include "kez_device/component/VgaConfig.h"
#include "kez_device/models/AfeConfig.h"
#include "kez_device/models/KezConstants.h"
#include "kez_device/models/TriggerConfiguration.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/Serialization.h"

#include <array>
#include <cstdint>
#include <optional>

namespace Zelkor {

// BandwidthLimit (the VGA filter code), DownsampleMode and DdrOverflowBehavior are declared
// with the board components (VgaConfig.h, KezFpgaTypes.h), which program them.
ZELKOR_ENUM_TYPED(Coupling, int32_t, AcCoupling = 0, DcCoupling = 1)

struct AnalogChannelConfiguration
{
    bool mEnabled = false;
    Coupling mCoupling = Coupling::DcCoupling;
    std::optional<BandwidthLimit> mBandwidthLimit;
    AfeConfig mAfeConfig = AfeConfig_VoltageScale{};
    double mProbeAttenuation = 1.0;  // attenuation factor of the probe

    bool operator==(const AnalogChannelConfiguration&) const = default;
    static void Serialize(AnalogChannelConfiguration& self, SerializeData& data);
};

// The digital channel the FPGA derives from the analog input.
struct DerivedDigitalChannelConfiguration
{
    bool mEnabled = false;
    double mVinHigh = 2.0;  // volts
    double mVinLow = 0.8;   // volts
    bool mInvert = false;
    double mMinimumPulseWidthSeconds = 0.0;

    bool operator==(const DerivedDigitalChannelConfiguration&) const = default;
    static void Serialize(DerivedDigitalChannelConfiguration& self, SerializeData& data);
};

struct OscilloscopeChannelConfiguration
{
    AnalogChannelConfiguration mAnalogSettings;
    DerivedDigitalChannelConfiguration mDigitalSettings;

    bool operator==(const OscilloscopeChannelConfiguration&) const = default;
    static void Serialize(OscilloscopeChannelConfiguration& self, SerializeData& data);
};

// The two indexes count output samples (after downsampling), relative to the trigger sample.
struct AnalogSamplingConfiguration
{
    DownsampleMode mDownsampleMode = DownsampleMode::Drop;
    uint32_t mDownsampleRatio = 1;
    int64_t mPreTriggerIndex = 128;    // first sample; negative keeps samples before the trigger
    int64_t mPostTriggerIndex = 5000;  // one past the last sample
    std::optional<uint32_t> mMinimumAnalogChunksPerSecond = 60;
    std::optional<DdrOverflowBehavior> mOverrideDdrOverflowBehavior;

    bool operator==(const AnalogSamplingConfiguration&) const = default;
    static void Serialize(AnalogSamplingConfiguration& self, SerializeData& data);
};

struct OscilloscopeOptions
{
    bool mEnableFpgaTriangleTestPattern = false;

    bool operator==(const OscilloscopeOptions&) const = default;
    static void Serialize(OscilloscopeOptions& self, SerializeData& data);
};

struct OscilloscopeConfiguration
{
    std::array<OscilloscopeChannelConfiguration, KezConstants::MaxScopeChannels> mChannelConfigurations{};
    AnalogSamplingConfiguration mAnalogSamplingConfiguration;
    TriggerConfiguration mTriggerConfiguration;
    OscilloscopeOptions mOptions;

    bool operator==(const OscilloscopeConfiguration&) const = default;
    static void Serialize(OscilloscopeConfiguration& self, SerializeData& data);
};

}  // namespace Zelkor
