/*
 * Turns EEPROM, I2C, identity and query operations into small command packets written to one
 * endpoint, with any answer read from another. The FX3 class inherits the endpoints and the EEPROM
 * read retry and overrides the packet layouts. Identity and device id functions build on the
 * virtual ReadEeprom and WriteEeprom, so they follow the controller in use. Each command's answer
 * must be read before the next command is sent, because replies share one endpoint and carry
 * nothing here that ties them to a request.
 */
#include "pelto_interface/ControllerFeatures.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/LegacyProtocol.h"

#include "base_device/DeviceErrors.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

// The failure text in ReadEepromPacket spells out "3 tries", so both must change together.
constexpr int kEepromReadAttempts = 3;

void PutLe16(std::vector<uint8_t>& packet, uint16_t value)
{
    packet.push_back(static_cast<uint8_t>(value & 0xFF));
    packet.push_back(static_cast<uint8_t>(value >> 8));
}

uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// Checks the count against the page first, then the start, then the end. With a size of 256,
// address 250 with 6 bytes passes (256 <= 256), and with 7 bytes it fails. The sum is taken in 32
// bits, so 16-bit addresses and counts cannot wrap.
void CheckReadRange(uint32_t num_bytes, uint32_t starting_address, uint32_t pageSize, uint32_t sizeMax,
                    const std::string& tooMuch)
{
    // These lambdas bear the names of the class's getters, so the asserted conditions read the
    // same here as they do in the members.
    auto EepromPageSize = [&] { return pageSize; };
    auto EepromSizeMax = [&] { return sizeMax; };
    ZELKOR_ASSERT(num_bytes <= EepromPageSize(), tooMuch);
    const std::string onlySize = fmt::format("eeprom is only {} bytes", sizeMax);
    ZELKOR_ASSERT(starting_address < EepromSizeMax(), onlySize);
    ZELKOR_ASSERT_AS((starting_address + num_bytes) <= EepromSizeMax(),
                     "( starting_address + num_bytes ) <= EepromSizeMax()", onlySize);
}

// The FX3 I2C status: 0 and 1 pass through, 2 is success, anything else is not the protocol.
i2c_err_t CheckI2cStatus(uint8_t status)
{
    if (status > kI2cSuccess)
        throw RecoverableException("Unknown I2C read reply");
    return status;
}

}  // namespace

// Both ids are stored low byte first, vendor before product: vid 0x1234 becomes 0x34, 0x12 at
// bytes 1 and 2. GetVidPid of the FX2 class reads the same offsets, so the two must change
// together.
std::array<uint8_t, 8> Fx2BootHeader(uint16_t vid, uint16_t pid)
{
    return {kFx2BootHeaderTag,
            static_cast<uint8_t>(vid & 0xFF),
            static_cast<uint8_t>(vid >> 8),
            static_cast<uint8_t>(pid & 0xFF),
            static_cast<uint8_t>(pid >> 8),
            0,
            0,
            0};
}

// Here the product id comes first, at bytes 4 and 5, and the vendor id follows at 6 and 7, the
// reverse of the FX2 order. The first four bytes are fixed.
std::array<uint8_t, 8> Fx3BootHeader(uint16_t vid, uint16_t pid)
{
    return {0x43,
            0x59,
            0x05,
            0xB2,
            static_cast<uint8_t>(pid & 0xFF),
            static_cast<uint8_t>(pid >> 8),
            static_cast<uint8_t>(vid & 0xFF),
            static_cast<uint8_t>(vid >> 8)};
}

Fx2DeviceFeatures::Fx2DeviceFeatures(std::shared_ptr<UsbDevice> device, UsbEndpoint commandOut, UsbEndpoint replyIn)
    : mDevice(std::move(device)), mCommandOut(commandOut), mReplyIn(replyIn)
{
}

