#pragma once
// The FPGA's capture registers decoded as the stream generator uses them: sampling
// (0x040..0x068), trigger (0x070..0x0A4, the pulse limits at 0x0A0/0x0A4), channel enables
// (0x1C0), digital channel settings (invert and glitch filter), thresholds, configuration and
// instrument ids. Read from the register file as it stands.

#include <array>
#include <cstdint>
#include <span>

namespace Zelkor {

struct EmulatedCaptureSettings
{
    bool dataPath = false;         // GPIF enabled and streaming asked for
    bool abortOnOverflow = false;  // 0x040 bit 7
    uint8_t downsampleMode = 0;    // 0 drop, 1 average, 2 min/max
    bool stats = false;            // 0x040 bit 4
    std::array<uint32_t, 4> scopeConfigIds{};
    uint32_t ratio = 1;
    int64_t startIndex = 0;  // first sample relative to the trigger (minus the pre-trigger length)
    int64_t endIndex = 0;    // one past the last (the post-trigger length)
    uint32_t samplesPerChunk = 0;

    bool triggerEnabled = false;
    int16_t threshold = 0;
    int16_t hysteresisFalling = 0;
    int16_t hysteresisRising = 0;
    uint8_t triggerMode = 0;       // 0 normal, 1 auto, 2 one-shot, 3 free run
    uint8_t triggerType = 1;       // 1 rising, 2 falling, 3 either, 4 positive, 5 negative, 6 either pulse
    uint8_t pulseCondition = 0;    // 0 at least min, 1 at most max, 2 both, 3 held at least min
    uint32_t pulseMinSamples = 0;  // ADC samples
    uint32_t pulseMaxSamples = 0;
    uint8_t triggerChannel = 0;
    uint64_t initialMaskSamples = 0;
    uint64_t maskSamples = 0;
    uint64_t holdoffSamples = 0;
    uint64_t normalTimeoutSamples = 0;
    uint64_t autoTimeoutSamples = 0;

    uint32_t channelEnables = 0;  // bits 19..0 cables, 23..20 derived, 27..24 analog
    std::array<int16_t, 4> derivedLow{};
    std::array<int16_t, 4> derivedHigh{};
    std::array<bool, 4> derivedInvert{};
    uint32_t derivedConfigId = 0;
    std::array<uint32_t, 5> cableConfigIds{};
    std::array<uint8_t, 5> cableInstrumentIds{};
    std::array<bool, 20> cableInvert{};
    // Glitch filter: pulses shorter than this many cable samples are not passed on (0 or 1: all are).
    std::array<uint32_t, 20> cableMinimumPulseSamples{};

    bool AnalogEnabled(int channel) const { return (channelEnables >> (24 + channel)) & 1; }
    bool DerivedEnabled(int channel) const { return (channelEnables >> (20 + channel)) & 1; }
    bool CableEnabled(int port, int channel) const { return (channelEnables >> (4 * port + channel)) & 1; }
    int64_t WaveformLength() const { return endIndex - startIndex; }

    // `registers` holds register 4k at index k, from 0x000 on.
    static EmulatedCaptureSettings FromRegisters(std::span<const uint32_t> registers, bool dataPath);
};

}  // namespace Zelkor
