/*
 * Register-level drivers for a power-management chip, a fan controller, an EEPROM and a clock
 * generator, all working through an I2C transfer function. Single registers are accessed with
 * ReadByte and WriteByte, while the EEPROM builds its own two-byte addresses. The PMIC driver
 * caches two rail-enable registers so that it can change single bits without rereading them. The
 * clock generator is brought up from four tables written in a fixed order, with a wait for
 * calibration before the last one.
 */
#include "kez_device/component/BoardChips.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor {

using namespace std::chrono_literals;

namespace {

// The register number is written and the value read within one transfer call.
uint8_t ReadByte(const I2cTransferFunction& transfer, uint8_t reg)
{
    uint8_t value = 0;
    transfer(std::span<const uint8_t>(&reg, 1), std::span<uint8_t>(&value, 1));
    return value;
}

// Register number and value travel in the same write; the empty second span asks for no bytes
// back.
void WriteByte(const I2cTransferFunction& transfer, uint8_t reg, uint8_t value)
{
    const uint8_t bytes[2] = {reg, value};
    transfer(bytes, {});
}

}  // namespace

// Compares whole values, not single bits: 0x04 is UnderVoltage, but 0x00 or a combination such as
// 0x0C gives Unknown.
PmicShutdownReason ToPmicShutdownSource(uint8_t source)
{
    switch (source)
    {
    case 0x08: return PmicShutdownReason::ColdOff;
    case 0x04: return PmicShutdownReason::UnderVoltage;
    case 0x02: return PmicShutdownReason::PowerFault;
    case 0x01: return PmicShutdownReason::CriticalTemp;
    default: return PmicShutdownReason::Unknown;
    }
}

// --- PMIC --------------------------------------------------------------------------------

const std::vector<std::pair<uint8_t, uint8_t>>& Pmic_Tps650864::StartupWrites()
{
    // Initialize writes these from first to last, beginning with 0 to 0xA0 and 0xA1, the registers
    // LogStatus names as rail enables. The pairs are not sorted by address, so keep their order
    // when editing.
    static const std::vector<std::pair<uint8_t, uint8_t>> writes = {
        {0xA0, 0x00}, {0xA1, 0x00}, {0x20, 0xE8}, {0x21, 0x5A}, {0x23, 0x40}, {0x94, 0x28}, {0x96, 0x70},
        {0x98, 0xA0}, {0x92, 0xE8}, {0x93, 0x5A}, {0x24, 0x40}, {0x95, 0x28}, {0x97, 0x70}, {0x99, 0xA0},
        {0x9A, 0xAA}, {0x9B, 0xAA}, {0xAE, 0x50}, {0x40, 0x55}, {0x41, 0x55}, {0x42, 0x15}, {0x22, 0x00},
        {0xA2, 0xFF}, {0xA3, 0x1F}, {0xA4, 0xFF}, {0xA5, 0xFF}, {0xA8, 0xFF}, {0xA9, 0xFF}, {0xAA, 0xFF},
        {0xAB, 0xFF}, {0xA6, 0xFF}, {0xA7, 0xFF}, {0xAC, 0xFF}, {0x28, 0x0C}, {0x29, 0x0C},
    };
    return writes;
}

void Pmic_Tps650864::WriteRegister(uint8_t reg, uint8_t value)
{
    ZLOG_DEBUG(Loggers::device, "PMIC Setting register address={:#x} to value={:#x}", reg, value);
    WriteByte(mTransfer, reg, value);
}

uint8_t Pmic_Tps650864::ReadRegister(uint8_t reg) { return ReadByte(mTransfer, reg); }

// Reads the chip once and serves the cached value afterwards, so later changes made to the
// register by other means are not picked up. `loaded` is set after the read; if the read throws,
// the next call tries again.
void Pmic_Tps650864::LazyLoadRegister(uint8_t reg, CacheEntry& entry)
{
    if (entry.loaded)
        return;
    entry.value = ReadRegister(reg);
    entry.loaded = true;
    ZLOG_INFO(Loggers::device, "PMIC Lazy load register address={:#x} value={:#x}", reg, entry.value);
}

void Pmic_Tps650864::Initialize()
{
    ZLOG_DEBUG(Loggers::device, "Initializing PMIC");
    for (const auto& [reg, value] : StartupWrites())
        WriteRegister(reg, value);
}

