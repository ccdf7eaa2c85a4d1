#pragma once
// A bus with one emulated instrument, for tests of every layer above it. For its life it sets
// ZELKOR_USB_BACKEND=emulated, the only backend to which the host sends placeholder programs.
//
//     EmulatedKezFixture bench;                   // plugged: its controller's boot loader
//     auto usb = bench.Boot();                    // program downloaded, running device opened
//     RawReply r = SendRawRequest(*usb, 222, {}); // the command channel, byte for byte
//
// The raw helpers speak the wire formats directly (request, then the staged reply through
// request 1), without the host's serializers, so that they test the emulator and can stand
// beside the host's own code in its tests.

#include "kez_device/emulated/EmulatedKezInstrument.h"

#include "usb_device/LinuxUsbDevice.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Zelkor::Testing {

struct RawReply
{
    uint8_t header = 0;
    bool error = false;
    std::vector<uint8_t> data;
    // For an error reply: the code and the text.
    uint8_t ErrorCode() const { return data.empty() ? 0 : data[0]; }
    std::string ErrorText() const;
};

class EmulatedKezFixture
{
public:
    explicit EmulatedKezFixture(EmulatedKezOptions options = {});
    ~EmulatedKezFixture();

    const std::shared_ptr<EmulatedUsbBus>& Bus() const { return mBus; }
    const std::shared_ptr<EmulatedKezInstrument>& Kez() const { return mKez; }

    // Opens the device now on the bus as the enumerator would.
    std::unique_ptr<LinuxUsbDevice> Open() const;
    // Downloads the placeholder controller program when the boot loader shows, then opens
    // the running device.
    std::unique_ptr<LinuxUsbDevice> Boot() const;

private:
    ScopedEnvironment mBackend{"ZELKOR_USB_BACKEND", "emulated"};
    ScopedEnvironment mFirmwareDir{"ZELKOR_FIRMWARE_DIR", std::nullopt};
    std::shared_ptr<EmulatedUsbBus> mBus;
    std::shared_ptr<EmulatedKezInstrument> mKez;
};

RawReply SendRawRequest(UsbDevice& usb, uint8_t request, std::span<const uint8_t> payload = {});
// Request 217: one I2C transaction, `address` in 7-bit form.
RawReply RawI2c(UsbDevice& usb, uint8_t address, uint8_t bus, std::span<const uint8_t> write, uint16_t readLength);
void RawFpgaWrite(UsbDevice& usb, uint16_t address, uint32_t value);
uint32_t RawFpgaRead(UsbDevice& usb, uint16_t address);
// Request 221: one SPI flash transaction.
RawReply RawFlash(UsbDevice& usb, std::span<const uint8_t> out, uint16_t inLength);
// Reads `size` bytes of the flash in transactions of at most 255 bytes.
std::vector<uint8_t> RawFlashRead(UsbDevice& usb, uint32_t address, uint32_t size);
// Reads the EEPROM from address 0 in pieces of 16 bytes.
std::vector<uint8_t> RawEepromRead(UsbDevice& usb, uint32_t size);
// Sends a bitstream the way bring-up does: request 214, bulk OUT 0x01, 216, 215; the reply of 216.
RawReply RawProgramFpga(UsbDevice& usb, std::span<const uint8_t> bitstream);
// A bitstream the emulator accepts: `size` deterministic bytes ending in their CRC-32.
std::vector<uint8_t> PlaceholderLikeBitstream(uint64_t size = 4'661'304);

}  // namespace Zelkor::Testing
