#pragma once
// The instrument's FPGA as its I2C target (0x55 on bus 1) sees it: a file of 32-bit
// registers at byte addresses 0x000..0x44C (a write is 6 bytes: address high byte first,
// value low byte first; a read writes the 2 address bytes and reads 4), with behaviour:
//
// - 0x000 bitstream version; 0x200 DDR locked and calibrated: only once a valid bitstream is
//   loaded. Before that the FPGA does not acknowledge at all.
// - 0x004 SPI master: a write clocks the word out to the SPI chip whose select pin is driven
//   low on the chip-select expander (ADC pin 0, DAC pin 4, VGA 0..3 pins 9, 11, 15, 13);
//   a read command (bit 23) returns the chip's answer in the low bits, never busy.
// - 0x008/0x00C JESD: a reset word (bits 1..0 = 0b10) locks the link once the ADC's own link
//   is up: synced lanes 0xFF (four channels, 0x008 bit 4) or 0x5A, lock byte 0xFF.
// - 0x0C8/0x0CC the timestamp: ticks of the timestamp clock since the last write of 0x104.
// - 0x0E4/0x0E8 per-channel timestamp offsets; 0x100 SYSMON; 0x06C DDR status.
// - every other register reads back what was written; the capture registers are read by the
//   stream generator (EmulatedCaptureSettings.h).
//
// The ADC (15-bit addresses, 8-bit registers), the four VGAs and the DAC keep what they were
// sent. Not thread-safe: the emulated firmware calls it under its lock.

#include "kez_device/emulated/EmulatedI2cChips.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Zelkor {

struct EmulatedFpgaFaults
{
    bool jesdNeverLocks = false;
    bool ddrNeverReady = false;
    bool adcMisoStuckLow = false;  // every ADC read gives 0 (vendor id 0)
    bool adcNeverLocks = false;
    bool syncErrorWhileStreaming = false;    // 0x00C bit 2 once the data path runs
    bool ddrOverflowWhileStreaming = false;  // 0x06C bit 8 once the data path runs
};

// Which SPI chip a select pattern addresses.
enum class EmulatedSpiChip
{
    None,
    Adc,
    Vga0,
    Vga1,
    Vga2,
    Vga3,
    Dac,
    Several
};

class EmulatedFpga : public EmulatedI2cChip
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint16_t kLastRegister = 0x44C;
    static constexpr uint32_t kVersion = 0x0102;

    EmulatedFpga(EmulatedFpgaFaults faults, double timestampRateHz, std::function<EmulatedSpiChip()> selectedChip,
                 std::function<Clock::time_point()> now = Clock::now);

    bool Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override;

    void SetConfigured(bool configured) { mConfigured = configured; }
    bool Configured() const { return mConfigured; }
    // The data path runs: GPIF enabled (0x020 bit 16) and streaming asked for.
    bool GpifEnabled() const { return (mRegisters[0x020 / 4] >> 16) & 1; }

    uint32_t ReadRegister(uint16_t address);
    void WriteRegister(uint16_t address, uint32_t value);
    // As stored, without side effects.
    uint32_t Register(uint16_t address) const { return mRegisters.at(address / 4); }
    const std::vector<uint32_t>& Registers() const { return mRegisters; }
    uint64_t Timestamp() const;
    Clock::time_point TimestampZero() const { return mTimestampZero; }
    double TimestampRateHz() const { return mTimestampRateHz; }
    // Changes on every write of a capture register, so the generator knows to look again.
    uint64_t CaptureVersion() const { return mCaptureVersion; }
    uint64_t ForcedTriggers() const { return mForcedTriggers; }

    // SPI chips.
    uint8_t AdcRegister(uint16_t address) const { return mAdc.at(address & 0x7FFF); }
    bool AdcLinkUp() const;
    const std::array<std::optional<uint16_t>, 4>& VgaWords() const { return mVga; }
    const std::array<std::optional<uint32_t>, 4>& DacWords() const { return mDac; }
    uint32_t SpiWordsIgnored() const { return mSpiIgnored; }

private:
    void Spi(uint32_t word);
    uint32_t JesdStatus() const;

    const EmulatedFpgaFaults mFaults;
    const double mTimestampRateHz;
    const std::function<EmulatedSpiChip()> mSelectedChip;
    const std::function<Clock::time_point()> mNow;
    bool mConfigured = false;
    std::vector<uint32_t> mRegisters;
    Clock::time_point mTimestampZero;
    uint64_t mCaptureVersion = 0;
    uint64_t mForcedTriggers = 0;
    bool mJesdResetSeen = false;
    uint32_t mSpiReadData = 0;
    std::vector<uint8_t> mAdc;
    bool mAdcCalibrationArmed = false;
    std::array<std::optional<uint16_t>, 4> mVga;
    std::array<std::optional<uint32_t>, 4> mDac;
    uint32_t mSpiIgnored = 0;
};

}  // namespace Zelkor
