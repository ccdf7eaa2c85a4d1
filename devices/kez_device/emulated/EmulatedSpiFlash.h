#pragma once
// The main board's 1 MiB SPI NOR flash, one transaction at a time (bytes clocked out, then
// a number of bytes clocked in), as the firmware's SPI flash request carries it:
//
//   06 write enable; 05 status (bit 0 busy, bit 1 write enabled); 03 addr read;
//   02 addr data page program (within the 256-byte page, wrapping as a NOR flash does);
//   20 addr 4 KiB sector erase; 52 addr 32 KiB block erase; C7 chip erase; 9F JEDEC id.
//
// Programs and erases need the write-enable latch and clear it; programming only clears
// bits. After each of them the status stays busy for a number of polls (page 2, sector 3,
// block 4, chip 8), and commands other than status are ignored meanwhile. Unknown
// commands clock in 0xFF. Not thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Zelkor {

namespace KezFlashLayout {
constexpr uint32_t kSize = 0x100000;
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kAssertLogAddress = 0xFD000;
constexpr uint32_t kAssertRingBytes = 8184;
constexpr uint32_t kMetadataAddress = 0xFF000;
}  // namespace KezFlashLayout

class EmulatedSpiFlash
{
public:
    static constexpr uint8_t kJedecManufacturer = 0x5A;
    static constexpr uint16_t kJedecDevice = 0x4014;

    EmulatedSpiFlash() : mMemory(KezFlashLayout::kSize, 0xFF) {}

    std::vector<uint8_t> Transaction(std::span<const uint8_t> out, uint16_t inLength);

    std::vector<uint8_t>& Memory() { return mMemory; }
    const std::vector<uint8_t>& Memory() const { return mMemory; }
    // Stores bytes as a factory programmer would (no erase needed, no busy time).
    void Preload(uint32_t address, std::span<const uint8_t> bytes);
    uint32_t Programs() const { return mPrograms; }
    uint32_t Erases() const { return mErases; }

private:
    void Erase(uint32_t address, uint32_t size, uint32_t busyPolls);

    std::vector<uint8_t> mMemory;
    bool mWriteEnabled = false;
    uint32_t mBusyPolls = 0;
    uint32_t mPrograms = 0;
    uint32_t mErases = 0;
};

}  // namespace Zelkor
