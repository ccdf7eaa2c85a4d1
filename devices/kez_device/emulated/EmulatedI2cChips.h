#pragma once
// The instrument's I2C chips as the firmware's I2C master sees them: each chip answers one
// transaction (bytes written, then bytes read) or refuses it (no acknowledge). They keep
// the state a register-level host can observe; none of them sleeps. Not thread-safe: the
// emulated firmware calls them under its own lock.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace Zelkor {

class EmulatedI2cChip
{
public:
    virtual ~EmulatedI2cChip() = default;
    // False: the chip did not acknowledge (nothing changed).
    virtual bool Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) = 0;
};

// 256 byte registers behind a register pointer: a write sets the pointer from its first byte
// and stores the rest at consecutive registers; a read continues from the pointer.
class EmulatedRegisterChip : public EmulatedI2cChip
{
public:
    bool Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override;
    uint8_t Register(uint8_t address) const { return mRegisters[address]; }
    void SetRegister(uint8_t address, uint8_t value) { mRegisters[address] = value; }

protected:
    virtual void OnWrite(uint8_t address, uint8_t value) { mRegisters[address] = value; }
    virtual uint8_t OnRead(uint8_t address) { return mRegisters[address]; }
    // Where the pointer goes after `address` (wraps within pairs on the IO expander).
    virtual uint8_t Advance(uint8_t address) const { return static_cast<uint8_t>(address + 1); }

    std::array<uint8_t, 256> mRegisters{};
    uint8_t mPointer = 0;
};

// Power-management IC: identity registers, rail enables, over-current flags that clear
// when their bits are written back.
class EmulatedPmic : public EmulatedRegisterChip
{
public:
    EmulatedPmic();
    void RaiseOvercurrent(uint8_t bits) { mRegisters[0xB6] |= bits; }

protected:
    void OnWrite(uint8_t address, uint8_t value) override;
};

// Fan controller and remote temperature sensor: a tachometer count and a temperature.
class EmulatedFanController : public EmulatedRegisterChip
{
public:
    explicit EmulatedFanController(uint16_t tachCount = 1800);  // 3000 rpm
};

// Clock generator: registers read back as written (register 0x00 bit 7 set, so every bit
// reads back); calibration (register 0x99 bit 2) is done once 0x1C is written with 0x9F.
class EmulatedClockGenerator : public EmulatedRegisterChip
{
public:
    EmulatedClockGenerator();
    bool Locked() const { return mLocked; }

protected:
    void OnWrite(uint8_t address, uint8_t value) override;
    uint8_t OnRead(uint8_t address) override;

private:
    bool mLocked = false;
};

// 16-pin IO expander: input ports 0/1 (the pin levels), outputs 2/3, polarity 4/5,
// configuration 6/7 (1 = input); the pointer wraps within each pair. Powers up with every
// pin an input and every output latch high.
class EmulatedIoExpander : public EmulatedRegisterChip
{
public:
    EmulatedIoExpander();
    bool IsOutput(int pin) const;
    bool OutputLatch(int pin) const;
    // The level on the pin: the latch when it drives, else pulled high.
    bool Level(int pin) const { return !IsOutput(pin) || OutputLatch(pin); }
    // Driven low: the chip-select condition.
    bool DrivenLow(int pin) const { return IsOutput(pin) && !OutputLatch(pin); }

protected:
    uint8_t OnRead(uint8_t address) override;
    uint8_t Advance(uint8_t address) const override { return static_cast<uint8_t>(address ^ 1); }
};

// 8 KiB EEPROM with 32-byte pages: two address bytes (13 bits used), writes wrap within
// their page, reads run on and wrap at the end of the memory.
class EmulatedEeprom : public EmulatedI2cChip
{
public:
    static constexpr std::size_t kSize = 8192;
    static constexpr std::size_t kPage = 32;

    EmulatedEeprom() : mMemory(kSize, 0xFF) {}
    bool Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override;
    std::vector<uint8_t>& Memory() { return mMemory; }
    const std::vector<uint8_t>& Memory() const { return mMemory; }

private:
    std::vector<uint8_t> mMemory;
    uint16_t mAddress = 0;
};

}  // namespace Zelkor