void Pmic_Tps650864::LogStatus()
{
    static const std::pair<const char*, uint8_t> kNamed[] = {
        {"DEVICEID1", 0x00},         {"DEVICEID2", 0x01},         {"I2C_RAIL_EN1", 0xA0}, {"I2C_RAIL_EN2", 0xA1},
        {"PMIC_STAT", 0x04},         {"TEMPHOT", 0xB5},           {"TEMPCRIT", 0xB4},     {"OC_STATUS", 0xB6},
        {"PWR_FAULT_STATUS1", 0xB2}, {"PWR_FAULT_STATUS2", 0xB3}, {"BUCK1CTRL", 0x20},    {"BUCK2CTRL", 0x21},
        {"BUCK3VID", 0x23},          {"BUCK4VID", 0x94},          {"BUCK5VID", 0x96},     {"BUCK6VID", 0x98},
    };
    ZLOG_DEBUG(Loggers::device, "PMIC Status:");
    // The dump is for diagnosis, so a DeviceError is logged and not passed on. The first failing
    // read ends the dump.
    try
    {
        for (const auto& [name, reg] : kNamed)
        {
            const uint8_t value = ReadRegister(reg);
            ZLOG_DEBUG(Loggers::device, "  PMIC Register {} (0x{:x}) = 0x{:x}", name, reg, value);
        }
    }
    catch (const DeviceError& e)
    {
        ZLOG_WARN(Loggers::device, "Failed to retrieve PMIC status: {}", e.message());
    }
}

void Pmic_Tps650864::ClearOvercurrent()
{
    // Writes back just those of the low three bits that were set: a reading of 0x0D gives 0x05,
    // and 0x05 is written.
    const uint8_t bits = ReadRegister(kOcStatus) & 0x07;
    if (bits != 0)
    {
        ZLOG_INFO(Loggers::device, "PMIC OC bits were asserted ({:#x}). Clearing.", bits);
        WriteRegister(kOcStatus, bits);
    }
    else
    {
        ZLOG_DEBUG(Loggers::device, "Checked PMIC OC bits, none were set");
    }
}

void Pmic_Tps650864::SetBucksEnabled(PmicBuck mask, bool enable)
{
    LazyLoadRegister(kRailEnable1, mRailEnable1);
    LazyLoadRegister(kRailEnable2, mRailEnable2);
    // Remembered so that a register is written only if its value changes. Asking for a state the
    // cache already shows causes no write.
    const uint8_t before1 = mRailEnable1.value;
    const uint8_t before2 = mRailEnable2.value;
    const auto bits = static_cast<uint8_t>(mask);
    for (PmicBuck buck :
         {PmicBuck::BUCK1, PmicBuck::BUCK2, PmicBuck::BUCK3, PmicBuck::BUCK4, PmicBuck::BUCK5, PmicBuck::BUCK6})
    {
        // The enum value of a buck is also its bit in the first rail-enable register. With 0x05
        // cached and a buck bit of 0x02, enabling gives 0x07, while disabling leaves 0x05.
        const auto bit = static_cast<uint8_t>(buck);
        if ((bits & bit) == 0)
            continue;
        ZLOG_DEBUG(Loggers::device, "{} PMIC Buck: {}", enable ? "Enabling" : "Disabling", buck);
        mRailEnable1.value = static_cast<uint8_t>(enable ? (mRailEnable1.value | bit) : (mRailEnable1.value & ~bit));
    }
    // All selected bucks change in this one write, ahead of any change to VTT.
    if (mRailEnable1.value != before1)
        WriteRegister(kRailEnable1, mRailEnable1.value);
    // VTT shares the mask with the bucks, but its enable is bit 3 of the second register, so it is
    // translated here and not in the loop.
    if ((bits & static_cast<uint8_t>(PmicBuck::VTT)) != 0)
    {
        ZLOG_DEBUG(Loggers::device, "{} PMIC Buck: {}", enable ? "Enabling" : "Disabling", PmicBuck::VTT);
        constexpr uint8_t kVttBit = 1 << 3;
        mRailEnable2.value =
            static_cast<uint8_t>(enable ? (mRailEnable2.value | kVttBit) : (mRailEnable2.value & ~kVttBit));
    }
    if (mRailEnable2.value != before2)
        WriteRegister(kRailEnable2, mRailEnable2.value);
}

void Pmic_Tps650864::WriteRegister91() { WriteRegister(0x91, 0x01); }

// --- fan controller ----------------------------------------------------------------------

void FanController_LM96063::SetRemoteTemperatureCriticalSetpoint(uint8_t setpoint, uint8_t hysteresis)
{
    ZLOG_INFO(Loggers::kez, "Setting critical temperature setpoint to {} degrees C, hysteresis={} degrees C", setpoint,
              hysteresis);
    // Register 0x03 gets 0x06 before the two limits and 0x04 after them, so its bit 1 is set while
    // 0x21 and 0x19 are written. Keep both writes around the pair.
    WriteRegister(0x03, 0x06);
    WriteRegister(0x21, hysteresis);
    WriteRegister(0x19, setpoint);
    WriteRegister(0x03, 0x04);
}

