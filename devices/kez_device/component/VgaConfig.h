#pragma once
// The setting of one channel's variable-gain amplifier and the gain it produces. The filter
// is a BandwidthLimit code (3 bits), the same enumeration as the oscilloscope channel's
// bandwidth limit. JSON form (nested as "/vgaConfig" by the front-end settings):
// "/preampMode", "/powerMode", "/filter" as enumerator names, "/ladderAttenuation" as an
// integer.

#include "zelkor_base/Enum.h"
#include "zelkor_base/Serialization.h"

#include <cstdint>

namespace Zelkor {

ZELKOR_ENUM_TYPED(BandwidthLimit, uint16_t, Full = 0b000, MHz_20 = 0b001, MHz_100 = 0b010, MHz_200 = 0b011,
                  MHz_350 = 0b100, MHz_650 = 0b101, MHz_750 = 0b110)
ZELKOR_ENUM_TYPED(VgaPreampMode, uint16_t, LowGain = 0, HighGain = 1)  // 10 dB, 30 dB
ZELKOR_ENUM_TYPED(VgaPowerMode, uint16_t, FullPower = 0, HighImpedance = 1)

struct VgaConfig
{
    VgaPreampMode mPreampMode = VgaPreampMode::LowGain;
    VgaPowerMode mPowerMode = VgaPowerMode::FullPower;
    BandwidthLimit mFilter = BandwidthLimit::Full;
    int8_t mLadderAttenuation = 0;  // dB: 0, -2, ..., -20

    friend bool operator==(const VgaConfig&, const VgaConfig&) = default;

    static void Serialize(VgaConfig& self, SerializeData& data)
    {
        SerializeByPointer(self.mPreampMode, "/preampMode", data);
        SerializeByPointer(self.mPowerMode, "/powerMode", data);
        SerializeByPointer(self.mFilter, "/filter", data);
        SerializeByPointer(self.mLadderAttenuation, "/ladderAttenuation", data);
    }
};

struct VgaGain
{
    double mLinearGain = 0;
    int8_t mLadderAttenuation = 0;  // dB
    VgaPreampMode mPreampMode = VgaPreampMode::LowGain;
    friend bool operator==(const VgaGain&, const VgaGain&) = default;
};

// Linear gain = 10^(P/20) x 10^(8.86/20) x 10^(ladder/20), P = 30 for HighGain, else 10.
VgaGain VgaConfigToGain(const VgaConfig& config);

// The 16-bit SPI word: (-ladder / 2) in bits 3..0, preamp in bit 4, filter in bits 8..6,
// power mode in bit 10. A ladder attenuation above 0, below -20 or odd is an assertion.
uint16_t EncodeVgaConfig(const VgaConfig& config);

}  // namespace Zelkor
