#pragma once
// Operations on the oscilloscope's calibration profile (KezCalibrationProfile, 4 channels x
// 66 front-end settings, each {scale s, translation t, DAC scale k}):
//   - the built-in profile, generated from the nominal front-end chain (VGA gain, relay
//     attenuators, ADC span); the settings exempt from calibration hold the unity entry;
//   - reading a profile from JSON text (a leading UTF-8 signature is skipped);
//   - the completeness check used when a device is built;
//   - the ADC-to-volts transform of one channel in one setting.
// An entry is "unity" when it equals {1, 0, 1}, "zero" when it equals {0, 0, 0}; an entry
// whose k is 0 is missing too, since the transform divides by k.

#include "kez_device/models/AfeConfig.h"
#include "kez_device/models/KezCalibrationProfile.h"
#include "kez_device/protocol/KezMetadata.h"

#include "analog_data/LinearTransform.h"

#include <array>
#include <string_view>

namespace Zelkor {

// The settings whose ladder attenuation is -18 or -20 dB are never used for capture and
// carry no calibration.
bool IsCalibrationExempt(const AfeConfig_RawHardware& config);

KezCalibrationProfile DefaultCalibrationProfile();

// Throws std::runtime_error (the framework's texts) on malformed or mistyped JSON.
KezCalibrationProfile ParseCalibrationProfileJson(std::string_view text);

enum class CalibrationCheck : int
{
    Missing = 0,   // some examined entry is unity, zero or has k = 0
    AllUnity = 1,  // every examined entry is unity
    Complete = 2,
};
CalibrationCheck CheckCalibrationProfile(const KezCalibrationProfile& profile, int64_t analogChannelCount);

bool IsUnityOrZeroTransform(const AfeConfigCalibration& entry);

// From ADC codes to volts, for gain g; out of range for a setting number of 66 or more.
Graph::LinearTransform CalculateAdcToVoltageTransform(
    const AfeConfig_RawHardware& config, double gain,
    const std::array<AfeConfigCalibration, KezConstants::TotalAfeConfigurations>& entries);

// Between the front-end metadata's 264 constants (entry i: channel i / 66, setting i % 66),
// through KezCalibrationMetadata.h: a constant that is not a finite number throws DeviceError.
KezCalibrationProfile CalibrationFromAfeMetadata(const KezAfeMetadata& metadata);
void CalibrationToAfeMetadata(const KezCalibrationProfile& profile, KezAfeMetadata& metadata);

}  // namespace Zelkor
