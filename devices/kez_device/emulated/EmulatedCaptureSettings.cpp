/*
 * Turns the raw register file into typed capture settings in one pass: small helpers fetch a
 * register by byte address, join values split over two words and scale tick counts, and the rest
 * is bit-field extraction. The result is a copy, so later register writes do not alter it. The
 * span must reach at least register 0x1C0, which is 113 words.
 */
#include "kez_device/emulated/EmulatedCaptureSettings.h"

namespace Zelkor {

EmulatedCaptureSettings EmulatedCaptureSettings::FromRegisters(std::span<const uint32_t> r, bool dataPath)
{
    auto reg = [&](uint16_t address) { return r[address / 4]; };
    // 48-bit two's complement values from a low word and 16 high bits.
    auto wide = [](uint32_t low, uint32_t high16) {
        const uint64_t v = (uint64_t{high16 & 0xFFFF} << 32) | low;
        // Moves bit 47 up to the sign position, then shifts back arithmetically to copy it down:
        // low 0xFFFFFFFF with high 0xFFFF gives -1.
        return static_cast<int64_t>(v << 16) >> 16;
    };
    // The 44-bit count is in units of eight samples, so a low word of 2 means 16 samples.
    auto ticks44 = [](uint32_t low, uint32_t high12) { return ((uint64_t{high12 & 0xFFF} << 32) | low) * 8; };

    EmulatedCaptureSettings s;
    s.dataPath = dataPath;
    const uint32_t control = reg(0x040);
    s.abortOnOverflow = (control >> 7) & 1;
    s.downsampleMode = static_cast<uint8_t>((control >> 5) & 3);
    s.stats = (control >> 4) & 1;
    for (int c = 0; c < 4; ++c)
        s.scopeConfigIds[c] = reg(static_cast<uint16_t>(0x044 + 4 * c));
    s.ratio = reg(0x054) == 0 ? 1 : reg(0x054);
    s.startIndex = wide(reg(0x058), reg(0x064));
    // Register 0x064 is shared: its low half extends the start index, its high half the end index.
    s.endIndex = wide(reg(0x05C), reg(0x064) >> 16);
    s.samplesPerChunk = reg(0x068);

    const uint32_t trigger = reg(0x070);
    s.threshold = static_cast<int16_t>(trigger >> 16);
    s.triggerEnabled = (trigger >> 8) & 1;
    s.triggerType = static_cast<uint8_t>((trigger >> 4) & 0xF);
    s.pulseCondition = static_cast<uint8_t>((trigger >> 10) & 3);
    s.pulseMinSamples = reg(0x0A0);
    s.pulseMaxSamples = reg(0x0A4);
    s.triggerMode = static_cast<uint8_t>((trigger >> 2) & 3);
    s.triggerChannel = static_cast<uint8_t>(trigger & 3);
    s.hysteresisFalling = static_cast<int16_t>(reg(0x07C) >> 16);
    s.hysteresisRising = static_cast<int16_t>(reg(0x07C) & 0xFFFF);
    s.normalTimeoutSamples = ticks44(reg(0x074), reg(0x088));
    s.autoTimeoutSamples = ticks44(reg(0x084), reg(0x088) >> 16);
    s.maskSamples = ticks44(reg(0x078), reg(0x08C));
    s.initialMaskSamples = ticks44(reg(0x080), reg(0x08C) >> 16);
    s.holdoffSamples = uint64_t{reg(0x090)} * 8;

    s.channelEnables = reg(0x1C0);
    for (int c = 0; c < 4; ++c)
    {
        const uint32_t t = reg(static_cast<uint16_t>(0x1B0 + 4 * c));
        s.derivedLow[c] = static_cast<int16_t>(t & 0xFFFF);
        s.derivedHigh[c] = static_cast<int16_t>(t >> 16);
        s.derivedInvert[c] = (reg(static_cast<uint16_t>(0x170 + 4 * c)) >> 20) & 1;
    }
    s.derivedConfigId = reg(0x194);
    for (int p = 0; p < 5; ++p)
    {
        s.cableConfigIds[p] = reg(static_cast<uint16_t>(0x180 + 4 * p));
        s.cableInstrumentIds[p] = static_cast<uint8_t>(reg(static_cast<uint16_t>(0x198 + 4 * p)));
        for (int c = 0; c < 4; ++c)
        {
            // Ports are 16 bytes apart and channels 4: port 2, channel 3 reads 0x14C and fills
            // entry 11.
            const uint32_t channel = reg(static_cast<uint16_t>(0x120 + 16 * p + 4 * c));
            s.cableInvert[4 * p + c] = (channel >> 20) & 1;
            s.cableMinimumPulseSamples[4 * p + c] = channel & 0xFFFFF;
        }
    }
    return s;
}

}  // namespace Zelkor
