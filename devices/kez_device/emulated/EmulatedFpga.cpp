/*
 * Models the FPGA as a register file with side effects, reached through Transfer, which decodes
 * the I2C bytes and hands them to WriteRegister or ReadRegister. A write may also send a word to
 * an SPI chip, note a JESD reset, restart the timestamp or count a forced trigger. Status
 * registers are computed when read, from that state and the fault switches, so nothing has to
 * refresh them when a condition changes. Locked JESD lanes need both a reset word seen and the ADC
 * link up.
 */
#include "kez_device/emulated/EmulatedFpga.h"

namespace Zelkor {

namespace {

// Addresses whose writes raise mCaptureVersion. A register the stream generator comes to depend on
// has to be in this set, or a change to it goes unnoticed by a reader that watches the version.
bool IsCaptureRegister(uint16_t a)
{
    return a == 0x020 || a == 0x104 || (a >= 0x040 && a <= 0x0A4) || a == 0x0D0 || (a >= 0x120 && a <= 0x1C4) ||
           (a >= 0x210 && a <= EmulatedFpga::kLastRegister);
}

}  // namespace

EmulatedFpga::EmulatedFpga(EmulatedFpgaFaults faults, double timestampRateHz,
                           std::function<EmulatedSpiChip()> selectedChip, std::function<Clock::time_point()> now)
    : mFaults(faults), mTimestampRateHz(timestampRateHz), mSelectedChip(std::move(selectedChip)), mNow(std::move(now)),
      mRegisters(kLastRegister / 4 + 1, 0), mTimestampZero(mNow()), mAdc(0x8000, 0)
{
    mRegisters[0x000 / 4] = kVersion;
    mRegisters[0x0E4 / 4] = 0x00150015;  // 21 samples on every channel
    mRegisters[0x0E8 / 4] = 0x00150015;
    mAdc[0x00C] = 0x51;  // vendor id 0x0451
    mAdc[0x00D] = 0x04;
}

bool EmulatedFpga::Transfer(std::span<const uint8_t> write, std::span<uint8_t> read)
{
    if (!mConfigured)
        return false;
    if (write.size() == 6 && read.empty())
    {
        // The address comes high byte first and the value low byte first: 00 40 01 00 00 00 writes
        // 1 to register 0x040.
        WriteRegister(
            static_cast<uint16_t>((write[0] << 8) | write[1]),
            static_cast<uint32_t>(write[2] | (write[3] << 8) | (write[4] << 16) | (uint32_t{write[5]} << 24)));
        return true;
    }
    if (write.size() == 2 && read.size() == 4)
    {
        const uint32_t v = ReadRegister(static_cast<uint16_t>((write[0] << 8) | write[1]));
        for (int i = 0; i < 4; ++i)
            read[i] = static_cast<uint8_t>(v >> (8 * i));
        return true;
    }
    return false;
}

uint64_t EmulatedFpga::Timestamp() const
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mNow() - mTimestampZero).count();
    // A clock reading before the zero point gives 0 instead of a huge unsigned number. At 156.25
    // MHz, 1000 ns gives 156 ticks, the fraction being cut off.
    return ns <= 0 ? 0 : static_cast<uint64_t>(static_cast<double>(ns) * mTimestampRateHz / 1e9);
}

bool EmulatedFpga::AdcLinkUp() const { return mAdc[0x200] == 0x01 && !mFaults.adcNeverLocks; }

uint32_t EmulatedFpga::JesdStatus() const
{
    if (!mJesdResetSeen || mFaults.jesdNeverLocks || !AdcLinkUp())
        return 0x00000003;  // powered and initialised, no lane locked
    const bool four = (mRegisters[0x008 / 4] >> 4) & 1;
    // Gives 0xFF00FF3B with four channels and 0xFF005A3B otherwise; bit 2 is clear in both, so the
    // sync error below can set it.
    uint32_t status = 0x3B | (uint32_t{four ? 0xFFu : 0x5Au} << 8) | (0xFFu << 24);
    if (mFaults.syncErrorWhileStreaming && GpifEnabled())
        status |= 0x4;
    return status;
}