Fx2DeviceFeatures::~Fx2DeviceFeatures() = default;
Fx3DeviceFeatures::~Fx3DeviceFeatures() = default;

// The command is sent once, outside the try block, so a failed write goes straight to the caller.
// Failed reads one and two are swallowed, and the third is replaced by the exception below. Only
// RecoverableException is retried; other exceptions pass through at once.
void Fx2DeviceFeatures::ReadEepromPacket(const std::vector<uint8_t>& packet, uint8_t* data, uint16_t count)
{
    mDevice->Write(mCommandOut, packet.data(), static_cast<uint32_t>(packet.size()), nullptr);
    for (int attempt = 1;; ++attempt)
    {
        try
        {
            mDevice->Read(mReplyIn, data, count, nullptr);
            return;
        }
        catch (const RecoverableException&)
        {
            if (attempt == kEepromReadAttempts)
                throw RecoverableException("LogicAnalyzerDevice::ReadEeprom failed after 3 tries.");
        }
    }
}

void Fx2DeviceFeatures::ReadEeprom(uint16_t address, uint8_t* data, uint16_t count)
{
    CheckReadRange(count, address, EepromPageSize(), EepromSizeMax(),
                   fmt::format("ReadEeprom cannot read this much data {}", count));
    // The range check above makes the one-byte casts lossless: the address is below 256 and the
    // count is at most the 64-byte page.
    ReadEepromPacket(
        {kEepromRead, kEepromReadGuard1, kEepromReadGuard2, static_cast<uint8_t>(address), static_cast<uint8_t>(count)},
        data, count);
}

void Fx3DeviceFeatures::ReadEeprom(uint16_t address, uint8_t* data, uint16_t count)
{
    CheckReadRange(count, address, EepromPageSize(), EepromSizeMax(),
                   fmt::format("ReadEeprom cannot read this much data (ep limit) {}", count));
    std::vector<uint8_t> packet{kEepromRead, kEepromReadGuard1, kEepromReadGuard2};
    // Address and count take two bytes each, low byte first, as the FX3 EEPROM reaches beyond
    // one-byte addresses: 0x0123 is sent as 0x23, 0x01.
    PutLe16(packet, address);
    PutLe16(packet, count);
    ReadEepromPacket(packet, data, count);
}

