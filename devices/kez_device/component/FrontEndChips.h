#pragma once
// The small drivers of the analog front end:
//  - Vga_LMH6518: one per analog channel; one 16-bit SPI word per setting (VgaConfig.h).
//  - Dac_8565: the four-channel offset DAC, -2.5 V..+2.5 V, one 24-bit SPI word per channel.
//  - IoExpander_TCA6416A: a 16-pin I2C IO expander (chip selects, relays, cable ports).
// The VGA and DAC are built with the function that sends one word (the device interface
// wraps the FPGA's SPI master and the chip select around it); the expander with its I2C
// transfer. None of them does I/O when built; errors of the transports pass through.

#include "kez_device/component/ChipTransport.h"
#include "kez_device/component/VgaConfig.h"

#include "zelkor_base/Enum.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace Zelkor {

class Vga_LMH6518
{
public:
    using WordFunction = std::function<void(uint16_t word)>;
    explicit Vga_LMH6518(WordFunction send) : mSend(std::move(send)) {}
    // Sends EncodeVgaConfig(config).
    void SetConfig(const VgaConfig& config);

private:
    WordFunction mSend;
};

class Dac_8565
{
public:
    using WordFunction = std::function<void(uint32_t word)>;
    explicit Dac_8565(WordFunction send) : mSend(std::move(send)) {}

    // (volts + 2.5) / 5 x 65535 - 32768, saturated to the code range, truncated toward zero.
    static int16_t VoltageToCode(double volts);
    static double CodeToVoltage(int16_t code);
    // The voltage the DAC really produces for a request.
    static double QuantizeVoltage(double volts);

    // word = (code & 0xFFFF) | (channel | 8) << 17.
    void SetVoltage(uint8_t channel, double volts);
    void SetVoltages(const std::array<double, 4>& volts);

private:
    WordFunction mSend;
};

namespace IoExpander_TCA6416A_Constants {
inline constexpr uint8_t PinCount = 16;
}  // namespace IoExpander_TCA6416A_Constants

// A pin's direction (IoExpander_TCA6416A::Direction).
ZELKOR_ENUM_TYPED(IoExpanderDirection, uint8_t, Input = 0, Output = 1)

// Mirrors the chip's output and configuration registers: it reads them on first use, then
// changes only its copies and always writes both bytes of a pair. A failed read leaves the
// driver unloaded, so the next setter reads again.
class IoExpander_TCA6416A
{
public:
    using Direction = IoExpanderDirection;

    explicit IoExpander_TCA6416A(I2cTransferFunction transfer) : mTransfer(std::move(transfer)) {}

    // Pins below 16 (assertion "Pin out of range").
    void SetDirection(uint8_t pin, const Direction& direction);
    void SetDirections(const std::array<Direction, 16>& directions);
    void SetValue(uint8_t pin, bool value);
    void SetValues(const std::array<bool, 16>& values);

    // One transfer per byte: write the register number, read one byte.
    void ReadRegisters(uint8_t first, std::span<uint8_t> bytes);
    // Registers 0..7, register i in byte i.
    uint64_t ReadAll();

    bool IsLoaded() const { return mLoaded; }

private:
    void LoadIfNeeded();
    void WriteDirections();
    void WriteValues();

    I2cTransferFunction mTransfer;
    bool mLoaded = false;
    std::array<Direction, 16> mDirections{};
    std::array<bool, 16> mValues{};
};

}  // namespace Zelkor
