/*
 * Plays the HEX-loaded controller: the constructor spreads the expected records over a 64 KiB map,
 * TakeLocked applies each request to memory or to the two registers, and VerifyLocked compares the
 * two maps address by address. A verdict makes sense only after a hold, the writes and a release,
 * in that order.
 */
#include "firmware/emulated/EmulatedHexBootLoader.h"

#include "firmware/ControllerFamily.h"

#include <fmt/format.h>

namespace Zelkor {

using namespace BootLoaderProtocol;

std::shared_ptr<EmulatedHexBootLoader> EmulatedHexBootLoader::Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                                   EmulatedBootLoaderConfig config,
                                                                   const IHexFirmwareImageDescriptor& expected)
{
    auto loader = std::make_shared<EmulatedHexBootLoader>(std::move(bus), std::move(config), expected);
    // Attach must follow construction, since the requests it routes here end in this class's
    // overrides.
    loader->Attach();
    return loader;
}

EmulatedHexBootLoader::EmulatedHexBootLoader(std::shared_ptr<EmulatedUsbBus> bus, EmulatedBootLoaderConfig config,
                                             const IHexFirmwareImageDescriptor& expected)
    : EmulatedBootLoader(std::move(bus), std::move(config))
{
    for (const IHexRecord& record : expected.records)
    {
        // Type 1 is the end-of-file record, so nothing after it counts as program.
        if (record.recordType == 1)
            break;
        for (std::size_t i = 0; i < record.data.size() && record.address + i < kMemorySize; ++i)
            mExpected[record.address + i] = record.data[i];
    }
}

EmulatedBootLoader::Outcome EmulatedHexBootLoader::TakeLocked(const UsbSetup& setup, std::span<const uint8_t> data)
{
    const uint32_t address = setup.value;
    // The last byte must fit too: one byte at 0xFFFF ends at 0x10000 and passes, two bytes there
    // stall.
    if (setup.index != 0 || address + data.size() > kMemorySize)
        return {UsbStatus::Pipe};
    if (address == kCpuControlRegister && data.size() == 1)
    {
        if (data[0] & 0x01)
        {
            mHeld = true;
            mWasHeld = true;
            return {};
        }
        // Only the first release after a hold starts the program; a repeated release finds mHeld
        // already false.
        const bool start = mHeld;
        mHeld = false;
        return {UsbStatus::Success, start};
    }
    // Taken but not stored, otherwise VerifyLocked would report it as a byte outside the program.
    if (address == kUsbControlRegister && data.size() == 1)
        return {};
    // The write still succeeds; the first violation is kept and decides the verdict at the start.
    if (!mHeld && !data.empty() && mViolation.empty())
        mViolation = fmt::format("program bytes written at 0x{:04X} while the CPU runs", address);
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        mMemory[address + i] = data[i];
        mWritten[address + i] = true;
    }
    return {};
}

std::string EmulatedHexBootLoader::VerifyLocked() const
{
    if (!mViolation.empty())
        return mViolation;
    for (std::size_t a = 0; a < kMemorySize; ++a)
    {
        if (mExpected[a] < 0)
        {
            if (mWritten[a])
                return fmt::format("byte written at 0x{:04X}, outside the program", a);
            continue;
        }
        if (!mWritten[a])
            return fmt::format("program byte at 0x{:04X} never arrived", a);
        if (mMemory[a] != mExpected[a])
            return fmt::format("program byte at 0x{:04X} is 0x{:02X}, expected 0x{:02X}", a, mMemory[a], mExpected[a]);
    }
    return {};
}

std::vector<uint8_t> EmulatedHexBootLoader::Memory(uint16_t address, std::size_t length) const
{
    std::lock_guard lock(mMutex);
    const std::size_t end = std::min(kMemorySize, address + length);
    return {mMemory.begin() + address, mMemory.begin() + end};
}

bool EmulatedHexBootLoader::CpuHeldInReset() const
{
    std::lock_guard lock(mMutex);
    return mHeld;
}

}  // namespace Zelkor
