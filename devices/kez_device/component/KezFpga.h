#pragma once
// The host-side driver of the instrument's FPGA. Every FPGA function is a 32-bit register at
// a 16-bit byte address (0x000..0x44C, multiples of 4); every register access is one I2C
// transfer to the FPGA's target (0x55 on bus 1), made through the injected transfer
// function: a write sends address high byte, low byte, then the value least significant
// byte first; a read sends the two address bytes and reads four bytes, little-endian.
//
// The driver does no I/O when it is built, takes no lock and is not safe for concurrent
// use: its owner serialises every call (the device's interface lock). Registers 0x040
// (analog control) and 0x1C0 (channel enables) are kept as images, so each enable changes
// only its own bits at the cost of one write; nothing else may write those two registers.
//
// Hardware failures are DeviceErrors (SPI read, SYSMON, JESD reset, DDR time-outs); the
// transfer function's errors pass through unchanged. Violated preconditions (field ranges,
// the capture settings' limits) are assertions: callers prevent them by construction.

#include "kez_device/component/ChipTransport.h"
#include "kez_device/component/KezFpgaTypes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

// One failed attempt of the JESD PHY reset, as its on_failure hears of it: the attempt's
// number (1 for the first, kAttempts for the last) and the JESD status (register 0x00C) last read.
struct JesdResetFailure
{
    static constexpr int kAttempts = 11;
    int attempt = 0;
    uint32_t status = 0;
    // "Failed to reset JESD trasceivers (attempt 3 of 11), JESD status: synced=0, locked=0,
    // error=0": the driver's final error text with the attempt and the status fields it logs.
    std::string Describe() const;
};

class KezFpga
{
public:
    using AnalogChannelConfiguration = KezFpgaTypes::AnalogChannelConfiguration;
    using AnalogTriggerConfiguration = KezFpgaTypes::AnalogTriggerConfiguration;
    using DigitalChannelConfiguration = KezFpgaTypes::DigitalChannelConfiguration;
    using DigitalTestPatternConfiguration = KezFpgaTypes::DigitalTestPatternConfiguration;
    using TestDataConfiguration = KezFpgaTypes::TestDataConfiguration;
    using FpgaJesdStatus = KezFpgaTypes::FpgaJesdStatus;
    using JesdLaneMasks = KezFpgaTypes::JesdLaneMasks;
    using DdrStatus = KezFpgaTypes::DdrStatus;
    using GpifCounters = KezFpgaTypes::GpifCounters;
    using TimestampOffsets = KezFpgaTypes::TimestampOffsets;
    using TriggerMode = KezFpgaTypes::TriggerMode;
    using TriggerType = KezFpgaTypes::TriggerType;
    using Trigger_PulseType = KezFpgaTypes::Trigger_PulseType;
    using SpiClockEdge = KezFpgaTypes::SpiClockEdge;
    using SpiWireConfiguration = KezFpgaTypes::SpiWireConfiguration;
    using SpiAddressDataFormat = KezFpgaTypes::SpiAddressDataFormat;
    using AdcResolution = KezFpgaTypes::AdcResolution;
    using DdrSize = KezFpgaTypes::DdrSize;

    static constexpr uint8_t kI2cAddress = 0x55;
    static constexpr uint8_t kI2cBus = 1;
    static constexpr uint16_t kRegisterCount = 276;  // 0x000..0x44C

    // Keeps the transfer and the clock; clears the caches; touches no hardware.
    explicit KezFpga(I2cTransferFunction transfer, ChipClock clock = {});

    // --- register access -------------------------------------------------------------
    void WriteRegister(uint16_t address, uint32_t value);
    uint32_t ReadRegister(uint16_t address);

    // --- SPI master (ADC, VGAs, DAC) -------------------------------------------------
    // data below 0x1000000 with bit 23 clear; returns once the register is written.
    void WriteSpi(uint32_t data, SpiClockEdge edge, SpiWireConfiguration wire);
    // address bit 15 clear; DeviceError "Timed out while waiting for FPGA SPI read
    // transaction to complete" when busy stays set for more than 100 ms.
    uint8_t ReadSpi_15BitAddress(uint16_t address, SpiClockEdge edge, SpiWireConfiguration wire);
    // address bit 7 clear.
    uint16_t ReadSpi_7BitAddress(uint8_t address, SpiClockEdge edge, SpiWireConfiguration wire);