void Fx2DeviceFeatures::WriteEeprom(uint16_t address, const std::vector<uint8_t>& data)
{
    ZELKOR_ASSERT(address < 256, "eeprom is only 256 bytes");
    std::vector<uint8_t> buffer{kEepromWrite, kEepromWriteGuard1, kEepromWriteGuard2, static_cast<uint8_t>(address),
                                static_cast<uint8_t>(data.size())};
    buffer.insert(buffer.end(), data.begin(), data.end());
    // The limit covers the whole packet, not just the data: five header bytes leave at most 59
    // data bytes in a 64-byte page. Nothing is sent if it fails.
    ZELKOR_ASSERT(buffer.size() <= EepromPageSize(),
                  fmt::format("WriteEeprom cannot write this much data {}", buffer.size()));
    mDevice->Write(mCommandOut, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
}

void Fx3DeviceFeatures::WriteEeprom(uint16_t destination_address, const std::vector<uint8_t>& data)
{
    ZELKOR_ASSERT(destination_address < EepromSizeMax(), fmt::format("eeprom is only {} bytes", EepromSizeMax()));
    ZELKOR_ASSERT_AS((destination_address + data.size()) <= EepromPageSize(),
                     "( destination_address + data.size() ) <= EepromPageSize()",
                     fmt::format("eeprom is only {} bytes", EepromPageSize()));
    std::vector<uint8_t> buffer{kEepromWrite, kEepromWriteGuard1, kEepromWriteGuard2};
    PutLe16(buffer, destination_address);
    PutLe16(buffer, static_cast<uint16_t>(data.size()));
    buffer.insert(buffer.end(), data.begin(), data.end());
    // Seven header bytes count towards the 512-byte page, so one write carries at most 505 data
    // bytes, even though the check above would allow 512 at address 0.
    ZELKOR_ASSERT(buffer.size() <= EepromPageSize(),
                  fmt::format("WriteEeprom cannot write this much data (ep limit) {}", buffer.size()));
    mDevice->Write(mCommandOut, buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
    uint8_t answer = 0;
    // The FX3 program answers each EEPROM write with one byte. It has to be read here, or the next
    // command would take it as its own reply.
    mDevice->Read(mReplyIn, &answer, 1, "Write eeprom response read");
    if (answer != 1)
        throw RecoverableException(fmt::format("WriteEeprom failed, the controller answered {}", answer));
}

// This controller's WriteEeprom gets no answer, so the header is read back and compared to learn
// whether the write took effect.
void Fx2DeviceFeatures::SetVidPid(uint16_t vid, uint16_t pid)
{
    const auto header = Fx2BootHeader(vid, pid);
    WriteEeprom(0, std::vector<uint8_t>(header.begin(), header.end()));
    std::array<uint8_t, 8> readBack{};
    ReadEeprom(0, readBack.data(), 8);
    if (readBack != header)
        throw RecoverableException("SetVidPid failed");
}

// Needs no read-back of its own: WriteEeprom already throws unless the controller confirms the
// write.
void Fx3DeviceFeatures::SetVidPid(uint16_t vid, uint16_t pid)
{
    const auto header = Fx3BootHeader(vid, pid);
    WriteEeprom(0, std::vector<uint8_t>(header.begin(), header.end()));
}

std::pair<uint16_t, uint16_t> Fx2DeviceFeatures::GetVidPid()
{
    uint8_t header[8] = {};
    ReadEeprom(0, header, 8);
    return {Le16(header + 1), Le16(header + 3)};
}

std::pair<uint16_t, uint16_t> Fx3DeviceFeatures::GetVidPid()
{
    uint8_t header[8] = {};
    ReadEeprom(0, header, 8);
    return {Le16(header + 6), Le16(header + 4)};
}

uint8_t Fx2DeviceFeatures::QueryByte()
{
    const uint8_t command = kQuery;
    mDevice->Write(mCommandOut, &command, 1, nullptr);
    uint8_t answer = 0;
    mDevice->Read(mReplyIn, &answer, 1, nullptr);
    return answer;
}

void Fx2DeviceFeatures::ResetAndReEnumerate() { ZELKOR_ASSERT(false, "ResetAndReEnumerate not supported"); }

void Fx3DeviceFeatures::ResetAndReEnumerate()
{
    const uint8_t command = kResetAndReEnumerate;
    mDevice->Write(mCommandOut, &command, 1, nullptr);
}

// Splits the data into chunks and flags the first and last, so the controller can treat them as
// one transfer. With 49-byte chunks, 100 bytes go out as 49 (first), 49 (no flag) and 2 (last); 49
// bytes or fewer carry both flags in one packet. No status is read, so the result is success
// unless a write throws, and a zero length sends nothing.
i2c_err_t Fx2DeviceFeatures::WriteI2C(uint8_t address, const uint8_t* data, uint16_t length)
{
    uint32_t remaining = length;
    bool first = true;
    while (remaining > 0)
    {
        const uint32_t chunk = std::min(remaining, kFx2I2cChunk);
        const uint8_t flags =
            static_cast<uint8_t>((first ? kI2cFirstChunk : 0) | (remaining <= kFx2I2cChunk ? kI2cLastChunk : 0));
        std::vector<uint8_t> packet{kI2cWrite, address, static_cast<uint8_t>(chunk), flags};
        packet.insert(packet.end(), data, data + chunk);
        mDevice->Write(mCommandOut, packet.data(), static_cast<uint32_t>(packet.size()), "Write I2C");
        data += chunk;
        remaining -= chunk;
        first = false;
    }
    return kI2cSuccess;
}

i2c_err_t Fx2DeviceFeatures::ReadI2c(uint8_t address, uint8_t* data, uint16_t length)
{
    // Clears the whole buffer first, so that bytes not reached after an early return are zero.
    std::fill(data, data + length, uint8_t{0});
    uint32_t remaining = length;
    bool first = true;
    uint8_t* next = data;
    while (remaining > 0)
    {
        const uint32_t chunk = std::min(remaining, kFx2I2cChunk);
        const uint8_t flags =
            static_cast<uint8_t>((first ? kI2cFirstChunk : 0) | (remaining <= kFx2I2cChunk ? kI2cLastChunk : 0));
        const uint8_t packet[4] = {kI2cRead, address, static_cast<uint8_t>(chunk), flags};
        mDevice->Write(mCommandOut, packet, sizeof packet, "ReadI2c request");
        mDevice->Read(mReplyIn, next, chunk, "ReadI2c response");
        // There is no status byte to consult, so a first chunk made up entirely of zeros is
        // reported as failure 1. Later chunks may be all zero without ending the read.
        if (first && std::all_of(next, next + chunk, [](uint8_t b) { return b == 0; }))
            return 1;
        next += chunk;
        remaining -= chunk;
        first = false;
    }
    return kI2cSuccess;
}

i2c_err_t Fx3DeviceFeatures::WriteI2C(uint8_t address, const uint8_t* data, uint16_t length)
{
    std::vector<uint8_t> packet{kI2cWrite, address, static_cast<uint8_t>(length & 0xFF), 0};
    packet.insert(packet.end(), data, data + length);
    mDevice->Write(mCommandOut, packet.data(), static_cast<uint32_t>(packet.size()), "WriteI2C request");
    uint8_t status = 0;
    mDevice->Read(mReplyIn, &status, 1, "WriteI2C response");
    return CheckI2cStatus(status);
}

i2c_err_t Fx3DeviceFeatures::ReadI2c(uint8_t address, uint8_t* data, uint16_t length)
{
    const uint8_t packet[4] = {kI2cRead, address, static_cast<uint8_t>(length & 0xFF), 0};
    mDevice->Write(mCommandOut, packet, sizeof packet, "ReadI2c request");
    // One extra byte in front holds the status, so a 4-byte read asks for 5 bytes.
    std::vector<uint8_t> answer(1u + length);
    mDevice->Read(mReplyIn, answer.data(), static_cast<uint32_t>(answer.size()), "ReadI2c response");
    const i2c_err_t status = CheckI2cStatus(answer[0]);
    // On status 0 or 1 the caller's buffer is left untouched, unlike the FX2 version, which zeroes
    // it.
    if (status == kI2cSuccess)
        std::copy(answer.begin() + 1, answer.end(), data);
    return status;
}

uint64_t Fx2DeviceFeatures::ReadDeviceId()
{
    uint8_t bytes[8] = {};
    ReadEeprom(kDeviceIdOffset, bytes, 8);
    uint64_t id = 0;
    // Runs from the last byte down so that the first ends up lowest: bytes 01 02 followed by zeros
    // give 0x0201, or 513.
    for (int i = 7; i >= 0; --i)
        id = (id << 8) | bytes[i];
    return id;
}

// Works for both controllers, because ReadDeviceId and this write go through the virtual EEPROM
// methods. The shifts mirror the byte order of ReadDeviceId, and the read-back catches a write
// that did not stick.
void SetIdToDevice(Fx2DeviceFeatures& features, uint64_t id)
{
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(id >> (8 * i));
    features.WriteEeprom(kDeviceIdOffset, bytes);
    const uint64_t read = features.ReadDeviceId();
    if (read != id)
        throw RecoverableException(fmt::format("SetIdToDevice failed, {}, {}", id, read));
}

}  // namespace Zelkor
