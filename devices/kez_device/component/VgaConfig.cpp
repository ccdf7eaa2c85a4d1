/*
 * Converts an amplifier setting into its linear gain and, independently, into the register word
 * that selects it; only the encoder checks the ladder range.
 */
#include "kez_device/component/VgaConfig.h"

#include "zelkor_base/Assert.h"

#include <cmath>

namespace Zelkor {

VgaGain VgaConfigToGain(const VgaConfig& config)
{
    // Decibels add up as factors multiply: LowGain with ladder 0 and HighGain with ladder -20 both
    // total 18.86 dB, a gain of about 8.77.
    const double preampDb = config.mPreampMode == VgaPreampMode::HighGain ? 30.0 : 10.0;
    const double gain = std::pow(10.0, preampDb / 20.0) * std::pow(10.0, 8.86 / 20.0) *
                        std::pow(10.0, static_cast<double>(config.mLadderAttenuation) / 20.0);
    return {gain, config.mLadderAttenuation, config.mPreampMode};
}

uint16_t EncodeVgaConfig(const VgaConfig& config)
{
    ZELKOR_ASSERT(config.mLadderAttenuation <= 0, "Ladder attenuation cannot be above 0");
    ZELKOR_ASSERT(config.mLadderAttenuation >= -20, "Ladder attenuation cannot be below -20");
    ZELKOR_ASSERT(config.mLadderAttenuation % 2 == 0, "Ladder attenuation must be a multiple of 2");
    const auto ladder = static_cast<uint16_t>(-config.mLadderAttenuation / 2);
    const auto preamp = static_cast<uint16_t>(config.mPreampMode != VgaPreampMode::LowGain ? 1 : 0);
    const auto filter = static_cast<uint16_t>(static_cast<uint16_t>(config.mFilter) & 7);
    const auto power = static_cast<uint16_t>(config.mPowerMode != VgaPowerMode::FullPower ? 1 : 0);
    // Ladder -6, HighGain, MHz_100 and FullPower give 3 + 16 + 128 + 0 = 0x93.
    return static_cast<uint16_t>(ladder | (preamp << 4) | (filter << 6) | (power << 10));
}

}  // namespace Zelkor