uint32_t EmulatedFpga::ReadRegister(uint16_t address)
{
    if (address > kLastRegister || address % 4 != 0)
        return 0;
    switch (address)
    {
    case 0x004: return mSpiReadData;  // bit 16 (busy) always clear
    case 0x00C: return JesdStatus();
    case 0x06C: return mFaults.ddrOverflowWhileStreaming && GpifEnabled() ? 0x100 : 0;
    case 0x0C8: return static_cast<uint32_t>(Timestamp());
    case 0x0CC: return static_cast<uint32_t>(Timestamp() >> 32);
    case 0x100: return 0x10000 | 0xA000;  // done, a mid-scale reading
    case 0x200: return mFaults.ddrNeverReady ? 0 : 0x18;
    default: return mRegisters[address / 4];
    }
}

void EmulatedFpga::WriteRegister(uint16_t address, uint32_t value)
{
    if (address > kLastRegister || address % 4 != 0)
        return;
    switch (address)
    {
    case 0x000:
    case 0x00C:
    case 0x0C8:
    case 0x0CC:
    case 0x200: return;  // read-only
    case 0x004:
        mRegisters[address / 4] = value;
        Spi(value);
        return;
    case 0x008:
        // The flag stays set once a reset word has come, so the ADC link may come up before or
        // after it.
        if ((value & 3) == 2)
            mJesdResetSeen = true;
        break;
    case 0x0D4:
        if (value & 1)
            ++mForcedTriggers;
        break;
    case 0x104:
        if (value & 1)
            mTimestampZero = mNow();
        break;
    default: break;
    }
    mRegisters[address / 4] = value;
    // Counts writes, not changes: storing the same value again also raises the version.
    if (IsCaptureRegister(address))
        ++mCaptureVersion;
}

void EmulatedFpga::Spi(uint32_t word)
{
    const bool read = (word >> 23) & 1;
    const bool format1 = (word >> 25) & 1;
    const EmulatedSpiChip chip = mSelectedChip ? mSelectedChip() : EmulatedSpiChip::None;
    mSpiReadData = 0;
    switch (chip)
    {
    case EmulatedSpiChip::Adc:
    {
        // Leaving the switch by break, here and below, counts the word as ignored; accepted words
        // return directly.
        if (format1)
            break;  // the converter only speaks 15-bit addresses with 8-bit data
        const uint16_t address = static_cast<uint16_t>((word >> 8) & 0x7FFF);
        if (read)
        {
            uint8_t v = mAdc[address];
            if (address == 0x208)
                v = AdcLinkUp() ? 0x6D : 0x00;
            if (mFaults.adcMisoStuckLow)
                v = 0;
            mSpiReadData = v;
            return;
        }
        const uint8_t value = static_cast<uint8_t>(word & 0xFF);
        if (address == 0x06C)
        {
            // 0 then 1 starts a foreground calibration, which finishes at once.
            if (value == 0)
                mAdcCalibrationArmed = true;
            else if (value == 1 && mAdcCalibrationArmed)
                mAdc[0x06A] = 0x01;
        }
        // Identity, calibration and link status belong to the converter, so a host write to them
        // is dropped without being counted as ignored.
        if (address != 0x00C && address != 0x00D && address != 0x06A && address != 0x208)
            mAdc[address] = value;
        return;
    }
    case EmulatedSpiChip::Vga0:
    case EmulatedSpiChip::Vga1:
    case EmulatedSpiChip::Vga2:
    case EmulatedSpiChip::Vga3:
        if (!read)
        {
            mVga[static_cast<int>(chip) - static_cast<int>(EmulatedSpiChip::Vga0)] = static_cast<uint16_t>(word);
            return;
        }
        break;
    case EmulatedSpiChip::Dac:
        if (!read)
        {
            // Bits 19..17 pick the channel: 0x040000 addresses channel 2. Channels 4 to 7 fall
            // through to the ignored count.
            const int channel = static_cast<int>((word >> 17) & 7);
            if (channel < 4)
            {
                mDac[channel] = word & 0xFFFFFF;
                return;
            }
        }
        break;
    default: break;
    }
    ++mSpiIgnored;
}

}  // namespace Zelkor
