/*
 * Gives the I2C chips their register behaviour. The register chips share one Transfer, which moves
 * a pointer through the bytes and calls OnWrite, OnRead and Advance, so a chip overrides just the
 * step in which it differs. The pointer outlasts the transaction, which lets a write of one byte
 * choose where a later read begins. The EEPROM has its own Transfer because its addresses take two
 * bytes.
 */
#include "kez_device/emulated/EmulatedI2cChips.h"

namespace Zelkor {

bool EmulatedRegisterChip::Transfer(std::span<const uint8_t> write, std::span<uint8_t> read)
{
    if (!write.empty())
    {
        mPointer = write[0];
        for (std::size_t i = 1; i < write.size(); ++i)
        {
            OnWrite(mPointer, write[i]);
            mPointer = Advance(mPointer);
        }
    }
    for (uint8_t& b : read)
    {
        b = OnRead(mPointer);
        mPointer = Advance(mPointer);
    }
    return true;
}

EmulatedPmic::EmulatedPmic()
{
    mRegisters[0x00] = 0x86;  // device id
    mRegisters[0x01] = 0x4A;
    mRegisters[0x04] = 0x00;  // status: no fault
    mRegisters[0xB4] = 0x7D;
    mRegisters[0xB5] = 0x69;
}

void EmulatedPmic::OnWrite(uint8_t address, uint8_t value)
{
    // Writing 0x01 over flags 0x03 leaves 0x02, so a host can acknowledge one flag without losing
    // another.
    if (address == 0xB6)  // write-one-to-clear
        mRegisters[address] = static_cast<uint8_t>(mRegisters[address] & ~value);
    else
        mRegisters[address] = value;
}

EmulatedFanController::EmulatedFanController(uint16_t tachCount)
{
    mRegisters[0x00] = 45;  // local temperature
    mRegisters[0x01] = 50;  // remote temperature
    // The count is split low byte first: 1800 is 0x0708, stored as 0x08 and 0x07.
    mRegisters[0x46] = static_cast<uint8_t>(tachCount & 0xFF);
    mRegisters[0x47] = static_cast<uint8_t>(tachCount >> 8);
    mRegisters[0x19] = 85;
    mRegisters[0x21] = 10;
}

EmulatedClockGenerator::EmulatedClockGenerator() { mRegisters[0x00] = 0x80; }

void EmulatedClockGenerator::OnWrite(uint8_t address, uint8_t value)
{
    mRegisters[address] = value;
    // Another value written to 0x1C drops the lock again; writes elsewhere leave it alone.
    if (address == 0x1C && value == 0x9F)
        mLocked = true;
    else if (address == 0x1C)
        mLocked = false;
}

uint8_t EmulatedClockGenerator::OnRead(uint8_t address)
{
    if (address == 0x99)
        return mLocked ? 0x04 : 0x00;
    return mRegisters[address];
}

EmulatedIoExpander::EmulatedIoExpander()
{
    mRegisters[2] = mRegisters[3] = 0xFF;
    mRegisters[6] = mRegisters[7] = 0xFF;
}

bool EmulatedIoExpander::IsOutput(int pin) const { return ((mRegisters[6 + pin / 8] >> (pin % 8)) & 1) == 0; }

bool EmulatedIoExpander::OutputLatch(int pin) const { return ((mRegisters[2 + pin / 8] >> (pin % 8)) & 1) != 0; }

uint8_t EmulatedIoExpander::OnRead(uint8_t address)
{
    // Input ports are worked out from the pins at each read, so bytes stored at registers 0 and 1
    // do not show.
    if (address <= 1)
    {
        uint8_t levels = 0;
        for (int b = 0; b < 8; ++b)
            levels = static_cast<uint8_t>(levels | (Level(address * 8 + b) ? 1 << b : 0));
        return levels;
    }
    return address < 8 ? mRegisters[address] : 0;
}

bool EmulatedEeprom::Transfer(std::span<const uint8_t> write, std::span<uint8_t> read)
{
    if (write.size() == 1)
        return false;  // a lone address byte is not a transaction this chip takes
    if (write.size() >= 2)
    {
        mAddress = static_cast<uint16_t>(((write[0] & 0x1F) << 8) | write[1]);
        const std::size_t pageStart = mAddress & ~(kPage - 1);
        std::size_t offset = mAddress - pageStart;
        for (std::size_t i = 2; i < write.size(); ++i)
        {
            mMemory[pageStart + offset] = write[i];
            // Wraps inside the page: two bytes written at 0x001F land at 0x001F and 0x0000.
            // mAddress stays at the start, so a read in the same transaction begins there.
            offset = (offset + 1) % kPage;
        }
    }
    for (uint8_t& b : read)
    {
        b = mMemory[mAddress];
        mAddress = static_cast<uint16_t>((mAddress + 1) % kSize);
    }
    return true;
}

}  // namespace Zelkor
