/*
 * Builds, checks and applies the calibration entries that turn ADC codes into volts. A profile
 * comes from the nominal front-end chain, from JSON text or from metadata constants, and the check
 * and the transform then read its entries by setting number. None of the loading functions runs
 * the check, so that step is left to the caller.
 */
#include "kez_device/KezCalibration.h"

#include "kez_device/models/KezCalibrationMetadata.h"

#include "zelkor_base/JsonText.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Zelkor {

namespace {

constexpr size_t kSettings = KezConstants::TotalAfeConfigurations;
const AfeConfigCalibration kUnity{{1.0, 0.0}, 1.0};

// The nominal chain: the ADC spans 0.8 V over 4096 codes; the VGA's preamplifier gives 30 dB
// (high gain) or 10 dB, its ladder subtracts 0 to 20 dB and its output stage adds 3 dB; each
// relay attenuator divides by 10. The DAC offset enters after the preamplifier, so its scale
// follows the input scale closely.
AfeConfigCalibration NominalEntry(const AfeConfig_RawHardware& config, size_t channel)
{
    const double adcVoltsPerCode = 0.8 / 4096.0;
    const double preampDb = config.mVgaConfig.mPreampMode == VgaPreampMode::HighGain ? 30.0 : 10.0;
    const double gainDb = preampDb + config.mVgaConfig.mLadderAttenuation + 3.0;
    double attenuation = 1.0;
    if (config.mAttenuator1)
        attenuation *= 10.0;
    if (config.mAttenuator2)
        attenuation *= 10.0;
    // Each channel's parts differ a little from the nominal ones.
    const double channelTrim = 1.0 + 0.004 * static_cast<double>(channel);
    // Gain lowers the volts per code and attenuation raises them. High gain with ladder 0 is 33
    // dB, a factor of about 44.7, so channel 0 without relays gets 0.0001953 / 44.7, about 4.37e-6
    // V per code; one relay makes that 4.37e-5.
    const double scale = adcVoltsPerCode / std::pow(10.0, gainDb / 20.0) * attenuation * channelTrim;
    const double translation = 0.012 - 0.002 * static_cast<double>(channel);
    // Dividing by the attenuation takes the relays out again, so the DAC scale is the same
    // whichever relays are on.
    const double dacScale = scale / attenuation * 0.98;
    return {{scale, translation}, dacScale};
}

bool IsMissing(const AfeConfigCalibration& entry)
{
    // A DAC scale of 0 is enough by itself: {2, 0.1, 0} is missing although it is neither unity
    // nor zero.
    return IsUnityOrZeroTransform(entry) || entry.mAdcToDacVoltageScale == 0.0;
}

}  // namespace

bool IsCalibrationExempt(const AfeConfig_RawHardware& config)
{
    const int8_t ladder = config.mVgaConfig.mLadderAttenuation;
    return ladder == -18 || ladder == -20;
}

KezCalibrationProfile DefaultCalibrationProfile()
{
    KezCalibrationProfile profile;
    for (size_t channel = 0; channel < KezConstants::MaxScopeChannels; ++channel)
        for (size_t number = 0; number < kSettings; ++number)
        {
            const auto& config = AfeConfig_RawHardware::AllConfigs[number];
            profile.mAfeChannels[channel].mAfeConfigCalibrations[number] =
                IsCalibrationExempt(config) ? kUnity : NominalEntry(config, channel);
        }
    return profile;
}

KezCalibrationProfile ParseCalibrationProfileJson(std::string_view text)
{
    KezCalibrationProfile profile;
    ReadJsonText(profile, text);
    return profile;
}

bool IsUnityOrZeroTransform(const AfeConfigCalibration& entry)
{
    const auto& t = entry.mAdcToVoltageTransform;
    const bool unity = t.mScale == 1.0 && t.mTranslation == 0.0 && entry.mAdcToDacVoltageScale == 1.0;
    const bool zero = t.mScale == 0.0 && t.mTranslation == 0.0 && entry.mAdcToDacVoltageScale == 0.0;
    return unity || zero;
}

CalibrationCheck CheckCalibrationProfile(const KezCalibrationProfile& profile, int64_t analogChannelCount)
{
    // The clamp keeps the channel index inside the profile. A count of 0 or less examines no
    // entry, so allUnity stays true and the result is AllUnity.
    const size_t channels =
        static_cast<size_t>(std::clamp<int64_t>(analogChannelCount, 0, KezConstants::MaxScopeChannels));
    bool allUnity = true;
    bool someMissing = false;
    for (size_t number = 0; number < kSettings; ++number)
    {
        // DefaultCalibrationProfile puts unity in these settings; without the skip the built-in
        // profile would be reported as Missing.
        if (IsCalibrationExempt(AfeConfig_RawHardware::AllConfigs[number]))
            continue;
        for (size_t channel = 0; channel < channels; ++channel)
        {
            const auto& entry = profile.mAfeChannels[channel].mAfeConfigCalibrations[number];
            allUnity = allUnity && entry == kUnity;
            someMissing = someMissing || IsMissing(entry);
        }
    }
    // This test has to come first, because unity entries count as missing too.
    if (allUnity)
        return CalibrationCheck::AllUnity;
    return someMissing ? CalibrationCheck::Missing : CalibrationCheck::Complete;
}

Graph::LinearTransform CalculateAdcToVoltageTransform(
    const AfeConfig_RawHardware& config, double gain,
    const std::array<AfeConfigCalibration, KezConstants::TotalAfeConfigurations>& entries)
{
    const int32_t number = config.GetConfigNumber();
    if (number < 0 || number >= KezConstants::TotalAfeConfigurations)
        throw std::out_of_range("AFE configuration number out of range");
    const auto& entry = entries[static_cast<size_t>(number)];
    const double s = entry.mAdcToVoltageTransform.mScale;
    const double t = entry.mAdcToVoltageTransform.mTranslation;
    const double k = entry.mAdcToDacVoltageScale;
    // The result amounts to volts = (s * code + t - DAC * s / k) / gain, so neither s nor k may be
    // 0. With s = 2, t = 1, k = 4, DAC 6 and gain 2, forwardTranslation is 1.5 - 0.5 = 1 and the
    // transform is {1, -1}.
    const double forwardTranslation = config.mDacVoltage / k - t / s;
    return {s / gain, -forwardTranslation * s / gain};
}

KezCalibrationProfile CalibrationFromAfeMetadata(const KezAfeMetadata& metadata)
{
    return MetadataConstantsToCalibration(metadata.afeSettingConstants);
}

void CalibrationToAfeMetadata(const KezCalibrationProfile& profile, KezAfeMetadata& metadata)
{
    metadata.afeSettingConstants = CalibrationToMetadataConstants(profile);
}

}  // namespace Zelkor
