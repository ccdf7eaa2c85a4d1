#pragma once
// The board behind an emulated two-FPGA legacy device (Pelto8, PeltoQor8, PeltoQor16): the
// FPGA's serial bridge to the ADC, whose register file it keeps (a write of FPGA register
// 0x05 sends address 0x03 | 0x16 << 8 and value 0x04 | 0x05 << 8), the status register 0x40
// with its lock bits, the bitslip register 0x4A that clears after a number of detector
// restarts (reads of 0x19), stuck register bits, and the FX3 controller's answers (start and
// stop replies, firmware date, one-byte query) or the FX2's two-byte query.
//
//     auto board = EmulatedTwoFpgaBoard::Attach(*device);   // device from EmulatedLegacyDevice::Plug
//     board->SetBitslip(0, EmulatedTwoFpgaBoard::kNever);  // ADC 1 never finds its word boundary
//     board->AdcWrites();                                  // every ADC register write, in order
//
// Its own mutex is taken inside the device's (see EmulatedLegacyBoard).

#include "pelto_interface/emulated/EmulatedLegacyDevice.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor {

class EmulatedTwoFpgaBoard : public EmulatedLegacyBoard
{
public:
    static constexpr uint32_t kNever = UINT32_MAX;

    explicit EmulatedTwoFpgaBoard(bool fx3) : mFx3(fx3) {}
    static std::shared_ptr<EmulatedTwoFpgaBoard> Attach(EmulatedLegacyDevice& device);

    // The ADC's registers as written through the bridge.
    std::vector<std::pair<uint16_t, uint16_t>> AdcWrites() const;
    std::optional<uint16_t> AdcRegister(uint16_t address) const;
    void ClearAdcWrites();

    // Bits OR-ed into every read of the status register 0x40 (default 0xE0: system PLL,
    // PCLK PLL / main DCM and slow DCM locked).
    void SetStatusLockBits(uint8_t bits);
    // The bitslip flag of ADC `adc` (0 or 1) stays set for this many restarts (kNever: always).
    void SetBitslip(uint32_t adc, uint32_t restarts);
    uint32_t BitslipRestarts() const;
    // Register `reg` keeps bit `bit` at `high` whatever is written.
    void SetStuckBit(uint8_t reg, uint8_t bit, bool high);
    void SetStartReply(uint8_t first, uint8_t second);
    void SetStopReply(uint8_t first, uint8_t second);
    void SetBuildDate(std::string text);
    void SetStatusValue(int8_t value);
    // The next FX2 EEPROM reads of the device id (8 bytes at 8) answer these ids, in order.
    void ScriptDeviceIdReads(std::vector<uint64_t> ids);

    bool OnCommand(std::span<const uint8_t> packet, std::vector<uint8_t>& reply) override;
    void OnRegisterWrite(uint8_t reg, uint8_t value, std::array<uint8_t, 256>& registers) override;
    uint8_t OnRegisterRead(uint8_t reg, std::array<uint8_t, 256>& registers) override;

private:
    const bool mFx3;
    mutable std::mutex mMutex;
    std::vector<std::pair<uint16_t, uint16_t>> mAdcWrites;
    std::map<uint16_t, uint16_t> mAdcRegisters;
    uint8_t mStatusLockBits = 0xE0;
    std::array<uint32_t, 2> mBitslip{};
    uint32_t mRestarts = 0;
    std::map<uint8_t, std::pair<uint8_t, uint8_t>> mStuck;  // register -> (mask, value)
    std::array<uint8_t, 2> mStartReply{0x07, 0x00};
    std::array<uint8_t, 2> mStopReply{0x07, 0x00};
    std::string mBuildDate = "Jan  1 2020 12:00:00";
    int8_t mStatusValue = 37;
    std::vector<uint64_t> mScriptedIds;
};

}  // namespace Zelkor
