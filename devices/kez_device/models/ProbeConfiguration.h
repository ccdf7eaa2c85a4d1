#pragma once
// What a smart-cable logic-analyzer probe should do: per channel whether it is sampled,
// inverted, its glitch filter, the FPGA pattern generator that may drive it, and a
// simulated signal carried along; for the single-ended probe one threshold for all four
// channels, for the differential probe two front-end bits per channel. Plain values with a
// two-way JSON form (members named after their keys, every key required on reading except
// "/simulatedSignal", which is left out when empty and reads as empty when absent or null):
//
//   {"type": "DigitalProbeConfiguration", "thresholdVolts": 1.2, "channels": [4 x
//     {"enabled": true, "invert": false,
//      "glitchFilter": {"type": "GlitchFilterSamples", "samples": 100},
//      "patternGenerator": {"samplesOn": 0, "samplesOff": 0, "startDelaySamples": 0,
//        "patternParameterHigh": 0, "patternParameterLow": 0, "allHighSamples": 0, "allLowSamples": 0},
//      "patternGeneratorEnabled": false,
//      "simulatedSignal": {"type": "DutyCycleGeneratorConfiguration", ...}}]}
//   {"type": "DiffDigitalProbeConfiguration", "channels": [4 x {... as above,
//      "frontEndBitA": 0, "frontEndBitB": 1}]}
//
// Channel index = channel number 0 to 3 as the user sees it. The default configurations
// (threshold 1.2 V, every channel disabled) are the blank configurations of the instrument
// and the recorder. Ranges are not checked on reading: ValidateProbeConfiguration
// (ProbeConfigurationMapping.h) says what a port cannot take.

#include "kez_device/component/KezFpgaTypes.h"
#include "signal_generator/DigitalGeneratorConfiguration.h"
#include "zelkor_base/Serialization.h"

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace Zelkor {

// Minimum pulse width as a number of samples.
struct GlitchFilterSamples
{
    static constexpr VariantTag kVariantTag{"GlitchFilterSamples"};
    int64_t mSamples = 0;

    bool operator==(const GlitchFilterSamples&) const = default;
    static void Serialize(GlitchFilterSamples& self, SerializeData& data);
};

// Minimum pulse width as a time, converted at the cable's sample rate.
struct GlitchFilterPicoseconds
{
    static constexpr VariantTag kVariantTag{"GlitchFilterPicoseconds"};
    uint64_t mPicoseconds = 0;

    bool operator==(const GlitchFilterPicoseconds&) const = default;
    static void Serialize(GlitchFilterPicoseconds& self, SerializeData& data);
};

using GlitchFilter = std::variant<GlitchFilterSamples, GlitchFilterPicoseconds>;

struct ProbeChannelConfiguration
{
    bool mEnabled = false;
    bool mInvert = false;
    GlitchFilter mGlitchFilter = GlitchFilterSamples{};
    KezFpgaTypes::DigitalTestPatternConfiguration mPatternGenerator;
    bool mPatternGeneratorEnabled = false;
    // Carried with the channel; the instrument does not read it.
    std::optional<DigitalGeneratorConfiguration> mSimulatedSignal;

    bool operator==(const ProbeChannelConfiguration&) const = default;
    static void Serialize(ProbeChannelConfiguration& self, SerializeData& data);
};

struct DiffProbeChannelConfiguration : ProbeChannelConfiguration
{
    // The channel's two front-end bits of the differential cable, each 0 or 1; this system
    // only transports them.
    uint8_t mFrontEndBitA = 0;
    uint8_t mFrontEndBitB = 0;

    bool operator==(const DiffProbeChannelConfiguration&) const = default;
    static void Serialize(DiffProbeChannelConfiguration& self, SerializeData& data);
};

struct DigitalProbeConfiguration
{
    static constexpr VariantTag kVariantTag{"DigitalProbeConfiguration"};
    double mThresholdVolts = 1.2;  // logic threshold of all four channels
    std::array<ProbeChannelConfiguration, 4> mChannels{};

    bool operator==(const DigitalProbeConfiguration&) const = default;
    static void Serialize(DigitalProbeConfiguration& self, SerializeData& data);
};

struct DiffDigitalProbeConfiguration
{
    static constexpr VariantTag kVariantTag{"DiffDigitalProbeConfiguration"};
    std::array<DiffProbeChannelConfiguration, 4> mChannels{};

    bool operator==(const DiffDigitalProbeConfiguration&) const = default;
    static void Serialize(DiffDigitalProbeConfiguration& self, SerializeData& data);
};

// A single-ended cable takes only alternative 0, a differential cable only alternative 1.
using ProbeConfiguration = std::variant<DigitalProbeConfiguration, DiffDigitalProbeConfiguration>;

}  // namespace Zelkor
