// The emulated controller program's vendor commands: every command byte, its packet and its
// answer. FX2 controllers take 1-byte addresses and counts and answer writes with nothing;
// FX3 controllers take 2-byte fields and answer writes with a status byte.
#include "pelto_interface/emulated/EmulatedLegacyDevice.h"

#include "pelto_interface/LegacyProtocol.h"

#include <fmt/format.h>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

// The device's own little-endian reader.
uint16_t Le16(std::span<const uint8_t> bytes, std::size_t at)
{
    // The low byte comes first: bytes 0x34, 0x12 give 0x34 | 0x1200 = 0x1234. There is no bounds
    // check here, so callers test the packet length before they read a field.
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

EmulatedLegacyDevice::After EmulatedLegacyDevice::HandleCommandLocked(std::span<const uint8_t> packet)
{
    // The packet is logged before any check, so Commands() also shows empty, malformed and unknown
    // packets. One that fails through CommandWriteFails never gets this far and is not logged.
    mCommands.emplace_back(packet.begin(), packet.end());
    if (packet.empty())
    {
        ViolationLocked("empty command packet");
        return After::Nothing;
    }
    // The board sees the packet first. Its reply bytes are queued even when it returns false, so
    // they come ahead of whatever the shared handler then answers.
    if (mBoard)
    {
        std::vector<uint8_t> reply;
        const bool handled = mBoard->OnCommand(packet, reply);
        ReplyLocked(reply);
        if (handled)
            return After::Nothing;
    }
    switch (packet[0])
    {
    case kPing: return PingLocked(packet);
    case kEepromRead: return EepromReadLocked(packet);
    case kEepromWrite: return EepromWriteLocked(packet);
    case kQuery: ReplyLocked(mQueryByte); return After::Nothing;
    case kResetAndReEnumerate: return ReEnumerateLocked();
    case kI2cWrite: return I2cWriteLocked(packet);
    case kI2cRead: return I2cReadLocked(packet);
    case kWriteRegisters: return WriteRegistersLocked(packet);
    case kReadRegisters: return ReadRegistersLocked(packet);
    case kResetFpga: return ResetFpgaLocked();
    case kConfigurationData: return ConfigurationDataLocked(packet);
    case kStart: return StartLocked();
    case kStop: return StopLocked();
    case kModelQuery: ReplyLocked(1); return After::Nothing;
    case kStartWriting:
    case kValue:
    case kLedColor:
    case kFlag:
    case kLedPattern:
    case kLedSetup: return After::Nothing;  // recorded in the command log
    // Only the log and the violation list show an unknown command. No reply is queued, so a host
    // waiting for one gets a timeout from OnPipe.
    default: ViolationLocked(fmt::format("unknown command {:#04x}", packet[0])); return After::Nothing;
    }
}

bool EmulatedLegacyDevice::ShortPacketLocked(std::span<const uint8_t> packet, std::size_t bytes, const char* what)
{
    if (packet.size() >= bytes)
        return false;
    ViolationLocked(fmt::format("{}: packet of {} bytes", what, packet.size()));
    return true;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::PingLocked(std::span<const uint8_t> packet)
{
    if (ShortPacketLocked(packet, 2, "ping"))
        return After::Nothing;
    // The complement differs from kPingAnswer in every bit, so it can never pass for the right
    // answer. The check byte is compared first, which means a ping with a wrong one does not use
    // up an armed WrongPingAnswer fault.
    ReplyLocked(packet[1] == kPingCheck && !TakeFaultLocked(LegacyFault::WrongPingAnswer)
                    ? kPingAnswer
                    : static_cast<uint8_t>(~kPingAnswer));
    return After::Nothing;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::EepromReadLocked(std::span<const uint8_t> packet)
{
    const bool fx3 = IsFx3();
    // The sizes are the command byte and two guard bytes plus address and count: 3 + 2 + 2 = 7 for
    // FX3, 3 + 1 + 1 = 5 for FX2.
    if (ShortPacketLocked(packet, fx3 ? 7 : 5, "eeprom read"))
        return After::Nothing;
    if (packet[1] != kEepromReadGuard1 || packet[2] != kEepromReadGuard2)
    {
        ViolationLocked("eeprom read: wrong guard bytes");
        return After::Nothing;
    }
    const uint32_t address = fx3 ? Le16(packet, 3) : packet[3];
    const uint32_t count = fx3 ? Le16(packet, 5) : packet[4];
    // EepromAtLocked wraps each address at the chip size, so a count running past the end is
    // valid: on a 256-byte chip, address 254 with count 4 answers bytes 254, 255, 0 and 1.
    for (uint32_t i = 0; i < count; ++i)
        ReplyLocked(EepromAtLocked(address + i));
    return After::Nothing;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::EepromWriteLocked(std::span<const uint8_t> packet)
{
    const bool fx3 = IsFx3();
    const std::size_t header = fx3 ? 7 : 5;
    if (ShortPacketLocked(packet, header, "eeprom write"))
        return After::Nothing;
    if (packet[1] != kEepromWriteGuard1 || packet[2] != kEepromWriteGuard2)
    {
        ViolationLocked("eeprom write: wrong guard bytes");
        return After::Nothing;
    }
    const uint32_t address = fx3 ? Le16(packet, 3) : packet[3];
    const uint32_t count = fx3 ? Le16(packet, 5) : packet[4];
    // The data must match the count exactly; an FX3 write of 4 bytes is 7 + 4 = 11 bytes long. The
    // subtraction in the message cannot go below zero, because the short-packet check has already
    // ensured a full header.
    if (packet.size() != header + count)
    {
        ViolationLocked(fmt::format("eeprom write: {} data bytes announced, {} sent", count, packet.size() - header));
        return After::Nothing;
    }
    // Tested before the copy loop, so a refused write leaves the EEPROM unchanged. Here status 0
    // means refused and 1 means done, the reverse of the register and configuration answers. FX2
    // has no status byte, and the fault stays armed for it.
    if (fx3 && TakeFaultLocked(LegacyFault::EepromWriteRefused))
    {
        ReplyLocked(0);
        return After::Nothing;
    }
    for (uint32_t i = 0; i < count; ++i)
        EepromAtLocked(address + i) = packet[header + i];
    if (fx3)
        ReplyLocked(1);
    return After::Nothing;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::ReEnumerateLocked()
{
    if (!IsFx3())
    {
        ViolationLocked("re-enumeration request to an FX2 controller");
        return After::Nothing;
    }
    ++mReEnumerations;
    // Unread replies are dropped so that the host does not receive them after the device comes
    // back. EEPROM, registers and logs are kept; streaming ends later, when Attach runs for the
    // new device.
    mReplies.clear();
    return After::ReEnumerate;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::I2cWriteLocked(std::span<const uint8_t> packet)
{
    if (ShortPacketLocked(packet, 4, "i2c write"))
        return After::Nothing;
    const bool fx3 = IsFx3();
    const uint8_t address = packet[1];
    const uint32_t length = packet[2];
    if (packet.size() != 4u + length)
    {
        ViolationLocked("i2c write: length does not match the data");
        return After::Nothing;
    }
    // An FX3 packet is a whole transfer. FX2 splits long transfers into chunks, and one without
    // the first-chunk flag extends the last record. If there is no record yet, one is started
    // anyway, so that back() below is valid.
    const bool first = fx3 || (packet[3] & kI2cFirstChunk) != 0;
    if (first || mI2cTransfers.empty())
        mI2cTransfers.push_back({address, false, {}});
    auto& bytes = mI2cTransfers.back().bytes;
    bytes.insert(bytes.end(), packet.begin() + 4, packet.end());
    if (fx3)
        I2cStatusLocked();
    return After::Nothing;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::I2cReadLocked(std::span<const uint8_t> packet)
{
    if (ShortPacketLocked(packet, 4, "i2c read"))
        return After::Nothing;
    const bool fx3 = IsFx3();
    const uint8_t address = packet[1];
    const uint32_t length = packet[2];
    const bool first = fx3 || (packet[3] & kI2cFirstChunk) != 0;
    if (first || mI2cTransfers.empty())
    {
        mI2cTransfers.push_back({address, true, {}});
        mI2cReadPosition = 0;
    }
    // Bytes the device does not have are answered as zeros, and so is an address with no device.
    // The position carries over between chunks: with 6 stored bytes, two chunks of 4 return bytes
    // 0 to 3, then bytes 4 and 5 followed by two zeros.
    const auto it = mI2cDevices.find(address);
    std::vector<uint8_t> chunk(length, 0);
    for (uint32_t i = 0; i < length && it != mI2cDevices.end(); ++i)
        if (mI2cReadPosition + i < it->second.size())
            chunk[i] = it->second[mI2cReadPosition + i];
    mI2cReadPosition += length;
    auto& record = mI2cTransfers.back().bytes;
    record.insert(record.end(), chunk.begin(), chunk.end());
    if (fx3)
        I2cStatusLocked();
    ReplyLocked(chunk);
    return After::Nothing;
}

void EmulatedLegacyDevice::I2cStatusLocked()
{
    // The fault's parameter is the status to send, cut to its low byte. Without an armed fault the
    // answer is kI2cSuccess.
    uint32_t forced = 0;
    ReplyLocked(TakeFaultLocked(LegacyFault::I2cStatus, &forced) ? static_cast<uint8_t>(forced) : kI2cSuccess);
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::WriteRegistersLocked(std::span<const uint8_t> packet)
{
    if (ShortPacketLocked(packet, 2, "register write"))
        return After::Nothing;
    const uint32_t n = packet[1];
    // Each pair takes two bytes after the two-byte header, so 3 pairs need exactly 8 bytes. The
    // whole packet is checked before the first register changes, so a bad one stores nothing.
    if (n == 0 || n > kMaxRegisterWrites || packet.size() != 2 + 2 * n)
    {
        ViolationLocked(fmt::format("register write: {} pairs in {} bytes", n, packet.size()));
        return After::Nothing;
    }
    const bool fx3 = IsFx3();
    // A refused write answers 1 and leaves registers, write log and board untouched.
    if (fx3 && TakeFaultLocked(LegacyFault::RegisterWriteRefused))
    {
        ReplyLocked(1);
        return After::Nothing;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint8_t reg = packet[2 + 2 * i];
        const uint8_t value = packet[3 + 2 * i];
        // The value is stored before the board is called, so the board finds it in the array and
        // may change it or other registers. mRegisterWrites keeps what the host sent.
        mRegisters[reg] = value;
        mRegisterWrites.emplace_back(reg, value);
        if (mBoard)
            mBoard->OnRegisterWrite(reg, value, mRegisters);
    }
    if (fx3)
        ReplyLocked(0);
    return After::Nothing;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::ReadRegistersLocked(std::span<const uint8_t> packet)
{
    if (ShortPacketLocked(packet, 2, "register read"))
        return After::Nothing;
    const uint32_t n = packet[1];
    if (n == 0 || n > kMaxRegisterReads || packet.size() != 2 + n)
    {
        ViolationLocked(fmt::format("register read: {} registers in {} bytes", n, packet.size()));
        return After::Nothing;
    }
    // One byte is answered per requested register, in request order. A board decides the value
    // itself and may also change registers while doing so, which later reads in the same packet
    // will see.
    for (uint32_t i = 0; i < n; ++i)
        ReplyLocked(mBoard ? mBoard->OnRegisterRead(packet[2 + i], mRegisters) : mRegisters[packet[2 + i]]);
    return After::Nothing;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::ResetFpgaLocked()
{
    ++mFpgaResets;
    // Configuration bytes collected so far are discarded, so the next upload starts from empty.
    // The fault changes only the FX3 answer, 1 instead of 0; registers are not touched in either
    // case.
    mConfiguration.clear();
    if (IsFx3())
        ReplyLocked(static_cast<uint8_t>(TakeFaultLocked(LegacyFault::FpgaResetRefused) ? 1 : 0));
    return After::Nothing;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::ConfigurationDataLocked(std::span<const uint8_t> packet)
{
    const bool fx3 = IsFx3();
    const std::size_t header = fx3 ? 3 : 2;
    if (ShortPacketLocked(packet, header, "configuration data"))
        return After::Nothing;
    const uint32_t length = fx3 ? Le16(packet, 1) : packet[1];
    // With the header added, the limits are full packets: 62 + 2 = 64 for FX2, 509 + 3 = 512 and
    // 1021 + 3 = 1024 for FX3.
    const uint32_t limit = fx3 ? (mOptions.superSpeed ? 1021 : 509) : 62;
    if (length > limit || packet.size() != header + length)
    {
        ViolationLocked(fmt::format("configuration data: {} bytes announced in {} bytes", length, packet.size()));
        return After::Nothing;
    }
    if (fx3 && TakeFaultLocked(LegacyFault::ConfigurationRefused))
    {
        ReplyLocked(1);
        return After::Nothing;
    }
    // Packets are appended in order of arrival and form one continuous image until the next FPGA
    // reset. A length of zero is allowed and adds nothing.
    mConfiguration.insert(mConfiguration.end(), packet.begin() + header, packet.end());
    if (fx3)
        ReplyLocked(0);
    return After::Nothing;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::StartLocked()
{
    // KickStream has OnPipe wake the data endpoint, whose reads are parked while mStreaming is
    // false. The stream position is not reset, so a second start continues the byte numbering.
    ++mStarts;
    mStreaming = true;
    return After::KickStream;
}

EmulatedLegacyDevice::After EmulatedLegacyDevice::StopLocked()
{
    ++mStops;
    // No bus action is needed: StreamSource checks this flag under the same mutex and holds the
    // next read.
    mStreaming = false;
    return After::Nothing;
}

}  // namespace Zelkor
