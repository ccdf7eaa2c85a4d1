/*
 * Drives a serial NOR flash by building command bytes for an injected transaction function, and on
 * top of that reads and replaces the boot image, the metadata record and the assert log. Erase and
 * program steps share one pattern: write enable, the command, then status polling until the chip
 * is idle. Longer transfers are cut into page programs and short reads. The object keeps only the
 * transaction function and the clock, so what matters is the state of the chip: an area must be
 * erased before it is programmed. A firmware update keeps the boot stub at address 0 while the
 * rest is rewritten.
 */
#include "kez_device/component/KezSpiFlash.h"

#include "kez_device/protocol/KezErrors.h"
#include "kez_device/protocol/KezMetadataSerialization.h"

#include "base_device/DeviceErrors.h"
#include "firmware/ControllerPrograms.h"
#include "firmware/KezImages.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Timing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace Zelkor {

using namespace std::chrono_literals;

namespace {

namespace Command {
constexpr uint8_t WriteEnable = 0x06;
constexpr uint8_t PageProgram = 0x02;
constexpr uint8_t Read = 0x03;
constexpr uint8_t Status = 0x05;
constexpr uint8_t SectorErase = 0x20;
constexpr uint8_t BlockErase32 = 0x52;
constexpr uint8_t ChipErase = 0xC7;
constexpr uint8_t JedecId = 0x9F;
}  // namespace Command

constexpr uint32_t kPageProgramTimeoutMs = 1000;
constexpr uint32_t kSectorEraseTimeoutMs = 1000;
constexpr uint32_t kBlockEraseTimeoutMs = 4000;
constexpr uint32_t kChipEraseTimeoutMs = 35000;
constexpr uint32_t kFirstSectorPages = FlashConstants::SectorSize / FlashConstants::PageSize;  // 16

// The address goes out as three bytes, highest first, so bits above 23 are dropped. A sector erase
// at 0xFF000 becomes 20 0F F0 00.
std::array<uint8_t, 4> WithAddress(uint8_t command, uint32_t address)
{
    return {command, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}

// Shared exit for reading and writing metadata; it always throws, so callers may treat the record
// as valid after the check.
void FailMetadata(MetadataResult result)
{
    ZLOG_WARN(Loggers::kez, "Failed to serialize metadata: {}", result);
    throw MetadataError(result);
}

}  // namespace

// The span points into the loaded program's bytes, and the same pointer is stored as the image's
// owner; without it the span would dangle once the local program goes away.
KezFirmwareImage GetKezFirmwareImage()
{
    const ControllerProgram program = LoadControllerProgram(DeviceType::Kez);
    return {"1.0.54", KezFirmwareVersion{1, 0, 54}, std::span<const uint8_t>(*program.bytes), program.bytes};
}

// There is no version and no owner here, so the stub's bytes have to outlive the image by
// themselves.
KezFirmwareImage GetKezBootFirmwareImage() { return {"boot", std::nullopt, GetKezBootStub(), nullptr}; }

namespace {

KezFirmwareImage SpareImage(uint8_t major)
{
    const ControllerProgram program = LoadKezSpareProgram(major);
    return {fmt::format("v{}.0.0", major), KezFirmwareVersion{major, 0, 0}, std::span<const uint8_t>(*program.bytes),
            program.bytes};
}

}  // namespace

KezFirmwareImage GetKezFirmwareImageV0() { return SpareImage(0); }

KezFirmwareImage GetKezFirmwareImageV99() { return SpareImage(99); }

KezSpiFlash::KezSpiFlash(TransactionFunction transaction, ChipClock clock)
    : mTransaction(std::move(transaction)), mClock(std::move(clock))
{
}

// The single path to the chip: the other methods come through here, and the write-protect argument
// is 0 for all of them.
KezFirmware::CmdResponse KezSpiFlash::Transact(std::span<const uint8_t> transmit, uint16_t receiveLength)
{
    return mTransaction(0, transmit, receiveLength);
}

// A NOR flash drops its write-enable latch after a completed program or erase, so this has to be
// sent again directly before each such command; otherwise the chip ignores the command.
void KezSpiFlash::WriteEnable()
{
    const uint8_t command = Command::WriteEnable;
    Transact(std::span<const uint8_t>(&command, 1), 0);
}

// Bit 0 of the status byte stays set while the chip is busy. The bit is tested before the elapsed
// time, so there is at least one poll, and a chip found ready counts as success even when the
// limit has already passed.
bool KezSpiFlash::WaitReady(uint32_t timeoutMs)
{
    const auto start = mClock.Now();
    const uint8_t command = Command::Status;
    while (true)
    {
        const KezFirmware::CmdResponse status = Transact(std::span<const uint8_t>(&command, 1), 1);
        if (status.length < 1)
            throw DeviceError("SPI flash status read returned no data");
        if ((status.data[0] & 0x01) == 0)
            return true;
        if (mClock.Now() - start > std::chrono::milliseconds(timeoutMs))
            return false;
        mClock.Sleep(500us);
    }
}

// Wipes the whole chip, including the metadata record and the assert log, so read out whatever
// must survive first.
bool KezSpiFlash::ChipErase()
{
    ZLOG_INFO(Loggers::main, "[SPI Flash] ChipErase");
    WriteEnable();
    const uint8_t command = Command::ChipErase;
    Transact(std::span<const uint8_t>(&command, 1), 0);
    return WaitReady(kChipEraseTimeoutMs);
}

bool KezSpiFlash::SectorErase(uint32_t address)
{
    ZELKOR_ASSERT(address % FlashConstants::SectorSize == 0, "Address must be at the beginning of a sector");
    ZLOG_INFO(Loggers::main, "[SPI Flash] SectorErase(address={})", address);
    WriteEnable();
    Transact(WithAddress(Command::SectorErase, address), 0);
    return WaitReady(kSectorEraseTimeoutMs);
}

// The block at 0xF8000 also contains the assert log and the metadata, so erasing it removes both.
bool KezSpiFlash::BlockErase32K(uint32_t address)
{
    ZELKOR_ASSERT(address % FlashConstants::Block32Size == 0, "Address must be at the beginning of a 32KB block");
    ZLOG_INFO(Loggers::main, "[SPI Flash] BlockErase32(address={})", address);
    WriteEnable();
    Transact(WithAddress(Command::BlockErase32, address), 0);
    return WaitReady(kBlockEraseTimeoutMs);
}

// Programming can only turn 1 bits into 0, so the target must have been erased. The range must
// also stay inside one page, because the chip wraps to the start of the same page instead of
// moving on to the next; MultiWrite does that splitting.
bool KezSpiFlash::ProgramPage(uint32_t address, const uint8_t* data, uint16_t data_length)
{
    ZELKOR_ASSERT(data_length > 0);
    ZELKOR_ASSERT(data_length <= FlashConstants::PageSize);
    WriteEnable();
    std::array<uint8_t, 4 + FlashConstants::PageSize> transmit{};
    const auto header = WithAddress(Command::PageProgram, address);
    std::copy(header.begin(), header.end(), transmit.begin());
    std::copy(data, data + data_length, transmit.begin() + 4);
    // Only the header and the bytes given are sent, not the zero padding behind them, so the
    // remainder of the page keeps its contents.
    Transact(std::span<const uint8_t>(transmit.data(), 4u + data_length), 0);
    return WaitReady(kPageProgramTimeoutMs);
}

void KezSpiFlash::MultiWrite(uint32_t address, std::span<const uint8_t> data)
{
    // The sum is made in 64 bits so that a large size cannot wrap around and pass the check.
    const uint64_t end_address = uint64_t{address} + data.size();
    ZELKOR_ASSERT(end_address <= FlashConstants::MaxAddress);
    uint32_t at = address;
    while (at < end_address)
    {
        // A piece ends at the next page boundary or at the end of the data. Writing 32 bytes at
        // 0x1F0 gives 16 bytes up to 0x200 and then 16 more from there.
        const uint32_t pieceEnd = static_cast<uint32_t>(
            std::min<uint64_t>(end_address, (at / FlashConstants::PageSize + 1) * FlashConstants::PageSize));
        ProgramPage(at, data.data() + (at - address), static_cast<uint16_t>(pieceEnd - at));
        at = pieceEnd;
    }
}

KezFirmware::CmdResponse KezSpiFlash::Read(uint32_t address, uint16_t data_length)
{
    ZELKOR_ASSERT(data_length <= FlashConstants::MaxTranserSize);
    ZELKOR_ASSERT(address <= FlashConstants::MaxAddress);
    ZELKOR_ASSERT(address + data_length <= FlashConstants::MaxAddress);
    return Transact(WithAddress(Command::Read, address), data_length);
}

// Advances by what each reply really holds, so short replies just cause more reads. With full
// replies, 4096 bytes take 16 reads of 255 and one of 16. A length of 0 gives an empty vector
// without touching the chip.
std::vector<uint8_t> KezSpiFlash::MultiRead(uint32_t address, uint32_t data_length)
{
    ZELKOR_ASSERT(address <= FlashConstants::MaxAddress);
    ZELKOR_ASSERT(address + data_length <= FlashConstants::MaxAddress);
    std::vector<uint8_t> bytes;
    bytes.reserve(data_length);
    uint32_t at = address;
    uint32_t remaining = data_length;
    while (remaining > 0)
    {
        const auto asked = static_cast<uint16_t>(std::min(remaining, FlashConstants::MaxTranserSize));
        const KezFirmware::CmdResponse reply = Read(at, asked);
        // A reply without data would never advance; one with more than asked cannot be right.
        if (reply.length == 0)
            throw DeviceError(fmt::format("SPI flash read at address {} returned no data", at));
        if (reply.length > asked)
            throw DeviceError(
                fmt::format("SPI flash read at address {} returned {} bytes, asked for {}", at, reply.length, asked));
        bytes.insert(bytes.end(), reply.data, reply.data + reply.length);
        at += reply.length;
        remaining -= reply.length;
    }
    return bytes;
}

JedecId KezSpiFlash::ReadJedecId()
{
    const uint8_t command = Command::JedecId;
    const KezFirmware::CmdResponse reply = Transact(std::span<const uint8_t>(&command, 1), 3);
    if (reply.length < 3)
        throw DeviceError(fmt::format("SPI flash JEDEC id reply has {} bytes, expected 3", reply.length));
    // The device id is sent high byte first: a reply of 01 02 03 gives manufacturer 1 and device
    // 0x0203.
    return {reply.data[0], static_cast<uint16_t>(reply.data[1] * 256 + reply.data[2])};
}

CypressImageType KezSpiFlash::ReadCypressImageType()
{
    const std::vector<uint8_t> data = MultiRead(0, BOOTLOADER_IMAGE_SIZE_BYTES);
    ZELKOR_ASSERT(data.size() == BOOTLOADER_IMAGE_SIZE_BYTES);
    // The first two bytes must be the letters CY and bit 0 of the third must be clear before the
    // fourth byte is used to tell the image types apart.
    if (data[0] != 'C' || data[1] != 'Y' || (data[2] & 0x01) != 0)
        return CypressImageType::Unrecognized;
    if (data[3] == 0xB0)
        return CypressImageType::FullImage;
    if (data[3] == 0xB2)
        return CypressImageType::UsbBootloader;
    return CypressImageType::Unrecognized;
}

KezDeviceMetadataNullable KezSpiFlash::ParseMetadata(std::span<const uint8_t> bytes)
{
    // The buffer takes a 32-bit length, so a larger span is clamped rather than truncated to an
    // arbitrary small number.
    KezFirmware::ByteBuffer bb(bytes.data(), static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX)));
    KezDeviceMetadataNullable metadata;
    const MetadataResult result = SerializeKezDeviceMetadata(&bb, &metadata);
    if (result != MetadataResult::Success)
        FailMetadata(result);
    return metadata;
}

