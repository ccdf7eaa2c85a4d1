#pragma once
// The analog front end of one channel: two attenuator relays, a VGA (preamplifier and a
// ladder attenuator in 2 dB steps) and an offset DAC.
//
// A channel configuration asks for a front-end setting in one of two ways:
//  - AfeConfig_VoltageScale: the input range wanted; the instrument picks the setting.
//  - AfeConfig_RawHardware: the exact relays, VGA setting and DAC voltage.
//
// AfeConfig_RawHardware::AllConfigs is the fixed table of the 66 numbered raw settings;
// the number (the table index) indexes the per-setting calibration. Number
// 22 a + 11 p + k: a = 0 no attenuator, 1 attenuator 1, 2 both; p = 0 HighGain, 1 LowGain;
// ladder -2k dB (k = 0..10). Every entry has power mode HighImpedance, filter MHz_350 and
// DAC 0 V. Disabled entries (ladder -18/-20 dB, or an attenuator with HighGain) keep their
// numbers but are not to be used: 30 of 66.
//
// ChannelHardwareConfiguration / HardwareConfiguration: the hardware state the oscilloscope
// derives per channel from a configuration and its calibration (no JSON form).
// ChannelHardwareState / HardwareState: a JSON record of that state (not used by the system).
//
// Log forms through fmt, e.g. "AfeConfig_VoltageScale(min=-5, max=5)" and
// "AfeConfig_RawHardware(attn1=false, attn2=false, dac=0.000000, preamp=HighGain, ladder=0,
// filter=MHz_350, pwoer=HighImpedance)".

#include "analog_data/LinearTransform.h"
#include "kez_device/component/VgaConfig.h"
#include "kez_device/models/KezConstants.h"
#include "kez_device/models/ModelFormatter.h"
#include "zelkor_base/Serialization.h"

#include <array>
#include <cstdint>
#include <variant>

namespace Zelkor {

struct AfeConfig_VoltageScale
{
    static constexpr VariantTag kVariantTag{"AfeConfig_VoltageScale"};
    double mMinVoltageScale = -5.0;  // volts
    double mMaxVoltageScale = 5.0;

    bool operator==(const AfeConfig_VoltageScale&) const = default;
    static void Serialize(AfeConfig_VoltageScale& self, SerializeData& data);
};

struct AfeConfig_RawHardware
{
    static constexpr VariantTag kVariantTag{"AfeConfig_RawHardware"};
    bool mAttenuator1 = false;
    bool mAttenuator2 = false;
    VgaConfig mVgaConfig;
    double mDacVoltage = 0.0;  // volts

    bool operator==(const AfeConfig_RawHardware&) const = default;
    static void Serialize(AfeConfig_RawHardware& self, SerializeData& data);

    // The 66 numbered settings.
    static const std::array<AfeConfig_RawHardware, KezConstants::TotalAfeConfigurations> AllConfigs;

    // A copy of table entry `number`; a number outside 0..65 throws std::out_of_range
    // before the table is touched (numbers come from user settings).
    static AfeConfig_RawHardware ForConfigNumber(int32_t number);
    // The most attenuated usable setting (number 63), found once.
    static const AfeConfig_RawHardware& GetMaxAttenuatedConfiguration();

    // The number of the first table entry with the same relays, ladder and preamp (power
    // mode, filter and DAC voltage are not compared). A setting that is in no entry is a
    // programming error (assertion): every raw setting comes from the table.
    int32_t GetConfigNumber() const;
    bool IsDisabled() const;
};

using AfeConfig = std::variant<AfeConfig_VoltageScale, AfeConfig_RawHardware>;

struct ChannelHardwareConfiguration
{
    bool mAttenuator1 = false;
    bool mAttenuator2 = false;
    double mVgaLinearGain = 1.0;
    int8_t mVgaLadderAttenuation = 0;  // dB, 0 to -20
    uint16_t mVgaPreamp = 0;           // 1 = HighGain
    double mDacVoltage = 0.0;
    double mVoltageScaleMin = 0.0;                            // lowest input voltage the setting covers
    double mVoltageScaleMax = 0.0;                            // highest
    Graph::LinearTransform mAdcToVoltageTransform{1.0, 0.0};  // input volts of an ADC code

    bool operator==(const ChannelHardwareConfiguration&) const = default;
};

using HardwareConfiguration = std::array<ChannelHardwareConfiguration, KezConstants::MaxScopeChannels>;

struct ChannelHardwareState
{
    double mMin = 0.0;
    double mMax = 0.0;
    double mVoltsPerLsb = 0.0;
    bool mAttenuator1 = false;
    bool mAttenuator2 = false;
    float mDacVoltage = 0.0f;
    int8_t mVgaLadderAttenuation = 0;
    bool mVgaPreampHigh = false;
    double mVgaLinearGain = 0.0;

    bool operator==(const ChannelHardwareState&) const = default;
    static void Serialize(ChannelHardwareState& self, SerializeData& data);
};

struct HardwareState
{
    std::array<ChannelHardwareState, KezConstants::MaxScopeChannels> mChannelStates{};

    bool operator==(const HardwareState&) const = default;
    static void Serialize(HardwareState& self, SerializeData& data);
};

}  // namespace Zelkor

ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::AfeConfig_VoltageScale)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::AfeConfig_RawHardware)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::AfeConfig)
