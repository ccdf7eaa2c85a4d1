// The analog front end of the two-FPGA models: the ADC chips behind the FPGA's serial bridge,
// bank power around captures, and clock reset with bitslip recovery.
#include "pelto_interface/two_fpga/Pelto2FpgaDevice.h"

#include "pelto_interface/Contract.h"

#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <stdexcept>

namespace Zelkor {

namespace {

constexpr uint32_t kReg55Steps = 64;
constexpr int kAds528xEnableAttempts = 5;
constexpr int kSerdesResetAttempts = 10;

// The codes do not rise with the current, so they are looked up and not computed. The keys are
// matched exactly, which works for double because halves have an exact binary form.
const std::map<double, uint32_t>& Ads528xDriveCodes()
{
    static const std::map<double, uint32_t> codes = {{0.5, 3}, {1.5, 2}, {2.5, 1}, {3.5, 0},
                                                     {4.5, 7}, {5.5, 6}, {6.5, 5}, {7.5, 4}};
    return codes;
}

// The codes follow no order by resistance: 94 ohms is 3 and 125 ohms is 4.
const std::map<int32_t, uint32_t>& Ads528xTerminationCodes()
{
    static const std::map<int32_t, uint32_t> codes = {{0, 0},  {55, 7},  {66, 6},  {80, 5},
                                                      {94, 3}, {125, 4}, {150, 2}, {260, 1}};
    return codes;
}

// Repeats a 4-bit value in the three lowest nibbles: 7 gives 7 + 112 + 1792 = 0x777. A value above
// 15 would carry into the next nibble.
uint16_t Triple(uint32_t v) { return static_cast<uint16_t>(v + 16 * v + 256 * v); }

}  // namespace

// The bridge takes the 16-bit value as two bytes, the low one in 0x04 and the high one in 0x05:
// 0x8040 goes out as 0x40 and 0x80.
void Pelto2FpgaDevice::WriteAdcRegister(uint8_t address, uint16_t value)
{
    mFpgaFeatures->WriteRegisters(
        {{0x03, address}, {0x04, static_cast<uint8_t>(value)}, {0x05, static_cast<uint8_t>(value >> 8)}});
}

// This chip has longer addresses: the low byte goes to 0x03 and the next five bits to 0x16, and
// higher bits are dropped. Data is one byte, so 0x05 is cleared.
void Pelto2FpgaDevice::WriteAd9637Register(uint16_t address, uint16_t data)
{
    PELTO_REQUIRE(data < 256, "invalid ADC data, exceedes 8 bits.");
    mFpgaFeatures->WriteRegisters({{0x03, static_cast<uint8_t>(address)},
                                   {0x16, static_cast<uint8_t>((address >> 8) & 0x1F)},
                                   {0x04, static_cast<uint8_t>(data)},
                                   {0x05, 0}});
}

void Pelto2FpgaDevice::SetTestPattenHmcad1100(Hmcad1100TestPattern pattern)
{
    static constexpr std::pair<uint16_t, uint16_t> kRegisters[] = {{0x00, 0x00}, {0x40, 0x00}, {0x20, 0x00},
                                                                   {0x10, 0x00}, {0x00, 0x01}, {0x00, 0x02}};
    // The unsigned cast turns a negative enum value into a large one, so the single comparison
    // guards both ends of the table.
    const auto index = static_cast<uint32_t>(pattern);
    PELTO_REQUIRE(index < 6, "Invalid adc pattern mode");
    // Both registers are written for each pattern, Off included, so nothing of the previous
    // pattern stays behind.
    WriteAdcRegister(0x25, kRegisters[index].first);
    WriteAdcRegister(0x45, kRegisters[index].second);
}

void Pelto2FpgaDevice::InitHmcad1100(const Hmcad1100Settings& s)
{
    WriteControl(0x80, nullptr);
    SetTestPattenHmcad1100(s.mTestPattern);
    PELTO_REQUIRE(s.mDigitalGain <= 12, "digital gain out of range.");
    const uint32_t g = s.mDigitalGain;
    WriteAdcRegister(0x11, Triple(s.mDrive));
    WriteAdcRegister(0x12, Triple(s.mTermination));
    // The same gain fills all four nibbles: 12 gives 12 + 192 + 3072 + 49152 = 0xCCCC.
    const uint16_t gain = static_cast<uint16_t>(g + 16 * g + 256 * g + 4096 * g);
    WriteAdcRegister(0x2A, gain);
    WriteAdcRegister(0x2B, gain);
    WriteAdcRegister(0x46, static_cast<uint16_t>((s.mReg46Bit2 ? 4 : 0) + (s.mReg46Bit3 ? 8 : 0)));
    WriteAdcRegister(0x50, static_cast<uint16_t>(s.mReg50Value));
    WriteAdcRegister(0x55, NearestReg55Step(s.mReg55Setting));
    WriteAdcRegister(0x56, static_cast<uint16_t>(s.mReg56Value));
}

// Maps steps 0 to 63 onto -10 to 9.6875 in steps of 0.3125; step 32 is 0.
double Pelto2FpgaDevice::Reg55StepValue(uint32_t step) { return step / 64.0 * 20 - 10; }

// Walks up to the first step not below the value and compares it with the one before. For 0.1 that
// is step 33 (0.3125), but step 32 (0) is nearer and wins. Values up to -10 give 0, values above
// 9.6875 give 63, and NaN gives 0 because its comparison is false.
uint16_t Pelto2FpgaDevice::NearestReg55Step(double value)
{
    for (uint32_t k = 0; k < kReg55Steps; ++k)
    {
        const double step = Reg55StepValue(k);
        if (step < value)
            continue;
        if (k == 0)
            return 0;
        // Between steps k - 1 and k: the nearer, the lower on a tie.
        return static_cast<uint16_t>(value - Reg55StepValue(k - 1) <= step - value ? k - 1 : k);
    }
    return kReg55Steps - 1;
}

// Does nothing on a simulated model or a board with another ADC, so callers need not check the
// type first.
void Pelto2FpgaDevice::SetHmcad1100Reg55(double value)
{
    if (mSimulated || mBoardRevision.mAdcType != RevisionAdcType::HMCAD1100)
        return;
    WriteAdcRegister(0x55, NearestReg55Step(value));
}

void Pelto2FpgaDevice::InitAd9637(const Ad9637Settings& s)
{
    // The same reset pair as in ResetAd9637. The settings follow only after the 10 ms wait.
    WriteAd9637Register(0x08, 0x03);
    WriteAd9637Register(0x08, 0x00);
    Wait(std::chrono::milliseconds(10));
    WriteAd9637Register(0x0D, static_cast<uint16_t>(s.mTestPattern));
    // High 3 and low 1 give 0x31. The mask cuts a high part above 15 to its low four bits, which
    // would otherwise fail the 8-bit check in WriteAd9637Register.
    WriteAd9637Register(0x15, static_cast<uint16_t>(((s.mReg15High * 16) & 0xFF) | s.mReg15Low));
    WriteAd9637Register(0x21, 0xC2);
    WriteAd9637Register(0x05, 0x0F);
    WriteAd9637Register(0x04, 0x0F);
    WriteAd9637Register(0x10, 0x00);
    WriteAd9637Register(0x18, 0x04);
}

void Pelto2FpgaDevice::SetAd9637TestPattern(uint8_t pattern) { WriteAd9637Register(0x0D, pattern); }

void Pelto2FpgaDevice::ResetAd9637()
{
    WriteAd9637Register(0x08, 0x03);
    WriteAd9637Register(0x08, 0x00);
}

void Pelto2FpgaDevice::InitAds528x()
{
    WriteAdcRegister(0x00, 0x0001);
    Wait(std::chrono::milliseconds(1));
    WriteAdcRegister(0x0F, 0x0000);
    // Both values must be keys of the tables above. 4.5 mA is code 7, written as 0x777; 125 ohms
    // is code 4, written as 0x4444.
    SetAds528xDrive(4.5, 125);
    WriteAdcRegister(0x2A, 0x1111);
    WriteAdcRegister(0x2B, 0x1111);
    WriteAdcRegister(0x42, 0x8040);
    WriteAdcRegister(0x46, 0x8204);
    Wait(std::chrono::milliseconds(10));
}

void Pelto2FpgaDevice::SetAds528xDrive(double milliamps, int32_t ohms)
{
    const auto& drives = Ads528xDriveCodes();
    const auto& terminations = Ads528xTerminationCodes();
    const auto drive = drives.find(milliamps);
    const auto termination = terminations.find(ohms);
    // Each lookup logs its own options and the exception comes after both, so one call reports
    // both mistakes. Nothing has been written to the chip by then.
    if (drive == drives.end())
    {
        ZLOG_INFO(Loggers::device, "{} mA drive not available. Options:", milliamps);
        for (const auto& [value, code] : drives)
            ZLOG_INFO(Loggers::device, "{} mA", value);
    }
    if (termination == terminations.end())
    {
        ZLOG_INFO(Loggers::device, "{} ohms termination not available. Options:", ohms);
        for (const auto& [value, code] : terminations)
            ZLOG_INFO(Loggers::device, "{} ohms", value);
    }
    if (drive == drives.end() || termination == terminations.end())
        throw std::out_of_range("invalid map<K, T> key");
    WriteAdcRegister(0x11, Triple(drive->second));
    // Bit 14 is set for any termination other than 0 ohms. The codes end at 7, so the repeated
    // nibbles reach at most 0x777 and the sum never touches that bit.
    WriteAdcRegister(0x12, static_cast<uint16_t>((ohms > 0 ? 0x4000 : 0) + Triple(termination->second)));
}

void Pelto2FpgaDevice::SetAds528xEnabled(bool on)
{
    WriteAdcRegister(0x0F, on ? 0x0000 : 0x0100);
    // Powering down needs no lock check; only the way up can throw.
    if (!on)
        return;
    for (int attempt = 0; attempt < kAds528xEnableAttempts; ++attempt)
    {
        Wait(std::chrono::milliseconds(1));
        const FpgaStatus status = ReadFpgaStatus();
        const bool adc1 = status.mBitslip1Error;
        // The second flag counts only on boards that have a second ADC.
        const bool adc2 = HasSecondAdc() && status.mBitslip2Error;
        if (!adc1 && !adc2)
            return;
        ZLOG_WARN(Loggers::device, "bitslip detected after enabling Ads528x. ADC1: {} ADC2: {}. Attempt {} of {}", adc1,
                  adc2, attempt, kAds528xEnableAttempts);
        // The value is not used: the register is read for its effect, before the bitslip flags are
        // looked at again. SetAd9637Enabled and ResetMainDcm do the same.
        mFpgaFeatures->ReadRegister(0x19);
    }
    throw RecoverableException("Ads528x initialization - bitslip would not lock after multiple attempts.");
}

void Pelto2FpgaDevice::SetAd9637Enabled(bool on)
{
    if (mBoardRevision.mAdcType != RevisionAdcType::AD9637)
        AssertionFailed("mBoardRevision.mAdcType == RevisionDetail::AdcType::AD9637", __PRETTY_FUNCTION__, __FILE__,
                        __LINE__, "Unsupported board revision for Ad9637");
    if (on)
    {
        // The chip is set running, reset and given 50 ms before the DCM is reset, and the locks
        // are checked after that. Bitslip is looked at last, in a status read anew after register
        // 0x19.
        WriteAd9637Register(0x08, 0x00);
        Wait(std::chrono::milliseconds(1));
        WriteAd9637Register(0x08, 0x03);
        WriteAd9637Register(0x08, 0x00);
        Wait(std::chrono::milliseconds(50));
        ResetMainDcm();
        FpgaStatus status = ReadFpgaStatus();
        if (!status.mMainDcmLocked)
            throw RecoverableException("Main DCM didn't lock");
        if (!status.mSlowDcmLocked)
            throw RecoverableException("Slow DCM didn't lock");
        mFpgaFeatures->ReadRegister(0x19);
        status = ReadFpgaStatus();
        if (status.mBitslip1Error)
            throw RecoverableException("ADC 1 bitslip detected");
        if (mChannelCount == 16 && status.mBitslip2Error)
            throw RecoverableException("ADC 2 bitslip detected");
        return;
    }
    // On the way down a lock is only logged and never an error. ResetMainDcm can still throw when
    // mHasLatticeFpga is 1.
    WriteAd9637Register(0x08, 0x01);
    ResetMainDcm();
    const FpgaStatus status = ReadFpgaStatus();
    if (status.mMainDcmLocked)
        ZLOG_INFO(Loggers::device, "Main DCM locked after PD");
    if (status.mSlowDcmLocked)
        ZLOG_INFO(Loggers::device, "Slow DCM locked after PD");
}

// Register 0x15 becomes 0 when off, 1 for the first bank alone and 3 with the upper bank, which
// super speed or the option adds. The banks are switched before the ADC in both directions.
void Pelto2FpgaDevice::SetBankPower(bool on, bool upperBankOption)
{
    uint8_t banks = 0;
    if (on)
    {
        banks = 0x01;
        if (GetUsbSpeed() == UsbSpeed::USB_SUPER_SPEED || upperBankOption)
            banks |= 0x02;
    }
    mFpgaFeatures->WriteRegisters({{0x15, banks}});
    switch (mBoardRevision.mAdcType)
    {
    case RevisionAdcType::HMCAD1100: WriteAdcRegister(0x0F, on ? 0x0000 : 0x0100); break;
    case RevisionAdcType::AD9637: SetAd9637Enabled(on); break;
    case RevisionAdcType::ADS528x: SetAds528xEnabled(on); break;
    }
    // The PLL is checked only after power-on, with the ADC already enabled, and only where
    // mHasLatticeFpga is 1.
    if (!on || mBoardRevision.mHasLatticeFpga != 1)
        return;
    const uint8_t status = mFpgaFeatures->ReadRegister(0x40);
    if ((status & 0x80) == 0)
    {
        ZLOG_ERROR(Loggers::device, "bank enabled, PLL IS NOT LOCKED");
        throw RecoverableException("PLL did not lock during enable process");
    }
    ZLOG_INFO(Loggers::device, "bank enabled, PLL is locked.");
}

void Pelto2FpgaDevice::ResetMainDcm()
{
    if (mBoardRevision.mHasLatticeFpga == 0)
    {
        // The resets are released in stages, one bit per write: bit 1, then 2, then 4, then 3.
        for (const uint8_t value : {0x1E, 0x1C, 0x18, 0x08, 0x00})
            WriteControl(value, nullptr);
        return;
    }
    if (mBoardRevision.mHasLatticeFpga != 1)
        return;
    WriteControl(0x04, nullptr);
    Wait(std::chrono::milliseconds(1));
    WriteControl(0x00, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (true)
    {
        Wait(std::chrono::milliseconds(1));
        const uint8_t status = mFpgaFeatures->ReadRegister(0x40);
        // Bits 7 and 5 must both be set, so 0x80 alone keeps waiting. The deadline is tested only
        // after a failed read, so the status is read at least once even if the wait ran long.
        if ((status & 0xA0) == 0xA0)
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            const auto locked = [&](int bit) { return ((status >> bit) & 1) ? "locked" : "NOT locked"; };
            const std::string text = fmt::format(
                "PLL(s) failed to lock after PLL reset! system PLL: {}, PCLK PLL: {}. status register: {:#x}",
                locked(7), locked(5), status);
            ZLOG_ERROR(Loggers::device, "{}", text);
            throw DeviceError(text);
        }
    }
    // Starts only after both PLLs have locked. A round pulses bit 3, reads 0x19 and then takes the
    // bitslip bits from 0x4A; the first round without an error ends the reset, and ten failed
    // rounds end in BitslipError.
    for (int attempt = 0; attempt < kSerdesResetAttempts; ++attempt)
    {
        WriteControl(0x08, nullptr);
        Wait(std::chrono::milliseconds(1));
        WriteControl(0x00, nullptr);
        Wait(std::chrono::milliseconds(1));
        mFpgaFeatures->ReadRegister(0x19);
        Wait(std::chrono::milliseconds(1));
        const uint8_t bitslip = mFpgaFeatures->ReadRegister(0x4A);
        const bool adc0 = (bitslip & 0x02) != 0;
        const bool adc1 = HasSecondAdc() && (bitslip & 0x04) != 0;
        if (!adc0 && !adc1)
        {
            ZLOG_DEBUG(Loggers::device, "Lattice PLL and SERDES reset complete.");
            return;
        }
        ZLOG_WARN(Loggers::device, "bitslip error detected after SERDES reset. attempt {}. ADC0: {}, ADC1: {}", attempt,
                  adc0, adc1);
    }
    throw BitslipError();
}

void Pelto2FpgaDevice::SetAdcTestPattern(bool on)
{
    // Uses the running chip's own register and on value; off writes zeros for all three types.
    switch (mBoardRevision.mAdcType)
    {
    case RevisionAdcType::HMCAD1100:
        SetTestPattenHmcad1100(on ? Hmcad1100TestPattern::Pattern1 : Hmcad1100TestPattern::Off);
        break;
    case RevisionAdcType::AD9637: WriteAd9637Register(0x0D, on ? 0x04 : 0x00); break;
    case RevisionAdcType::ADS528x: WriteAdcRegister(0x25, on ? 0x40 : 0x00); break;
    }
}

}  // namespace Zelkor