std::vector<uint8_t> KezSpiFlash::ReadMetadataBytes()
{
    return MultiRead(FlashConstants::MetadataAddress, FlashConstants::SectorSize);
}

KezDeviceMetadataNullable KezSpiFlash::ReadMetadata() { return ParseMetadata(ReadMetadataBytes()); }

void KezSpiFlash::WriteMetadata(const KezDeviceMetadataNullable& metadata)
{
    ZLOG_INFO(Loggers::main, "Writing metadata");
    std::vector<uint8_t> buffer(kKezMainMetadataBufferBytes, 0);
    KezFirmware::ByteBuffer bb(KezFirmware::ByteBufferMode_Write, buffer.data(), kKezMainMetadataBufferBytes);
    // The same serializer reads and writes, depending on how the buffer was built, and takes a
    // mutable record; the copy keeps the caller's const.
    KezDeviceMetadataNullable copy = metadata;
    const MetadataResult result = SerializeKezDeviceMetadata(&bb, &copy);
    if (result != MetadataResult::Success)
        FailMetadata(result);
    ZLOG_INFO(Loggers::main, "{:x} {:x} {:x} {:x}", buffer[0], buffer[1], buffer[2], buffer[3]);
    // The erase comes only after serialization has succeeded, so a record that cannot be
    // serialized leaves the old one in place. Only the bytes actually produced are then
    // programmed.
    SectorErase(FlashConstants::MetadataAddress);
    MultiWrite(FlashConstants::MetadataAddress, std::span<const uint8_t>(buffer.data(), bb.position));
}