    // --- core functions ----------------------------------------------------------------
    uint32_t ReadSysmon(uint8_t address);
    // channelCount 2 or 4; at most 11 attempts, onFailure after each failed one (the last
    // included, before the DeviceError "Failed to reset JESD trasceivers").
    void ResetJesdPhyTransceivers(int channelCount, AdcResolution resolution,
                                  const std::function<void(const JesdResetFailure&)>& onFailure);
    void WaitForDdrReady();
    void EnableGpif(int64_t flushTimeoutNs);
    uint64_t GetGpifFlushTimeout();
    GpifCounters GetGpifCounters();
    void Initialize(DdrSize ddrSize, uint8_t analogChannelCount);
    // ((reg & 0xFF) << 8) | ((reg >> 8) & 0xFF) of register 0x000, read once and cached: the
    // two bytes of the hardware revision swapped, so the low byte is the major (register bits
    // 15..8) and the high byte the minor (bits 7..0).
    uint16_t GetFpgaBitstreamVersion();
    uint64_t GetTimestamp();
    void ResetTimestamp();
    TimestampOffsets GetTimestampOffsets();
    DdrStatus GetDdrStatus();
    FpgaJesdStatus GetJesdStatus();
    JesdLaneMasks GetJesdLaneMasks();
    void SetJesdLaneBits();
    void StartJesdBerTest(uint8_t selector);
    void StopJesdBerTest();
    void ForceTrigger();
    void SetSoftwareTrigger(uint64_t timestamp);
    void SetTestDataConfiguration(TestDataConfiguration config);
    TestDataConfiguration GetTestDataConfiguration();
    void PrintAllRegisters();
    std::vector<uint32_t> ReadAllRegisters();

    // --- capture settings ----------------------------------------------------------------
    void SetAnalogChannelConfiguration(const AnalogChannelConfiguration& config, bool allowSampleCountToExceedDdr);
    void SetAnalogChannelEnabled(const std::array<bool, 4>& enabled);
    void DisableAnalogChannels();
    void SetAnalogTriggerConfiguration(const AnalogTriggerConfiguration& config);
    void DisableAnalogTrigger();
    void SetConfigurationIds(uint32_t id0, uint32_t id1, uint32_t id2, uint32_t id3);

    void SetDigitalDerivedConfigurationId(uint32_t id);
    void SetDigitalDerivedConfiguration(uint8_t channel, DigitalChannelConfiguration config);
    // std::out_of_range for a channel of 4 or more.
    void SetDigitalDerivedThresholds(uint8_t channel, int16_t low, int16_t high);
    void SetDigitalDerivedInitialHoldoff(int64_t samples);
    void SetEnabledDigitalDerivedChannels(const std::array<bool, 4>& enabled);

    void SetEnabledSmartCableDigitalChannels(int port, const std::array<bool, 4>& enabled);
    void SetSmartCableDigitalConfiguration(uint8_t port, uint8_t channel, DigitalChannelConfiguration config);
    // std::out_of_range for a port of 5 or more (checked like its siblings).
    void SetSmartCableConfigurationId(uint8_t port, uint32_t id);
    // std::out_of_range for a port of 5 or more.
    void SetSmartCableInstrumentId(uint8_t port, uint8_t id);
    void SetDigitalSmartCableInitialHoldoffSeconds(double seconds);

    void InternalSetDigitalConfiguration(uint16_t address, DigitalChannelConfiguration config);

    // std::out_of_range unless 4 x port + channel is 0..19.
    void SetEnabledPatternGeneratorChannel(int port, int channel, bool enabled);
    void SetEnabledPatternGenerators(const std::array<bool, 20>& smartCable, const std::array<bool, 4>& derived);
    void WritePatternGeneratorEnables();

    // The number of 8-sample ticks, rounded up (a warning when not a multiple of 8).
    static int64_t SamplesToTicks(int64_t samples);

    // Images, for tests and diagnostics.
    uint32_t ChannelEnableImage() const { return mChannelEnableImage; }
    uint32_t AnalogControlImage() const { return mAnalogControlImage; }

private:
    uint32_t ReadSpiTransaction(uint32_t address, SpiAddressDataFormat format, SpiClockEdge edge,
                                SpiWireConfiguration wire);
    void WriteChannelEnableImage();

    I2cTransferFunction mTransfer;
    ChipClock mClock;
    std::optional<uint16_t> mBitstreamVersion;
    uint32_t mChannelEnableImage = 0;
    uint32_t mAnalogControlImage = 0;
    std::array<bool, 20> mSmartCablePatternGeneratorEnables{};
    std::array<bool, 4> mDerivedPatternGeneratorEnables{};
};

namespace FpgaRegisters {
// 0x120 + 16 x port + 4 x channel, asserted below 0x170.
uint16_t CalculateDigitalConfigurationAddress_SmartCable(int port, int channel);
// 0x170 + 4 x channel, asserted below 0x180.
uint16_t CalculateDigitalConfigurationAddress_DigitalDerived(int channel);
}  // namespace FpgaRegisters

// 4 x port + channel; asserts port <= 4 and channel <= 3.
int PatternGenerator_SmartCableOffset(int port, int channel);
// Programs the pattern generator at bank offset `offset` (4 x generator index).
void SetDigitalTestPattern(KezFpga& fpga, uint32_t offset, const KezFpga::DigitalTestPatternConfiguration& config);
void SetSmartCableDigitalTestPattern(KezFpga& fpga, int port, int channel,
                                     const KezFpga::DigitalTestPatternConfiguration& config);
void SetDigitalDerivedTestPattern(KezFpga& fpga, uint32_t channel,
                                  const KezFpga::DigitalTestPatternConfiguration& config);

}  // namespace Zelkor
