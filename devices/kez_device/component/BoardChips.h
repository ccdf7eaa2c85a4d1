#pragma once
// Drivers of the board's power, thermal and clock chips, each over its I2C transfer:
//  - Pmic_Tps650864: power-management IC; start-up writes, rail enables (cached), status log,
//    over-current flags. ToPmicShutdownSource decodes the shutdown cause the firmware reports.
//  - FanController_LM96063: fan controller and remote temperature sensor.
//  - Eeprom_AT24C64D: the 8 KiB EEPROM of the analog front-end board (its metadata record).
//  - ClockGen_5P49V6975: the clock generator's start-up tables with read-back verification.
// A register read is one transfer {write [register], read 1}; a write {write [register,
// value]}. Waits use the injected clock. Transport errors pass through (except in LogStatus).

#include "kez_device/component/ChipTransport.h"

#include "zelkor_base/Enum.h"

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace Zelkor {

ZELKOR_ENUM_TYPED(PmicBuck, uint8_t, BUCK1 = 1 << 0, BUCK2 = 1 << 1, BUCK3 = 1 << 2, BUCK4 = 1 << 3, BUCK5 = 1 << 4,
                  BUCK6 = 1 << 5, VTT = 1 << 6, ALL = 0xFF)
constexpr PmicBuck operator|(PmicBuck a, PmicBuck b)
{
    return static_cast<PmicBuck>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

ZELKOR_ENUM_TYPED(PmicShutdownReason, int32_t, ColdOff = 0, UnderVoltage = 1, PowerFault = 2, CriticalTemp = 3,
                  Unknown = 4)
// 0x08 ColdOff, 0x04 UnderVoltage, 0x02 PowerFault, 0x01 CriticalTemp, anything else Unknown.
PmicShutdownReason ToPmicShutdownSource(uint8_t source);

class Pmic_Tps650864
{
public:
    static constexpr uint8_t kRailEnable1 = 0xA0;  // BUCK1..BUCK6 in bits 0..5
    static constexpr uint8_t kRailEnable2 = 0xA1;  // VTT in bit 3
    static constexpr uint8_t kOcStatus = 0xB6;

    explicit Pmic_Tps650864(I2cTransferFunction transfer) : mTransfer(std::move(transfer)) {}

    void WriteRegister(uint8_t reg, uint8_t value);
    uint8_t ReadRegister(uint8_t reg);
    // The 34 start-up writes.
    void Initialize();
    // Reads and logs the named status registers; a DeviceError is logged, not passed on.
    void LogStatus();
    // Writes back the set bits 2..0 of OC_STATUS.
    void ClearOvercurrent();
    // Switches the rails of the mask; writes only a rail register that changed.
    void SetBucksEnabled(PmicBuck mask, bool enable);
    // Writes 0x01 to register 0x91.
    void WriteRegister91();

    // The start-up writes in order (register, value).
    static const std::vector<std::pair<uint8_t, uint8_t>>& StartupWrites();

private:
    struct CacheEntry
    {
        uint8_t value = 0;
        bool loaded = false;
    };
    void LazyLoadRegister(uint8_t reg, CacheEntry& entry);

    I2cTransferFunction mTransfer;
    CacheEntry mRailEnable1;
    CacheEntry mRailEnable2;
};

class FanController_LM96063
{
public:
    struct CriticalSetpoint
    {
        uint8_t setpoint = 0;    // degrees C
        uint8_t hysteresis = 0;  // degrees C
        friend bool operator==(const CriticalSetpoint&, const CriticalSetpoint&) = default;
    };

    explicit FanController_LM96063(I2cTransferFunction transfer) : mTransfer(std::move(transfer)) {}

    // 0x03 = 0x06, 0x21 = hysteresis, 0x19 = setpoint, 0x03 = 0x04.
    void SetRemoteTemperatureCriticalSetpoint(uint8_t setpoint, uint8_t hysteresis);
    CriticalSetpoint GetRemoteTemperatureCriticalSetpoint();
    // 5,400,000 / tachometer count (0x47 x 256 + 0x46); +infinity for a count of 0.
    double GetFanRpm();
    std::array<uint8_t, 2> ReadRegisters0And1();
    void WriteRegister4C(uint8_t value);
    uint8_t ReadRegister(uint8_t reg);
    void WriteRegister(uint8_t reg, uint8_t value);

private:
    I2cTransferFunction mTransfer;
};

class Eeprom_AT24C64D
{
public:
    // The chip's 8 KiB: addresses go out as 13 bits, so ranges are checked against this
    // size (a wider bound would wrap silently at 0x2000).
    static constexpr uint32_t EepromSize = 0x2000;
    static constexpr uint32_t PageSizeBytes = 32;
    static constexpr uint32_t kReadPieceBytes = 16;

    explicit Eeprom_AT24C64D(I2cTransferFunction transfer, ChipClock clock = {})
        : mTransfer(std::move(transfer)), mClock(std::move(clock))
    {
    }

    // Pieces of at most 16 bytes. The range must lie within the chip (assertion).
    void Read(uint32_t address, std::span<uint8_t> bytes);
    // One transfer per piece up to the next 32-byte page boundary, 5 ms after each.
    void Write(uint32_t address, std::span<const uint8_t> bytes);

private:
    I2cTransferFunction mTransfer;
    ChipClock mClock;
};

class ClockGen_5P49V6975
{
public:
    using RegisterTable = std::vector<std::pair<uint8_t, uint8_t>>;
    struct ClockGenStartupRegisters
    {
        static const RegisterTable& A();
        static const RegisterTable& B();
        static const RegisterTable& C();
        static const RegisterTable& D();
    };

    explicit ClockGen_5P49V6975(I2cTransferFunction transfer, ChipClock clock = {})
        : mTransfer(std::move(transfer)), mClock(std::move(clock))
    {
    }

    // Tables A (mask from register 0x00 bit 7), B (plain), C, the calibration wait, D.
    void Initialize();
    // Writes value & mask; with verify, reads back and raises DeviceError "Versaclock
    // WriteRegister verification failed: ..." on a difference under the mask.
    void WriteRegisters(const RegisterTable& table, bool verify, uint8_t mask);
    void WriteRegister(uint8_t reg, uint8_t value, bool verify, uint8_t mask);
    uint8_t ReadRegister(uint8_t reg);
    // Register 0x99 bit 2, every 5 ms; DeviceError "Versaclock failed to finish
    // calibration" after more than 300 ms.
    void WaitForCalibration();

private:
    I2cTransferFunction mTransfer;
    ChipClock mClock;
};

}  // namespace Zelkor