std::optional<std::string> KezSpiFlash::RequestLastAssertLog()
{
    // Two sectors in one go: the 8184-byte ring followed by two little-endian words at offsets
    // 8184 and 8188.
    const std::vector<uint8_t> data = MultiRead(FlashConstants::AssertLogAddress, 8192);
    ZLOG_INFO(Loggers::device, "data size: {}", data.size());
    const auto word = [&](std::size_t at) {
        return static_cast<uint32_t>(data[at]) | (static_cast<uint32_t>(data[at + 1]) << 8) |
               (static_cast<uint32_t>(data[at + 2]) << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
    };
    const uint32_t last_log_msg_ms = word(8184);
    const uint32_t log_start_index = word(8188);
    ZLOG_INFO(Loggers::device, "Last assert log: last_log_msg_ms={}, log_start_index={}", last_log_msg_ms,
              log_start_index);
    // After ClearAssertLog the index reads as 0xFFFFFFFF, so an erased log ends up here. An index
    // equal to the ring size is accepted: the first part is then empty and the text is the ring
    // from its start.
    if (log_start_index > FlashConstants::AssertLogRingBytes)
    {
        ZLOG_CRITICAL(Loggers::device, "Last assert log start index is too large, ignoring: {}", log_start_index);
        return std::nullopt;
    }
    const auto ring = data.begin();
    // Unrolls the ring: with start index 100 the text is characters 100 to 8183, then 0 to 99. Its
    // length is 8184 in any case.
    std::string text(ring + log_start_index, ring + FlashConstants::AssertLogRingBytes);
    text.append(ring, ring + log_start_index);
    return text;
}

void KezSpiFlash::ClearAssertLog()
{
    SectorErase(0xFD000);
    SectorErase(0xFE000);
}

void KezSpiFlash::WriteFirmware(const KezFirmwareImage& image, ProgressFunction progress)
{
    if (!progress)
        progress = [](double) {};
    const std::span<const uint8_t> bytes = image.mData;
    const std::span<const uint8_t> stub = GetKezBootStub();
    // The image may come from a file: refuse it, never end the process.
    if (bytes.size() >= FlashConstants::MetadataAddress)
        throw DeviceError("Firmware must fit in region before metadata");
    // The last step programs 16 full pages from the image without checking its size, so a shorter
    // image would be read past its end.
    if (bytes.size() < FlashConstants::SectorSize)
        throw DeviceError(fmt::format("Firmware image of {} bytes is shorter than its first sector", bytes.size()));
    ZELKOR_ASSERT(stub.size() <= FlashConstants::PageSize, "Boot firmware must fit in 1 page (256 bytes)");

    const auto start = mClock.Now();
    ZLOG_INFO(Loggers::main, "Writing Firmware {}", image.name);
    progress(0.01);

    // From here until the last step, a restart finds the stub at address 0 rather than a
    // half-written image.
    TimeThis("Program first page", [&] {
        SectorErase(0);
        ProgramPage(0, stub.data(), static_cast<uint16_t>(stub.size()));
    });
    progress(0.05);

    TimeThis("Erase blocks", [&] {
        // Rounds up to whole 32 KB blocks: 100000 bytes give 131072, so blocks 1 to 3 are erased
        // below. Above 0xF8000 bytes the result is 0x100000, a range that includes the metadata.
        const uint64_t end = (bytes.size() + FlashConstants::Block32Size - 1) / FlashConstants::Block32Size *
                             FlashConstants::Block32Size;
        if (end >= FlashConstants::MetadataAddress)
            throw DeviceError("Firmware must not go into last block that metadata resides in. If this happens, add "
                              "support for doing a more granular erase.");
        // Block 0 is cleared sector by sector from sector 1, since a block erase would take the
        // stub in sector 0 with it.
        for (uint32_t sector = 1; sector < FlashConstants::Block32Size / FlashConstants::SectorSize; ++sector)
            SectorErase(sector * FlashConstants::SectorSize);
        for (uint64_t i = 1; i < end / FlashConstants::Block32Size; ++i)
            BlockErase32K(static_cast<uint32_t>(i * FlashConstants::Block32Size));
    });
    progress(0.1);

    const std::size_t pages = (bytes.size() + FlashConstants::PageSize - 1) / FlashConstants::PageSize;
    TimeThis("Program firmware", [&] {
        // Starts behind the first sector, which still holds the stub. For 100000 bytes there are
        // 391 pages, and the last one, at offset 99840, carries the remaining 160 bytes.
        for (std::size_t i = kFirstSectorPages; i < pages; ++i)
        {
            const std::size_t offset = i * FlashConstants::PageSize;
            const auto length =
                static_cast<uint16_t>(std::min<std::size_t>(FlashConstants::PageSize, bytes.size() - offset));
            ProgramPage(static_cast<uint32_t>(offset), bytes.data() + offset, length);
            progress(0.1 + 0.85 * static_cast<double>(i) / static_cast<double>(pages));
        }
    });

    // Replaces the stub with the real start of the image once the rest is in place; moving this
    // earlier would expose an incomplete image to the boot.
    TimeThis("Program first sector", [&] {
        SectorErase(0);
        for (uint32_t i = 0; i < kFirstSectorPages; ++i)
            ProgramPage(i * FlashConstants::PageSize, bytes.data() + i * FlashConstants::PageSize,
                        FlashConstants::PageSize);
    });
    progress(1.0);
    const double seconds = std::chrono::duration<double>(mClock.Now() - start).count();
    ZLOG_INFO(Loggers::main, "[SPI Flash] Finished programming flash, took {}s", seconds);
}

// Sends a bare command byte with neither write enable nor a wait for ready; a caller that needs
// them must add them.
KezFirmware::CmdResponse KezSpiFlash::SendCommand(uint8_t command, uint16_t receiveLength)
{
    return Transact(std::span<const uint8_t>(&command, 1), receiveLength);
}

}  // namespace Zelkor
