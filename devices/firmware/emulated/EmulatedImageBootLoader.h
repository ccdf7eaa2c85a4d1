#pragma once
// The boot-image controller's boot loader: firmware-load requests carry up to 4096 bytes
// each to address = index << 16 | value (a longer data stage stalls); a request without
// data jumps to its address. The program is accepted when every section of the expected
// image arrived complete and unchanged, nothing was written outside the sections, and the
// jump goes to the image's entry address.

#include "firmware/FirmwareImage.h"
#include "firmware/emulated/EmulatedBootLoader.h"

namespace Zelkor {

class EmulatedImageBootLoader : public EmulatedBootLoader
{
public:
    static std::shared_ptr<EmulatedImageBootLoader> Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                         EmulatedBootLoaderConfig config,
                                                         const FirmwareImageDescriptor& expected);

    // Where the program was started; empty before the jump.
    std::optional<uint32_t> EntryAddress() const;

    EmulatedImageBootLoader(std::shared_ptr<EmulatedUsbBus> bus, EmulatedBootLoaderConfig config,
                            const FirmwareImageDescriptor& expected);

private:
    struct Block
    {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };

    Outcome TakeLocked(const UsbSetup& setup, std::span<const uint8_t> data) override;
    std::string VerifyLocked() const override;

    std::vector<Block> mExpected;  // the expected sections, copied
    const uint32_t mExpectedEntry;
    // Guarded by mMutex.
    std::vector<Block> mReceived;
    std::optional<uint32_t> mEntry;
};

}  // namespace Zelkor