FanController_LM96063::CriticalSetpoint FanController_LM96063::GetRemoteTemperatureCriticalSetpoint()
{
    const uint8_t setpoint = ReadRegister(0x19);
    const uint8_t hysteresis = ReadRegister(0x21);
    return {setpoint, hysteresis};
}

double FanController_LM96063::GetFanRpm()
{
    const uint8_t low = ReadRegister(0x46);
    const uint8_t high = ReadRegister(0x47);
    // The two bytes form a 16-bit count that falls as the speed rises: high 0x0A and low 0x8C make
    // 2700, which gives 2000 rpm. The division is in floating point, so a count of 0 gives
    // infinity and does not trap.
    return 5'400'000.0 / (high * 256.0 + low);
}

std::array<uint8_t, 2> FanController_LM96063::ReadRegisters0And1()
{
    const uint8_t first = ReadRegister(0x00);
    const uint8_t second = ReadRegister(0x01);
    return {first, second};
}

void FanController_LM96063::WriteRegister4C(uint8_t value) { WriteRegister(0x4C, value); }
uint8_t FanController_LM96063::ReadRegister(uint8_t reg) { return ReadByte(mTransfer, reg); }
void FanController_LM96063::WriteRegister(uint8_t reg, uint8_t value) { WriteByte(mTransfer, reg, value); }

// --- EEPROM --------------------------------------------------------------------------------

void Eeprom_AT24C64D::Read(uint32_t begin_address, std::span<uint8_t> data)
{
    // The first test protects the subtraction in the second, which would wrap for an address past
    // the end. An empty span passes even at the very end and causes no transfer.
    ZELKOR_ASSERT(begin_address <= EepromSize && data.size() <= EepromSize - begin_address,
                  "EEPROM read beyond the chip");
    for (std::size_t done = 0; done < data.size();)
    {
        const std::size_t count = std::min<std::size_t>(kReadPieceBytes, data.size() - done);
        const uint32_t address = begin_address + static_cast<uint32_t>(done);
        // Each piece carries its own 13-bit address, high byte first: 0x1234 is sent as 0x12,
        // 0x34.
        const uint8_t header[2] = {static_cast<uint8_t>((address >> 8) & 0x1F), static_cast<uint8_t>(address)};
        mTransfer(header, data.subspan(done, count));
        done += count;
    }
}

// The write is not atomic: if a transfer throws, the pieces sent before it stay in the chip.
void Eeprom_AT24C64D::Write(uint32_t begin_address, std::span<const uint8_t> data)
{
    ZELKOR_ASSERT_AS(begin_address <= EepromSize && data.size() <= EepromSize - begin_address,
                     "begin_address + data.size() <= EepromSize");
    std::vector<uint8_t> piece;
    for (std::size_t done = 0; done < data.size();)
    {
        const uint32_t address = begin_address + static_cast<uint32_t>(done);
        // A piece must not cross a page boundary, because such EEPROMs wrap to the start of the
        // page and overwrite bytes there. With 32-byte pages, 40 bytes at address 20 go out as 12
        // bytes at 20 and 28 bytes at 32.
        const std::size_t byte_count =
            std::min<std::size_t>(PageSizeBytes - address % PageSizeBytes, data.size() - done);
        ZELKOR_ASSERT(byte_count <= PageSizeBytes);
        // Address and data have to be in the same transfer, so they are joined in one buffer.
        piece.assign({static_cast<uint8_t>((address >> 8) & 0x1F), static_cast<uint8_t>(address)});
        piece.insert(piece.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                     data.begin() + static_cast<std::ptrdiff_t>(done + byte_count));
        mTransfer(piece, {});
        // The chip is busy storing the page after a write and does not respond meanwhile. Waiting
        // after the last piece as well lets the caller use the chip as soon as Write returns.
        mClock.Sleep(5ms);
        done += byte_count;
    }
}

// --- clock generator ---------------------------------------------------------------------

const ClockGen_5P49V6975::RegisterTable& ClockGen_5P49V6975::ClockGenStartupRegisters::A()
{
    // Initialize masks these values. Table C later writes both registers again with different
    // ones.
    static const RegisterTable table = {{0x12, 0x95}, {0x13, 0x9E}};
    return table;
}

const ClockGen_5P49V6975::RegisterTable& ClockGen_5P49V6975::ClockGenStartupRegisters::B()
{
    // These are registers that table C leaves out; Initialize writes them without reading them
    // back.
    static const RegisterTable table = {{0x06, 0x00}, {0x07, 0x00}, {0x08, 0x00}};
    return table;
}

