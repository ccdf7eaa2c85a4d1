/*
 * Puts an emulated instrument on an emulated USB bus, brings it to its running stage and talks to
 * it in raw bytes. Boot comes before the command helpers: it downloads a program if the boot
 * loader shows and returns the device they take. Their requests all pass through SendRawRequest,
 * which sends one and fetches its reply at once; the FPGA and EEPROM helpers reach it through
 * RawI2c, the flash reader through RawFlash. RawI2c, RawFlash and RawProgramFpga hand an error
 * reply back to the caller, while the FPGA and EEPROM helpers throw.
 */
#include "kez_device/testing/EmulatedKezFixture.h"

#include "firmware/FirmwareDownload.h"
#include "firmware/PlaceholderFirmware.h"
#include "zelkor_base/Checksum.h"
#include "zelkor_base/Exceptions.h"

#include <cstring>
#include <stdexcept>

namespace Zelkor::Testing {

// The text starts at byte 10 of the data, so a shorter reply yields an empty string. strnlen stops
// at the end of the data if no terminator comes.
std::string RawReply::ErrorText() const
{
    if (data.size() <= 10)
        return {};
    const char* text = reinterpret_cast<const char*>(data.data() + 10);
    return std::string(text, strnlen(text, data.size() - 10));
}

// Members are built in the order of their declaration: the environment settings first, then mBus,
// which the initializer of mKez needs.
EmulatedKezFixture::EmulatedKezFixture(EmulatedKezOptions options)
    : mBus(std::make_shared<EmulatedUsbBus>()), mKez(EmulatedKezInstrument::Plug(mBus, std::move(options)))
{
}

// Unplugs explicitly because a test may still hold the instrument or the bus through Kez() or
// Bus().
EmulatedKezFixture::~EmulatedKezFixture() { mKez->Unplug(); }

std::unique_ptr<LinuxUsbDevice> EmulatedKezFixture::Open() const
{
    const auto device = mKez->Device();
    if (!device)
        throw std::runtime_error("no emulated instrument on the bus");
    auto usb = std::make_unique<LinuxUsbDevice>("emulated", DeviceType::Kez, mBus, device->BusDevice());
    usb->Init();
    return usb;
}

std::unique_ptr<LinuxUsbDevice> EmulatedKezFixture::Boot() const
{
    if (mKez->Stage() == EmulatedKezStage::BootLoader)
    {
        auto boot = Open();
        const auto bytes = std::make_shared<const std::vector<uint8_t>>(MakePlaceholderProgram(DeviceType::Kez));
        FirmwareImageDescriptor image = ParseFirmwareImage(*bytes);
        // Shares ownership of the program's bytes with the descriptor, so they live as long as it
        // does.
        image.storage = bytes;
        DownloadFirmware(*boot, image);
        // The instrument's stage decides whether the download worked. `boot` is gone at the end of
        // this block, before the running device is opened.
        if (mKez->Stage() != EmulatedKezStage::Running)
            throw std::runtime_error("emulated instrument refused its program: " + mKez->BootRejection());
    }
    return Open();
}

RawReply SendRawRequest(UsbDevice& usb, uint8_t request, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> out(payload.begin(), payload.end());
    usb.SendControlTransfer({0x00, 0x40, 0x00, request, 0, 0}, out.data(), static_cast<uint32_t>(out.size()), 2000);
    std::vector<uint8_t> in(4096);
    const uint32_t n = usb.SendControlTransfer({0x80, 0x40, 0x00, 1, 0, 0}, in.data(), 4096, 2000);
    // Has to come before the subtraction below, which would wrap around for fewer than four bytes.
    if (n < 4)
        throw std::runtime_error("reply shorter than its header");
    RawReply reply;
    reply.header = in[0];
    reply.error = in[1] != 0;
    // The length is sent low byte first and counts the data after the four header bytes; received
    // bytes beyond it are ignored.
    const uint16_t length = static_cast<uint16_t>(in[2] | (in[3] << 8));
    if (length > n - 4)
        throw std::runtime_error("reply shorter than its length");
    reply.data.assign(in.begin() + 4, in.begin() + 4 + length);
    return reply;
}

RawReply RawI2c(UsbDevice& usb, uint8_t address, uint8_t bus, std::span<const uint8_t> write, uint16_t readLength)
{
    // The address moves up one bit, so 0x50 goes out as 0xA0. Both lengths go low byte first: an
    // FPGA read starts with AA 01 00 02 00 04 00, then its two address bytes.
    std::vector<uint8_t> p{static_cast<uint8_t>(address << 1),
                           bus,
                           0,
                           static_cast<uint8_t>(write.size()),
                           static_cast<uint8_t>(write.size() >> 8),
                           static_cast<uint8_t>(readLength),
                           static_cast<uint8_t>(readLength >> 8)};
    p.insert(p.end(), write.begin(), write.end());
    return SendRawRequest(usb, 217, p);
}

void RawFpgaWrite(UsbDevice& usb, uint16_t address, uint32_t value)
{
    // The address goes high byte first but the value low byte first: 0x11223344 at 0x0102 is sent
    // as 01 02 44 33 22 11.
    const uint8_t w[6] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                          static_cast<uint8_t>(value),        static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16),  static_cast<uint8_t>(value >> 24)};
    const RawReply r = RawI2c(usb, 0x55, 1, w, 0);
    if (r.error)
        throw std::runtime_error("FPGA write refused: " + r.ErrorText());
}

