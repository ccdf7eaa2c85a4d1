/*
 * Models the flash as a byte array, a write-enable latch and a countdown of busy polls.
 * Transaction takes the first byte as the command and returns exactly inLength bytes, 0xFF
 * wherever the command supplies nothing. A write is a sequence: set the latch, send the program or
 * erase, then read status until the countdown ends, as elapsed time plays no part.
 */
#include "kez_device/emulated/EmulatedSpiFlash.h"

#include <algorithm>

namespace Zelkor {

namespace {
// Bytes 1 to 3 are the address, high byte first: 03 0F D0 00 gives 0xFD000. Short commands yield
// 0, so cases that need an address check the length themselves.
uint32_t Address(std::span<const uint8_t> out)
{
    return out.size() < 4 ? 0 : ((uint32_t{out[1]} << 16) | (uint32_t{out[2]} << 8) | out[3]) % KezFlashLayout::kSize;
}
}  // namespace

void EmulatedSpiFlash::Preload(uint32_t address, std::span<const uint8_t> bytes)
{
    // Overwrites rather than ANDs; the caller must keep address plus length within the array.
    std::copy(bytes.begin(), bytes.end(), mMemory.begin() + address);
}

void EmulatedSpiFlash::Erase(uint32_t address, uint32_t size, uint32_t busyPolls)
{
    // Rounds down to the unit's start: 0x12345 with size 0x1000 erases from 0x12000.
    const uint32_t start = address - address % size;
    std::fill(mMemory.begin() + start, mMemory.begin() + start + size, 0xFF);
    mBusyPolls = busyPolls;
    ++mErases;
}

std::vector<uint8_t> EmulatedSpiFlash::Transaction(std::span<const uint8_t> out, uint16_t inLength)
{
    std::vector<uint8_t> in(inLength, 0xFF);
    if (out.empty())
        return in;
    const uint8_t command = out[0];
    if (command == 0x05)
    {
        const uint8_t status = static_cast<uint8_t>((mBusyPolls > 0 ? 1 : 0) | (mWriteEnabled ? 2 : 0));
        // Counted down after the status is formed, so a count of 2 gives two busy replies.
        if (mBusyPolls > 0)
            --mBusyPolls;
        std::fill(in.begin(), in.end(), status);
        return in;
    }
    if (mBusyPolls > 0)
        return in;  // a busy chip ignores everything but the status read
    const uint32_t address = Address(out);
    switch (command)
    {
    case 0x06: mWriteEnabled = true; break;
    case 0x04: mWriteEnabled = false; break;
    case 0x03:
        if (out.size() >= 4)
            for (uint16_t i = 0; i < inLength; ++i)
                in[i] = mMemory[(address + i) % KezFlashLayout::kSize];
        break;
    case 0x9F:
    {
        const uint8_t id[3] = {kJedecManufacturer, static_cast<uint8_t>(kJedecDevice >> 8),
                               static_cast<uint8_t>(kJedecDevice & 0xFF)};
        for (uint16_t i = 0; i < inLength && i < 3; ++i)
            in[i] = id[i];
        break;
    }
    case 0x02:
        if (mWriteEnabled && out.size() >= 5)
        {
            const uint32_t page = address - address % KezFlashLayout::kPageSize;
            uint32_t offset = address % KezFlashLayout::kPageSize;
            for (std::size_t i = 4; i < out.size(); ++i)
            {
                // 0x3C programmed over 0xF0 leaves 0x30.
                mMemory[page + offset] &= out[i];
                offset = (offset + 1) % KezFlashLayout::kPageSize;
            }
            mWriteEnabled = false;
            mBusyPolls = 2;
            ++mPrograms;
        }
        break;
    case 0x20:
        if (mWriteEnabled && out.size() >= 4)
        {
            Erase(address, 0x1000, 3);
            mWriteEnabled = false;
        }
        break;
    case 0x52:
        if (mWriteEnabled && out.size() >= 4)
        {
            Erase(address, 0x8000, 4);
            mWriteEnabled = false;
        }
        break;
    case 0xC7:
    case 0x60:
        if (mWriteEnabled)
        {
            Erase(0, KezFlashLayout::kSize, 8);
            mWriteEnabled = false;
        }
        break;
    default: break;
    }
    return in;
}

}  // namespace Zelkor
