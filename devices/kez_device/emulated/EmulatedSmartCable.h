#pragma once
// One smart cable on a smart-cable port, as its controller answers USB Power Delivery
// vendor messages: a file of 32-bit registers (14-bit numbers) with
//
//   0x0008 DAC code / front-end bits; 0x0009, 0x000B LED colour;
//   0x2007/0x2008 page erase (count, then first page with a guard in bits 31..16; the
//       count reads 0 when done, the command reads the error code, 0);
//   0x2B04 manufacturing page index; 0x2C01.. I2C tunnel (always done, nothing on the bus);
//   0x2FF1..0x2FF3 flash command words (page, flags, control/status) and the 2 KiB page
//       cache at 0x3000..0x31FF: two words at 0x2FF1 (page, 1) load a page into the cache;
//       three words arm a write, committed when the last cache word arrives with control
//       bit 1 (whole page) or when control is written again with bit 0; control bit 3
//       programs without erasing (bits only clear). Status bit 19: invalid page.
//
// A message of several words addresses consecutive registers, except that 0x2003 never
// moves and numbers past 0x31FF wrap back by 0x200. The manufacturing page holds the
// cable's identity record. Not thread-safe.

#include "kez_device/emulated/EmulatedRecords.h"

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace Zelkor {

struct EmulatedCableOptions
{
    bool plugged = false;
    uint8_t orientation = 1;  // as the firmware reports it: 1 or 2
    uint16_t vendorId = 0x5A4B;
    uint16_t productId = 0x0C10;  // the single-ended digital probe
    uint8_t versionMinor = 6;     // firmware 0.6.0
    EmulatedCableRecord record;
};

class EmulatedSmartCable
{
public:
    static constexpr uint32_t kPageSize = 2048;
    static constexpr uint32_t kPageCount = 1024;
    static constexpr uint32_t kManufacturingPage = 200;

    explicit EmulatedSmartCable(const EmulatedCableOptions& options);

    static uint16_t NextRegister(uint16_t reg);

    void Write(uint16_t reg, std::span<const uint32_t> words);
    std::vector<uint32_t> Read(uint16_t reg, std::size_t count);

    uint32_t Register(uint16_t reg) const;
    const std::vector<uint8_t>& Page(uint32_t page);

private:
    void WriteOne(uint16_t reg, uint32_t value);
    void Commit();

    std::map<uint16_t, uint32_t> mRegisters;
    std::map<uint32_t, std::vector<uint8_t>> mPages;  // written or read pages; others erased
    std::vector<uint8_t> mCache = std::vector<uint8_t>(kPageSize, 0xFF);
    uint32_t mCacheWritten = 0;  // bytes from the start of the cache since the write was armed
    bool mWriteArmed = false;
    uint32_t mControl = 0;
    uint32_t mPageSelect = 0;
};

}  // namespace Zelkor