uint32_t RawFpgaRead(UsbDevice& usb, uint16_t address)
{
    const uint8_t w[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    const RawReply r = RawI2c(usb, 0x55, 1, w, 4);
    if (r.error || r.data.size() != 4)
        throw std::runtime_error("FPGA read refused: " + r.ErrorText());
    uint32_t v;
    std::memcpy(&v, r.data.data(), 4);
    return v;
}

RawReply RawFlash(UsbDevice& usb, std::span<const uint8_t> out, uint16_t inLength)
{
    std::vector<uint8_t> p{1, static_cast<uint8_t>(out.size()), static_cast<uint8_t>(out.size() >> 8),
                           static_cast<uint8_t>(inLength), static_cast<uint8_t>(inLength >> 8)};
    p.insert(p.end(), out.begin(), out.end());
    return SendRawRequest(usb, 221, p);
}

std::vector<uint8_t> RawFlashRead(UsbDevice& usb, uint32_t address, uint32_t size)
{
    std::vector<uint8_t> bytes;
    while (bytes.size() < size)
    {
        const uint32_t at = address + static_cast<uint32_t>(bytes.size());
        // 600 bytes are read as 255, 255 and 90, each piece starting where the bytes collected so
        // far end.
        const uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(255, size - bytes.size()));
        const uint8_t cmd[4] = {0x03, static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 8),
                                static_cast<uint8_t>(at)};
        const RawReply r = RawFlash(usb, cmd, n);
        bytes.insert(bytes.end(), r.data.begin(), r.data.end());
    }
    return bytes;
}

std::vector<uint8_t> RawEepromRead(UsbDevice& usb, uint32_t size)
{
    std::vector<uint8_t> bytes;
    while (bytes.size() < size)
    {
        const uint32_t at = static_cast<uint32_t>(bytes.size());
        // Keeps 13 bits of the address, so it reaches 8,191 and would start over at 0 beyond that.
        const uint8_t address[2] = {static_cast<uint8_t>((at >> 8) & 0x1F), static_cast<uint8_t>(at)};
        const RawReply r = RawI2c(usb, 0x50, 3, address, static_cast<uint16_t>(std::min<std::size_t>(16, size - at)));
        if (r.error)
            throw std::runtime_error("EEPROM read refused: " + r.ErrorText());
        bytes.insert(bytes.end(), r.data.begin(), r.data.end());
    }
    return bytes;
}

RawReply RawProgramFpga(UsbDevice& usb, std::span<const uint8_t> bitstream)
{
    SendRawRequest(usb, 214);
    UsbEndpoint out;
    for (const UsbEndpoint& e : usb.GetEndpoints())
        if (e.GetAddress() == 0x01)
            out = e;
    usb.BulkWrite(out, bitstream.data(), static_cast<uint32_t>(bitstream.size()), 20000);
    // This reply is kept for the caller, who must check its error flag; those of 214 and 215 are
    // dropped.
    RawReply reply = SendRawRequest(usb, 216);
    SendRawRequest(usb, 215);
    return reply;
}

// Needs a size of at least 4, for the checksum. The rest depends on the index alone, so equal
// sizes give equal bytes: size 8 starts with 00 9E 3C DA, followed by the CRC of those four.
std::vector<uint8_t> PlaceholderLikeBitstream(uint64_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i + 4 < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    const uint32_t crc = ComputeCrc32(0, std::span(bytes).first(size - 4));
    std::memcpy(bytes.data() + size - 4, &crc, 4);
    return bytes;
}

}  // namespace Zelkor::Testing
