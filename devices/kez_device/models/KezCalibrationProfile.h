#pragma once
// The oscilloscope's calibration: per analog channel, per raw front-end setting (the 66
// numbered settings of AfeConfig.h), the transform from ADC codes to volts and the scale
// from ADC codes to offset-DAC volts. 4 x 66 entries, channel-major.
//
// JSON form (keys in this order; every key required on reading):
//
//   {"afeChannels": [                                    exactly 4, channel 0 first
//      {"afeConfigCalibrations": [                       exactly 66, setting 0 first
//         {"adcToVoltageTransform": {"scale": 1.0, "translation": 0.0},
//          "adcToDacVoltageScale": 0.0}, ...]}, ...]}
//
// A read stops at the first error by throwing (std::runtime_error with the framework's
// texts: "json value is not an array", the fixed-length message naming both lengths, the
// missing-member and wrong-kind texts); entries read before it keep their new values, the
// rest keep what they held. Writing does not fail.

#include "analog_data/LinearTransform.h"
#include "kez_device/models/KezConstants.h"
#include "zelkor_base/Serialization.h"

#include <array>

namespace Zelkor {

struct AfeConfigCalibration
{
    // The unity entry.
    Graph::LinearTransform mAdcToVoltageTransform{1.0, 0.0};
    double mAdcToDacVoltageScale = 0.0;

    bool operator==(const AfeConfigCalibration&) const = default;
    static void Serialize(AfeConfigCalibration& self, SerializeData& data);
};

struct KezChannelCalibration
{
    std::array<AfeConfigCalibration, KezConstants::TotalAfeConfigurations> mAfeConfigCalibrations{};

    bool operator==(const KezChannelCalibration&) const = default;
    static void Serialize(KezChannelCalibration& self, SerializeData& data);
};

struct KezCalibrationProfile
{
    std::array<KezChannelCalibration, KezConstants::MaxScopeChannels> mAfeChannels{};

    bool operator==(const KezCalibrationProfile&) const = default;
    // The profile's JSON form: "/afeChannels" in the context's object.
    static void Serialize(KezCalibrationProfile& self, SerializeData& data);
};

// Reads or writes "/afeChannels" of the profile, by the direction of the context.
void SerializeAfeChannels(KezCalibrationProfile& profile, SerializeData& data);

}  // namespace Zelkor
