/*
 * Turns front-end settings into the words and bytes the chips take and hands them to the injected
 * send or transfer function. The DAC path is a pure conversion followed by one word per channel.
 * The expander setters share one path: load the copies once, change one, then write both bytes of
 * that register pair.
 */
#include "kez_device/component/FrontEndChips.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

namespace Zelkor {

void Vga_LMH6518::SetConfig(const VgaConfig& config) { mSend(EncodeVgaConfig(config)); }

int16_t Dac_8565::VoltageToCode(double volts)
{
    // Traced for 1 V: 3.5 / 5 x 65535 - 32768 = 13106.5, cut to 13106, which CodeToVoltage turns
    // back into about 0.99991 V.
    double x = (volts + 2.5) / 5.0 * 65535.0 - 32768.0;
    if (!(x >= -32768.0))  // also a NaN request: the lowest code
        x = -32768.0;
    if (x > 32767.0)
        x = 32767.0;
    return static_cast<int16_t>(x);
}

double Dac_8565::CodeToVoltage(int16_t code) { return code * 2.5 / 32768; }

double Dac_8565::QuantizeVoltage(double volts) { return CodeToVoltage(VoltageToCode(volts)); }

void Dac_8565::SetVoltage(uint8_t channel, double volts)
{
    const auto code = static_cast<uint16_t>(VoltageToCode(volts));
    // The cast to 16 bits keeps a negative code from spreading its sign into the channel bits:
    // channel 2 with code -1 gives 0x14FFFF.
    mSend(static_cast<uint32_t>(code) | (static_cast<uint32_t>(channel | 8) << 17));
}

void Dac_8565::SetVoltages(const std::array<double, 4>& volts)
{
    for (uint8_t channel = 0; channel < 4; ++channel)
        SetVoltage(channel, volts[channel]);
}

void IoExpander_TCA6416A::LoadIfNeeded()
{
    if (mLoaded)
        return;
    uint8_t configuration[2] = {};
    uint8_t output[2] = {};
    ReadRegisters(6, configuration);
    ReadRegisters(2, output);
    for (uint8_t pin = 0; pin < IoExpander_TCA6416A_Constants::PinCount; ++pin)
    {
        // Pin 10, for example, is bit 2 of the second byte; a set configuration bit means input.
        const bool input = (configuration[pin / 8] >> (pin % 8)) & 1;
        mDirections[pin] = input ? Direction::Input : Direction::Output;
        mValues[pin] = (output[pin / 8] >> (pin % 8)) & 1;
    }
    mLoaded = true;
}

void IoExpander_TCA6416A::WriteDirections()
{
    uint8_t bytes[3] = {0x06, 0, 0};
    for (uint8_t pin = 0; pin < 16; ++pin)
        if (mDirections[pin] == Direction::Input)
            bytes[1 + pin / 8] = static_cast<uint8_t>(bytes[1 + pin / 8] | (1 << (pin % 8)));
    mTransfer(bytes, {});
}

void IoExpander_TCA6416A::WriteValues()
{
    uint8_t bytes[3] = {0x02, 0, 0};
    for (uint8_t pin = 0; pin < 16; ++pin)
        if (mValues[pin])
            bytes[1 + pin / 8] = static_cast<uint8_t>(bytes[1 + pin / 8] | (1 << (pin % 8)));
    mTransfer(bytes, {});
}

void IoExpander_TCA6416A::SetDirection(uint8_t pin, const Direction& direction)
{
    ZELKOR_ASSERT(pin < IoExpander_TCA6416A_Constants::PinCount, "Pin out of range");
    LoadIfNeeded();
    mDirections[pin] = direction;
    WriteDirections();
}

void IoExpander_TCA6416A::SetDirections(const std::array<Direction, 16>& directions)
{
    LoadIfNeeded();
    mDirections = directions;
    WriteDirections();
}

void IoExpander_TCA6416A::SetValue(uint8_t pin, bool value)
{
    ZELKOR_ASSERT(pin < IoExpander_TCA6416A_Constants::PinCount, "Pin out of range");
    LoadIfNeeded();
    // The copy changes before the write, so after a failed transfer it still holds the requested
    // value and the next write of the pair sends it.
    mValues[pin] = value;
    WriteValues();
}

void IoExpander_TCA6416A::SetValues(const std::array<bool, 16>& values)
{
    LoadIfNeeded();
    mValues = values;
    WriteValues();
}

void IoExpander_TCA6416A::ReadRegisters(uint8_t first, std::span<uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const uint8_t reg = static_cast<uint8_t>(first + i);
        mTransfer(std::span<const uint8_t>(&reg, 1), bytes.subspan(i, 1));
    }
    ZLOG_DEBUG(Loggers::device, "IoExpander ReadRegisters 0x{:04X}, count {}", first, bytes.size());
}

uint64_t IoExpander_TCA6416A::ReadAll()
{
    uint8_t bytes[8] = {};
    ReadRegisters(0, bytes);
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

}  // namespace Zelkor
