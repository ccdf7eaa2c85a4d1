/*
 * Turns register access, FPGA reset and configuration into command packets on one USB endpoint and
 * reads any answer from a second one. The base class serves both controller families and branches
 * on IsFx3 where packet format or replies differ; the derived class replaces only the register
 * writes, to check their status byte. DownloadBitstream builds on the other calls: it resets the
 * FPGA first, then passes the image on section by section. Replies are matched to commands by
 * order alone, so a reply has to be read before the next command goes out.
 */
#include "pelto_interface/FpgaFeatures.h"

#include "pelto_interface/LegacyProtocol.h"

#include "base_device/DeviceErrors.h"
#include "base_device/DeviceModels.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

const char* Or(const char* description, const char* fallback) { return description ? description : fallback; }

// Layout: command byte, pair count, then register and value in turn, so two pairs make 6 bytes.
// The count is a single byte and is not checked here; callers bound the list first.
std::vector<uint8_t> RegisterPacket(const std::vector<std::pair<uint8_t, uint8_t>>& pairs)
{
    std::vector<uint8_t> packet{kWriteRegisters, static_cast<uint8_t>(pairs.size())};
    for (const auto& [reg, value] : pairs)
    {
        packet.push_back(reg);
        packet.push_back(value);
    }
    return packet;
}

}  // namespace

FpgaDeviceFeatures::FpgaDeviceFeatures(std::shared_ptr<UsbDevice> device, UsbEndpoint commandOut, UsbEndpoint replyIn)
    : mDevice(std::move(device)), mCommandOut(commandOut), mReplyIn(replyIn)
{
}

FpgaDeviceFeatures::~FpgaDeviceFeatures() = default;
QorFpgaDeviceFeatures::~QorFpgaDeviceFeatures() = default;

bool FpgaDeviceFeatures::IsFx3() const { return ControllerOf(mDevice->GetDeviceType()) == ControllerFamily::Fx3; }

uint32_t FpgaDeviceFeatures::ConfigurationLimit() const
{
    // Together with the packet header these limits fill round sizes: 62 + 2 = 64 bytes on FX2, 509
    // + 3 = 512 or 1021 + 3 = 1024 on FX3, whose length field takes two bytes.
    if (!IsFx3())
        return 62;
    return mDevice->GetUsbConnectionSpeed() == UsbSpeed::USB_SUPER_SPEED ? 1021 : 509;
}

void FpgaDeviceFeatures::WriteRegister(uint8_t reg, uint8_t value) { WriteRegisters({{reg, value}}, nullptr); }

void FpgaDeviceFeatures::WriteRegisters(const std::vector<std::pair<uint8_t, uint8_t>>& pairs, const char* description)
{
    if (pairs.empty())
        return;
    const std::size_t num_registers = pairs.size();
    // 31 pairs give 2 + 31 x 2 = 64 bytes, the same size as a full FX2 configuration packet.
    ZELKOR_ASSERT(num_registers < 32, "too many registers for single write command");
    const auto packet = RegisterPacket(pairs);
    mDevice->Write(mCommandOut, packet.data(), static_cast<uint32_t>(packet.size()),
                   Or(description, "FpgaDeviceFeatures::WriteRegisters"));
}

void QorFpgaDeviceFeatures::WriteRegister(uint8_t reg, uint8_t value) { WriteRegisters({{reg, value}}, nullptr); }

void QorFpgaDeviceFeatures::WriteRegisters(const std::vector<std::pair<uint8_t, uint8_t>>& pairs,
                                           const char* description)
{
    if (pairs.empty() || pairs.size() > kMaxRegisterWrites)
        return;
    const auto packet = RegisterPacket(pairs);
    mDevice->Write(mCommandOut, packet.data(), static_cast<uint32_t>(packet.size()),
                   Or(description, "QorFpgaDeviceFeatures::WriteRegisters"));
    // The status byte must be fetched even by callers that do not care about it; left unread, it
    // would be taken as the answer to the next register read.
    uint8_t status = 0;
    mDevice->Read(mReplyIn, &status, 1, "write register response check");
    if (status != 0)
        throw RecoverableException("Failed to write registers");
}

uint8_t FpgaDeviceFeatures::ReadRegister(uint8_t reg, const char* description)
{
    const uint8_t packet[3] = {kReadRegisters, 1, reg};
    const char* text = Or(description, "FpgaDeviceFeatures::ReadRegister");
    mDevice->Write(mCommandOut, packet, sizeof packet, text);
    uint8_t value = 0;
    mDevice->Read(mReplyIn, &value, 1, text);
    return value;
}

