/*
 * Flattens a calibration profile into one linear table of constants and rebuilds a profile from
 * such a table. Both directions split the flat index alike, quotient for the channel and remainder
 * for the setting, so a change to one must be mirrored in the other. Only the rebuild validates:
 * length first, then an entry's three numbers before they are stored. It returns by value, so a
 * throw hands the caller no partial profile.
 */
#include "kez_device/models/KezCalibrationMetadata.h"

#include "base_device/DeviceErrors.h"

#include <fmt/format.h>

#include <cmath>

namespace Zelkor {

namespace {

constexpr size_t kSettings = KezAfeMetadata::AFE_CONFIG_COUNT;
static_assert(kSettings == KezConstants::TotalAfeConfigurations);
static_assert(KezAfeMetadata::MAX_AFE_CHANNEL_COUNT == KezConstants::MaxScopeChannels);

// The index is the flat entry number, split again for the message: 135 is reported as channel 2,
// configuration 3.
void CheckFinite(double value, const char* field, size_t index)
{
    if (!std::isfinite(value))
        throw DeviceError(
            fmt::format("Invalid calibration constant in AFE metadata: channel {}, configuration {}, {} is {}",
                        index / kSettings, index % kSettings, field, value));
}

}  // namespace

void InitUnityChannelCalibrations(std::span<KezChannelCalibration> channels)
{
    for (auto& channel : channels)
        channel.mAfeConfigCalibrations.fill(AfeConfigCalibration{{1.0, 0.0}, 0.0});
}

KezAfeSettingConstantsTable CalibrationToMetadataConstants(const KezCalibrationProfile& profile)
{
    KezAfeSettingConstantsTable constants{};
    for (size_t i = 0; i < constants.size(); ++i)
    {
        // Entry 65 is the last setting of channel 0, entry 66 the first of channel 1.
        const auto& entry = profile.mAfeChannels[i / kSettings].mAfeConfigCalibrations[i % kSettings];
        constants[i] = {entry.mAdcToVoltageTransform.mScale, entry.mAdcToVoltageTransform.mTranslation,
                        entry.mAdcToDacVoltageScale};
    }
    return constants;
}

KezCalibrationProfile MetadataConstantsToCalibration(std::span<const KezAfeMetadata::AfeSettingConstants> constants)
{
    // Must precede the loop: a longer table would index past the last channel, a shorter one would
    // leave unity entries looking like calibrated ones.
    if (constants.size() != KezAfeMetadata::kConstantCount)
        throw DeviceError(fmt::format("AFE metadata holds {} calibration constants, expected {}", constants.size(),
                                      KezAfeMetadata::kConstantCount));
    KezCalibrationProfile profile;
    InitUnityChannelCalibrations(profile.mAfeChannels);
    for (size_t i = 0; i < constants.size(); ++i)
    {
        const auto& c = constants[i];
        CheckFinite(c.scale, "scale", i);
        CheckFinite(c.translation, "translation", i);
        CheckFinite(c.adcToDacVoltageScale, "adcToDacVoltageScale", i);
        profile.mAfeChannels[i / kSettings].mAfeConfigCalibrations[i % kSettings] = {{c.scale, c.translation},
                                                                                     c.adcToDacVoltageScale};
    }
    return profile;
}

}  // namespace Zelkor
