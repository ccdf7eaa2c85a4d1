#pragma once
// The 8051-based controller's boot loader: 64 KiB of memory written by firmware-load
// requests at address = value, with two registers of its own. Writing 1 to 0xE600 holds
// the CPU in reset; writing 0 releases it, and a release after a hold starts the program.
// The program is accepted when every byte of the expected image arrived, with its value,
// while the CPU was held, and nothing else was written outside the registers.

#include "firmware/FirmwareImage.h"
#include "firmware/emulated/EmulatedBootLoader.h"

#include <array>

namespace Zelkor {

class EmulatedHexBootLoader : public EmulatedBootLoader
{
public:
    static std::shared_ptr<EmulatedHexBootLoader> Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                       EmulatedBootLoaderConfig config,
                                                       const IHexFirmwareImageDescriptor& expected);

    // The memory as written so far (never-written bytes read 0).
    std::vector<uint8_t> Memory(uint16_t address, std::size_t length) const;
    bool CpuHeldInReset() const;

    EmulatedHexBootLoader(std::shared_ptr<EmulatedUsbBus> bus, EmulatedBootLoaderConfig config,
                          const IHexFirmwareImageDescriptor& expected);

private:
    Outcome TakeLocked(const UsbSetup& setup, std::span<const uint8_t> data) override;
    std::string VerifyLocked() const override;

    static constexpr std::size_t kMemorySize = 0x10000;
    // Expected program bytes by address (-1: not part of the program).
    std::vector<int16_t> mExpected = std::vector<int16_t>(kMemorySize, -1);
    // Guarded by mMutex.
    std::vector<uint8_t> mMemory = std::vector<uint8_t>(kMemorySize, 0);
    std::vector<bool> mWritten = std::vector<bool>(kMemorySize, false);
    bool mHeld = false;
    bool mWasHeld = false;
    std::string mViolation;  // the first request that broke the protocol
};

}  // namespace Zelkor