std::vector<uint8_t> FpgaDeviceFeatures::ReadRegisters(const std::vector<uint8_t>& registers, const char* description)
{
    ZELKOR_ASSERT(!registers.empty() && registers.size() <= kMaxRegisterReads, "Invalid number of registers");
    std::vector<uint8_t> packet{kReadRegisters, static_cast<uint8_t>(registers.size())};
    packet.insert(packet.end(), registers.begin(), registers.end());
    const char* text = Or(description, "FpgaDeviceFeatures::ReadRegisters");
    mDevice->Write(mCommandOut, packet.data(), static_cast<uint32_t>(packet.size()), text);
    std::vector<uint8_t> values(registers.size());
    mDevice->Read(mReplyIn, values.data(), static_cast<uint32_t>(values.size()), text);
    return values;
}

// Two separate transfers with no lock around them, so the caller must keep other writers off this
// register in between or their change is lost. With 0b0101 in the register, value 1 and bit 1
// write back 0b0111. The write goes through the virtual WriteRegister, so the derived class also
// checks its status.
void FpgaDeviceFeatures::WriteRegisterBit(uint8_t reg, uint8_t value, uint8_t bit, const char* description)
{
    ZELKOR_ASSERT(bit <= 7, "Invalid offset value");
    const uint8_t current = ReadRegister(reg, description);
    ZELKOR_ASSERT(value <= 1, "Trying to write an invalid bit value to register");
    const uint8_t mask = static_cast<uint8_t>(1u << bit);
    WriteRegister(reg, value ? static_cast<uint8_t>(current | mask) : static_cast<uint8_t>(current & ~mask));
}

void FpgaDeviceFeatures::ResetFpga()
{
    const uint8_t command = kResetFpga;
    mDevice->Write(mCommandOut, &command, 1, "FpgaDeviceFeatures::ResetFpga");
    // Only FX3 programs answer this command, so an FX2 device must not be read here: there would
    // be no byte to receive.
    if (!IsFx3())
        return;
    uint8_t status = 0;
    mDevice->Read(mReplyIn, &status, 1, "ResetFpga response");
    if (status != 0)
        throw RecoverableException("Failed to reset fpga");
}

void FpgaDeviceFeatures::WriteConfigurationData(const uint8_t* data, uint32_t length)
{
    ZELKOR_ASSERT(length <= ConfigurationLimit(), "WriteConfigurationData does not support lengths larger than 62/509");
    // The length goes low byte first, with a high byte on FX3 only: 508 (0x1FC) is sent as 0xFC,
    // 0x01.
    std::vector<uint8_t> packet{kConfigurationData, static_cast<uint8_t>(length & 0xFF)};
    if (IsFx3())
        packet.push_back(static_cast<uint8_t>(length >> 8));
    packet.insert(packet.end(), data, data + length);
    mDevice->Write(mCommandOut, packet.data(), static_cast<uint32_t>(packet.size()),
                   "FpgaDeviceFeatures::WriteConfigurationData");
    if (!IsFx3())
        return;
    uint8_t status = 0;
    mDevice->Read(mReplyIn, &status, 1, "WriteConfigurationData response");
    if (status != 0)
        throw RecoverableException("Failed to write configuration data");
}

void FpgaDeviceFeatures::DownloadBitstream(std::span<const uint8_t> bitstream, Progress progress, double progressBase)
{
    const auto start = std::chrono::steady_clock::now();
    ResetFpga();
    // FX3 sections stay one byte under the limit, 508 or 1020, so a full packet is 511 or 1023
    // bytes long; FX2 uses its whole 62.
    const uint32_t section = IsFx3() ? ConfigurationLimit() - 1 : 62;
    const uint64_t length = bitstream.size();
    uint64_t remaining = length;
    uint64_t sections = 0;
    const uint8_t* next = bitstream.data();
    // The strict comparison leaves the last section, full or not, to the code after the loop: 124
    // bytes on FX2 send 62 here and 62 below. An empty bitstream sends only the reset. A failed
    // section throws out of the download, and a new call starts again from the reset.
    while (remaining > section)
    {
        WriteConfigurationData(next, section);
        next += section;
        remaining -= section;
        ++sections;
        // For 1000 bytes on FX2 with a base of 0.2, the first report is (1 - 938/1000) x 0.8 + 0.2
        // = 0.2496.
        if (progress)
            progress(false,
                     (1.0 - static_cast<double>(remaining) / static_cast<double>(length)) * (1.0 - progressBase) +
                         progressBase);
    }
    if (remaining > 0)
        WriteConfigurationData(next, static_cast<uint32_t>(remaining));
    if (progress)
        progress(true, 1.0);
    progress = nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ZLOG_INFO(Loggers::device, "Bitstream download took {:.6f} seconds, over {} sections.", seconds, sections);
}

}  // namespace Zelkor