const ClockGen_5P49V6975::RegisterTable& ClockGen_5P49V6975::ClockGenStartupRegisters::C()
{
    // Covers 0x03 to 0x69 in ascending order without 0x06 to 0x08, and puts 0x1C at both ends
    // instead of in its place: 101 entries in all.
    static const RegisterTable table = [] {
        const std::pair<uint8_t, uint8_t> nonZero[] = {
            {0x09, 0xFF}, {0x0A, 0xFD}, {0x0D, 0xB6}, {0x0E, 0xB4}, {0x0F, 0x92}, {0x10, 0x64}, {0x11, 0x4C},
            {0x12, 0xFD}, {0x13, 0xFE}, {0x15, 0x03}, {0x16, 0x8C}, {0x17, 0x01}, {0x18, 0x90}, {0x1D, 0xFF},
            {0x1E, 0xF0}, {0x1F, 0x80}, {0x21, 0x0C}, {0x2C, 0x01}, {0x31, 0x0C}, {0x40, 0x80}, {0x50, 0x80},
            {0x60, 0x7B}, {0x61, 0x05}, {0x62, 0x7B}, {0x63, 0x05}, {0x64, 0xBB}, {0x65, 0x04}, {0x66, 0xBB},
            {0x67, 0x04}, {0x68, 0xFF}, {0x69, 0x64}};
        RegisterTable t = {{0x1C, 0x1F}};
        for (unsigned reg = 0x03; reg <= 0x69; ++reg)
        {
            if (reg == 0x06 || reg == 0x07 || reg == 0x08 || reg == 0x1C)
                continue;
            // Registers missing from `nonZero` are still written, as 0, so their previous contents
            // do not matter. 0x0B gets 0x00, for example, and 0x0D gets 0xB6.
            uint8_t value = 0;
            for (const auto& [r, v] : nonZero)
                if (r == reg)
                    value = v;
            t.emplace_back(static_cast<uint8_t>(reg), value);
        }
        // 0x1C starts at 0x1F and ends at 0x9F, so its bit 7 rises once the rest of the table is
        // in place. Initialize waits for calibration right after this entry, so it must stay last.
        t.emplace_back(0x1C, 0x9F);
        return t;
    }();
    return table;
}

const ClockGen_5P49V6975::RegisterTable& ClockGen_5P49V6975::ClockGenStartupRegisters::D()
{
    // Takes 0x68 from the 0xFF written by table C to 0x07; 0x69 gets the same 0x64 again.
    static const RegisterTable table = {{0x68, 0x07}, {0x69, 0x64}};
    return table;
}

uint8_t ClockGen_5P49V6975::ReadRegister(uint8_t reg) { return ReadByte(mTransfer, reg); }

// The mask applies to the write and to the check. Bits outside it are written as 0, not preserved,
// and are ignored when read back: 0x95 with mask 0x03 writes 0x01, and a reading of 0x95 passes.
void ClockGen_5P49V6975::WriteRegister(uint8_t reg, uint8_t value, bool verify, uint8_t mask)
{
    const auto expected = static_cast<uint8_t>(value & mask);
    WriteByte(mTransfer, reg, expected);
    if (!verify)
        return;
    const uint8_t actual = ReadRegister(reg);
    if ((actual & mask) != expected)
        throw DeviceError(fmt::format("Versaclock WriteRegister verification failed: reg={:#02x}, expected={:#02x}, "
                                      "actual={:#02x} (unmasked={:#02x})",
                                      reg, expected, static_cast<uint8_t>(actual & mask), actual));
}

void ClockGen_5P49V6975::WriteRegisters(const RegisterTable& table, bool verify, uint8_t mask)
{
    for (const auto& [reg, value] : table)
        WriteRegister(reg, value, verify, mask);
}

void ClockGen_5P49V6975::WaitForCalibration()
{
    const auto start = mClock.Now();
    // Bit 2 of 0x99 signals completion. It is read before the time is checked, so the chip is
    // asked at least once.
    while ((ReadRegister(0x99) & 0x04) == 0)
    {
        if (mClock.Now() - start > 300ms)
            throw DeviceError("Versaclock failed to finish calibration");
        mClock.Sleep(5ms);
    }
}

void ClockGen_5P49V6975::Initialize()
{
    ZLOG_DEBUG(Loggers::device, "Initializing Versaclock ClockGen");
    const uint8_t id = ReadRegister(0x00);
    // Bit 7 of register 0x00 picks the mask. When it is clear, only the low two bits of table A
    // are kept, so 0x95 becomes 0x01 and 0x9E becomes 0x02.
    WriteRegisters(ClockGenStartupRegisters::A(), true, (id & 0x80) != 0 ? 0xFF : 0x03);
    WriteRegisters(ClockGenStartupRegisters::B(), false, 0xFF);
    WriteRegisters(ClockGenStartupRegisters::C(), true, 0xFF);
    // Must stay between C and D, since D replaces a value that C set for the calibration period. A
    // timeout or failed check throws, leaving the remaining tables unwritten.
    WaitForCalibration();
    WriteRegisters(ClockGenStartupRegisters::D(), true, 0xFF);
}

}  // namespace Zelkor
