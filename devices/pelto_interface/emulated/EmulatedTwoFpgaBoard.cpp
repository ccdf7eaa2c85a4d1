/*
 * Plays the FPGA, ADC and command side of an emulated device, so that tests can script its answers
 * and inspect what the host wrote. Test code uses the setters and getters while the device calls
 * the On... hooks, and both sides meet in members guarded by mMutex. A command hook result of
 * false leaves the packet to the shared handling, even when a reply was already filled in. Written
 * registers pass through the stuck bits before they can reach the ADC log, and register reads mix
 * stored values with the scripted state.
 */
#include "pelto_interface/emulated/EmulatedTwoFpgaBoard.h"

#include <algorithm>

namespace Zelkor {

namespace {
// The board's own reading of the register map and the model commands.
constexpr uint8_t kBridgeAddress = 0x03;
constexpr uint8_t kBridgeLow = 0x04;
constexpr uint8_t kBridgeHigh = 0x05;
constexpr uint8_t kBridgeAddressHigh = 0x16;
constexpr uint8_t kRestartBitslip = 0x19;
constexpr uint8_t kStatus = 0x40;
constexpr uint8_t kBitslipStatus = 0x4A;
constexpr uint8_t kCommandEepromRead = 0x07;
constexpr uint8_t kCommandStart = 0x01;
constexpr uint8_t kCommandStop = 0x02;
constexpr uint8_t kCommandQuery = 0x86;
constexpr uint8_t kCommandAssertTest = 0x8A;
constexpr uint8_t kCommandBuildDate = 0x8B;
}  // namespace

std::shared_ptr<EmulatedTwoFpgaBoard> EmulatedTwoFpgaBoard::Attach(EmulatedLegacyDevice& device)
{
    auto board = std::make_shared<EmulatedTwoFpgaBoard>(device.IsFx3());
    device.SetBoard(board);
    return board;
}

std::vector<std::pair<uint16_t, uint16_t>> EmulatedTwoFpgaBoard::AdcWrites() const
{
    std::lock_guard lock(mMutex);
    return mAdcWrites;
}

std::optional<uint16_t> EmulatedTwoFpgaBoard::AdcRegister(uint16_t address) const
{
    std::lock_guard lock(mMutex);
    const auto it = mAdcRegisters.find(address);
    if (it == mAdcRegisters.end())
        return std::nullopt;
    return it->second;
}

// Empties only the log; the register file stays, so AdcRegister still answers for addresses
// written earlier.
void EmulatedTwoFpgaBoard::ClearAdcWrites()
{
    std::lock_guard lock(mMutex);
    mAdcWrites.clear();
}

void EmulatedTwoFpgaBoard::SetStatusLockBits(uint8_t bits)
{
    std::lock_guard lock(mMutex);
    mStatusLockBits = bits;
}

// An `adc` above 1 throws std::out_of_range from at().
void EmulatedTwoFpgaBoard::SetBitslip(uint32_t adc, uint32_t restarts)
{
    std::lock_guard lock(mMutex);
    mBitslip.at(adc) = restarts;
}

uint32_t EmulatedTwoFpgaBoard::BitslipRestarts() const
{
    std::lock_guard lock(mMutex);
    return mRestarts;
}

// Calls for one register add up in its mask and value. Bit 3 stuck high gives mask 0x08 and value
// 0x08, so a written 0x00 is stored as 0x08. The stored register changes only at its next write,
// not here.
void EmulatedTwoFpgaBoard::SetStuckBit(uint8_t reg, uint8_t bit, bool high)
{
    std::lock_guard lock(mMutex);
    auto& [mask, value] = mStuck[reg];
    mask = static_cast<uint8_t>(mask | (1u << bit));
    value = static_cast<uint8_t>(high ? value | (1u << bit) : value & ~(1u << bit));
}

void EmulatedTwoFpgaBoard::SetStartReply(uint8_t first, uint8_t second)
{
    std::lock_guard lock(mMutex);
    mStartReply = {first, second};
}

void EmulatedTwoFpgaBoard::SetStopReply(uint8_t first, uint8_t second)
{
    std::lock_guard lock(mMutex);
    mStopReply = {first, second};
}

void EmulatedTwoFpgaBoard::SetBuildDate(std::string text)
{
    std::lock_guard lock(mMutex);
    mBuildDate = std::move(text);
}

void EmulatedTwoFpgaBoard::SetStatusValue(int8_t value)
{
    std::lock_guard lock(mMutex);
    mStatusValue = value;
}

void EmulatedTwoFpgaBoard::ScriptDeviceIdReads(std::vector<uint64_t> ids)
{
    std::lock_guard lock(mMutex);
    mScriptedIds = std::move(ids);
}

bool EmulatedTwoFpgaBoard::OnCommand(std::span<const uint8_t> packet, std::vector<uint8_t>& reply)
{
    std::lock_guard lock(mMutex);
    switch (packet[0])
    {
    case kCommandEepromRead:
        // FX2 form: command, two guard bytes, address, count.
        if (mFx3 || mScriptedIds.empty() || packet.size() != 5 || packet[3] != 8 || packet[4] != 8)
            return false;
        // Least significant byte first: id 0x2F goes out as 0x2F and seven zero bytes. Each read
        // uses up one id, and once the list is empty the shared handling answers.
        for (int i = 0; i < 8; ++i)
            reply.push_back(static_cast<uint8_t>(mScriptedIds.front() >> (8 * i)));
        mScriptedIds.erase(mScriptedIds.begin());
        return true;
    case kCommandStart:
        if (mFx3)
            reply.assign(mStartReply.begin(), mStartReply.end());
        return false;  // the shared handling starts the stream
    case kCommandStop:
        if (mFx3)
            reply.assign(mStopReply.begin(), mStopReply.end());
        return false;
    case kCommandQuery:
        reply.push_back(static_cast<uint8_t>(mStatusValue));
        if (!mFx3)
            reply.push_back(0);
        return true;
    case kCommandAssertTest: return mFx3;
    case kCommandBuildDate:
        if (!mFx3)
            return false;
        // The reply has a fixed length of 128 bytes, padded with zeros; longer text is cut and
        // then has no terminating zero.
        reply.assign(128, 0);
        std::copy_n(mBuildDate.begin(), std::min<std::size_t>(mBuildDate.size(), 128), reply.begin());
        return true;
    default: return false;
    }
}

void EmulatedTwoFpgaBoard::OnRegisterWrite(uint8_t reg, uint8_t, std::array<uint8_t, 256>& registers)
{
    std::lock_guard lock(mMutex);
    if (const auto it = mStuck.find(reg); it != mStuck.end())
        registers[reg] = static_cast<uint8_t>((registers[reg] & ~it->second.first) | it->second.second);
    // Writing the high value byte triggers the transfer, so the host must write the other three
    // registers first. With 0x03 = 0x21, 0x16 = 0x01, 0x04 = 0x34 and 0x05 = 0x12, the ADC gets
    // value 0x1234 at address 0x0121.
    if (reg == kBridgeHigh)
    {
        const uint16_t address =
            static_cast<uint16_t>(registers[kBridgeAddress] | (registers[kBridgeAddressHigh] & 0x1F) << 8);
        const uint16_t value = static_cast<uint16_t>(registers[kBridgeLow] | registers[kBridgeHigh] << 8);
        mAdcWrites.emplace_back(address, value);
        mAdcRegisters[address] = value;
    }
}

uint8_t EmulatedTwoFpgaBoard::OnRegisterRead(uint8_t reg, std::array<uint8_t, 256>& registers)
{
    std::lock_guard lock(mMutex);
    switch (reg)
    {
    case kStatus: return static_cast<uint8_t>(registers[reg] | mStatusLockBits);
    case kBitslipStatus:
        return static_cast<uint8_t>((registers[reg] & ~0x06) | (mBitslip[0] > 0 ? 0x02 : 0) |
                                    (mBitslip[1] > 0 ? 0x04 : 0));
    // The read itself is the restart and counts for both ADCs. After SetBitslip(0, 2), flag 0x02
    // clears with the second read. Zero is skipped because it would wrap around, and kNever
    // because it must not run down.
    case kRestartBitslip:
        ++mRestarts;
        for (uint32_t& remaining : mBitslip)
            if (remaining > 0 && remaining != kNever)
                --remaining;
        return registers[reg];
    default: return registers[reg];
    }
}

}  // namespace Zelkor
