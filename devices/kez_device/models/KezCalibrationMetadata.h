#pragma once
// Between the calibration profile and the front-end board's metadata record, which stores
// the profile as 264 constants: entry i holds channel i / 66, front-end setting i % 66, as
// {scale, translation} of the ADC-to-volts transform, then the ADC-to-DAC voltage scale.
//
// The constants come from the board's EEPROM, so reading them back is outside input: a
// value that is not a finite number is refused with a DeviceError naming the entry, never
// copied into a profile (it would turn every sample of that setting into NaN or infinity).

#include "kez_device/models/KezCalibrationProfile.h"
#include "kez_device/protocol/KezMetadata.h"

#include <array>
#include <span>

namespace Zelkor {

using KezAfeSettingConstantsTable = std::array<KezAfeMetadata::AfeSettingConstants, KezAfeMetadata::kConstantCount>;

// Fills every given channel table with 66 entries {1, 0, 0}: scale 1, translation 0,
// ADC-to-DAC voltage scale 0. This is what a freshly built profile holds.
void InitUnityChannelCalibrations(std::span<KezChannelCalibration> channels);

// Channel c, setting k goes to entry c * 66 + k, channels 0 to 3 in order.
KezAfeSettingConstantsTable CalibrationToMetadataConstants(const KezCalibrationProfile& profile);

// The reverse: every one of the 264 entries comes from the constants. Throws DeviceError
// "Invalid calibration constant in AFE metadata: channel {c}, configuration {k}, {field} is
// {value}" for a NaN or infinite value, and DeviceError "AFE metadata holds {n} calibration
// constants, expected 264" for a table of another length.
KezCalibrationProfile MetadataConstantsToCalibration(std::span<const KezAfeMetadata::AfeSettingConstants> constants);

}  // namespace Zelkor
