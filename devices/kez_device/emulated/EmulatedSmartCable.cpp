/*
 * Emulates the cable controller's register file, its page cache and the flash pages behind it.
 * Write first picks out the two- and three-word commands at the page select register, then sends
 * any other words one by one to WriteOne, which acts on cache, control and erase registers and
 * stores the rest as plain values. Flash changes only through an erase command or through Commit,
 * which needs a write armed beforehand by the three-word command. Reads return the register or
 * cache contents and have no side effects.
 */
#include "kez_device/emulated/EmulatedSmartCable.h"

#include <algorithm>

namespace Zelkor {

namespace {
constexpr uint16_t kCache = 0x3000;
constexpr uint16_t kCacheEnd = 0x31FF;
constexpr uint16_t kPageSelect = 0x2FF1;
constexpr uint16_t kPageFlags = 0x2FF2;
constexpr uint16_t kControl = 0x2FF3;
constexpr uint16_t kEraseCount = 0x2007;
constexpr uint16_t kEraseCommand = 0x2008;
}  // namespace

EmulatedSmartCable::EmulatedSmartCable(const EmulatedCableOptions& options)
{
    mRegisters[0x2B04] = kManufacturingPage;
    mRegisters[0x2C83] = 0;  // tunnel error code
    mRegisters[0x2C84] = 1;  // tunnel status: done
    std::vector<uint8_t> page(kPageSize, 0xFF);
    // The record fills the start of the page and the rest stays erased. It must not exceed the
    // page size, since the copy does not check.
    const std::vector<uint8_t> record = WriteCableRecord(options.record);
    std::copy(record.begin(), record.end(), page.begin());
    mPages[kManufacturingPage] = std::move(page);
}

uint16_t EmulatedSmartCable::NextRegister(uint16_t reg)
{
    if (reg == 0x2003)
        return reg;
    uint16_t next = static_cast<uint16_t>(reg + 1);
    // The register after 0x31FF would be 0x3200, which wraps to 0x3000, so a long transfer stays
    // inside the cache.
    while (next > kCacheEnd)
        next = static_cast<uint16_t>(next - 0x200);
    return next;
}

// A page not yet in the map is added as all 0xFF, which is why this is not const. The reference
// stays valid until the page is erased.
const std::vector<uint8_t>& EmulatedSmartCable::Page(uint32_t page)
{
    auto it = mPages.find(page);
    if (it == mPages.end())
        it = mPages.emplace(page, std::vector<uint8_t>(kPageSize, 0xFF)).first;
    return it->second;
}

uint32_t EmulatedSmartCable::Register(uint16_t reg) const
{
    if (reg >= kCache && reg <= kCacheEnd)
    {
        uint32_t v = 0;
        std::copy_n(mCache.begin() + (reg - kCache) * 4, 4, reinterpret_cast<uint8_t*>(&v));
        return v;
    }
    const auto it = mRegisters.find(reg);
    return it == mRegisters.end() ? 0 : it->second;
}

void EmulatedSmartCable::Write(uint16_t reg, std::span<const uint32_t> words)
{
    if (reg == kPageSelect && words.size() == 2)
    {
        // Page read into the cache.
        mPageSelect = words[0];
        mRegisters[kPageSelect] = words[0];
        mRegisters[kPageFlags] = words[1];
        // Loading a page cancels an armed write, so later cache writes cannot commit by accident.
        mWriteArmed = false;
        if (mPageSelect < kPageCount)
        {
            mCache = Page(mPageSelect);
            mRegisters[kControl] = 0;
        }
        else
            mRegisters[kControl] = 1u << 19;
        return;
    }
    if (reg == kPageSelect && words.size() == 3)
    {
        mPageSelect = words[0];
        mRegisters[kPageSelect] = words[0];
        mRegisters[kPageFlags] = words[1];
        mControl = words[2];
        mWriteArmed = true;
        mCacheWritten = 0;
        // Cache bytes the host does not send are then programmed as 0xFF, not as leftovers of an
        // earlier page.
        std::fill(mCache.begin(), mCache.end(), 0xFF);
        mRegisters[kControl] = mPageSelect < kPageCount ? 0 : 1u << 19;
        return;
    }
    for (uint32_t w : words)
    {
        WriteOne(reg, w);
        reg = NextRegister(reg);
    }
}

void EmulatedSmartCable::WriteOne(uint16_t reg, uint32_t value)
{
    if (reg >= kCache && reg <= kCacheEnd)
    {
        const uint32_t offset = (reg - kCache) * 4u;
        std::copy_n(reinterpret_cast<const uint8_t*>(&value), 4, mCache.begin() + offset);
        // This is the furthest byte reached, not a sum: writing only the third cache word gives
        // 12, and the two words before it count as 0xFF.
        mCacheWritten = std::max(mCacheWritten, offset + 4);
        if (mWriteArmed && (mControl & 2) && reg == kCacheEnd)
            Commit();
        return;
    }
    // The value is kept apart from the readable register, which goes on showing the status of the
    // last load, arming or commit.
    if (reg == kControl)
    {
        mControl = value;
        if (mWriteArmed && (value & 1))
            Commit();
        return;
    }
    if (reg == kEraseCommand)
    {
        const uint32_t first = value & 0xFF;
        // The count must be written before the command. It is cleared afterwards, so repeating the
        // command alone erases nothing.
        const uint32_t count = mRegisters[kEraseCount];
        // An erased page is simply dropped from the map; Page creates it again as 0xFF when it is
        // next needed. First page 200 with count 2 drops 200 and 201.
        for (uint32_t p = first; p < first + count && p < kPageCount; ++p)
            mPages.erase(p);
        mRegisters[kEraseCount] = 0;
        mRegisters[kEraseCommand] = 0;  // no error
        return;
    }
    mRegisters[reg] = value;
}

void EmulatedSmartCable::Commit()
{
    // Disarmed even when the page is invalid, so every commit needs a new three-word command.
    mWriteArmed = false;
    if (mPageSelect >= kPageCount)
    {
        mRegisters[kControl] = 1u << 19;
        return;
    }
    std::vector<uint8_t> page = Page(mPageSelect);
    const bool noErase = mControl & 8;
    const bool whole = mControl & 2;
    if (!noErase)
        std::fill(page.begin(), page.end(), 0xFF);
    // A partial commit leaves the bytes past the written part at 0xFF after an erase, or at their
    // old values without one.
    const uint32_t n = whole ? kPageSize : mCacheWritten;
    // Without an erase bits can only go from 1 to 0: 0xF0 in flash programmed with 0x3C becomes
    // 0x30.
    for (uint32_t i = 0; i < n; ++i)
        page[i] = noErase ? static_cast<uint8_t>(page[i] & mCache[i]) : mCache[i];
    mPages[mPageSelect] = std::move(page);
    mRegisters[kControl] = 0;
}

std::vector<uint32_t> EmulatedSmartCable::Read(uint16_t reg, std::size_t count)
{
    std::vector<uint32_t> words;
    // Follows the same register order as Write, so two words read from 0x31FF come from 0x31FF and
    // 0x3000.
    for (std::size_t i = 0; i < count; ++i)
    {
        words.push_back(Register(reg));
        reg = NextRegister(reg);
    }
    return words;
}

}  // namespace Zelkor
