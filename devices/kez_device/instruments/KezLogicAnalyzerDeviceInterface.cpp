/*
 * Carries out cable operations as transfers of 32-bit registers, which go through ReadWords and
 * WriteWords so that the starting register number is checked first. Byte data is packed four bytes
 * to a word, lowest byte first, and unpacked the same way. Flash operations select a page, move
 * data through the cache registers and poll a status register; the manufacturing page adds a
 * lookup of its index, and the metadata calls serialize a record into that page. Progress is held
 * in the cable's registers rather than in the object, so the order of writes within a method
 * matters.
 */
#include "kez_device/instruments/KezLogicAnalyzerDeviceInterface.h"

#include "kez_device/protocol/ByteBuffer.h"
#include "kez_device/protocol/KezErrors.h"
#include "kez_device/protocol/KezMetadataSerialization.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Zelkor {

using namespace SmartCableRegisters;

namespace {

void CheckRegister(SCRegister reg)
{
    ZELKOR_ASSERT_AS((reg & ~SC_PD_UVDM_REGISTER_MASK) == 0, "( register_number & ~SC_PD_UVDM_REGISTER_MASK ) == 0");
}

// Status bits as read from FlashCacheControl. Values written to the same register use a different
// layout (see WriteFlashPage), so these masks apply to reads only.
constexpr uint32_t kBusy = 1u << 0;
constexpr uint32_t kEraseError = 1u << 16;
constexpr uint32_t kCommitError = 1u << 17;
constexpr uint32_t kInvalidPage = 1u << 19;

// Rounds the word count up and leaves unused high bytes zero: 11 22 33 44 55 (hex) becomes
// 0x44332211 and 0x00000055. Empty input gives no words.
std::vector<uint32_t> ToWords(std::span<const uint8_t> bytes)
{
    std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        words[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
    return words;
}

}  // namespace

// The lambdas keep a reference to kez, so this object must not outlive it; the port is copied.
KezLogicAnalyzerDeviceInterface::KezLogicAnalyzerDeviceInterface(KezDeviceInterface& kez, uint8_t port, ChipClock clock)
    : KezLogicAnalyzerDeviceInterface(
          SmartCableRegisterAccess{
              [&kez, port](SCRegister reg, std::span<uint32_t> words) { kez.SmartCableReadPdUvdm(port, reg, words); },
              [&kez, port](SCRegister reg, std::span<const uint32_t> words) {
                  kez.SmartCableWritePdUvdm(port, reg, words);
              }},
          port, std::move(clock))
{
}

KezLogicAnalyzerDeviceInterface::KezLogicAnalyzerDeviceInterface(SmartCableRegisterAccess access, uint8_t port,
                                                                 ChipClock clock)
    : mAccess(std::move(access)), mPort(port), mClock(std::move(clock))
{
}

void KezLogicAnalyzerDeviceInterface::ReadWords(SCRegister reg, std::span<uint32_t> words)
{
    CheckRegister(reg);
    mAccess.read(reg, words);
}

void KezLogicAnalyzerDeviceInterface::WriteWords(SCRegister reg, std::span<const uint32_t> words)
{
    CheckRegister(reg);
    mAccess.write(reg, words);
}

void KezLogicAnalyzerDeviceInterface::ReadBytes(SCRegister reg, std::span<uint8_t> bytes)
{
    // Whole words are fetched even when the caller wants fewer bytes: a 6-byte read fetches two
    // words and drops the top two bytes of the second.
    std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
    ReadWords(reg, words);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
}

uint32_t KezLogicAnalyzerDeviceInterface::ReadRegister(SCRegister reg)
{
    uint32_t value = 0;
    ReadWords(reg, std::span<uint32_t>(&value, 1));
    return value;
}

void KezLogicAnalyzerDeviceInterface::WriteRegister(SCRegister reg, uint32_t value)
{
    WriteWords(reg, std::span<const uint32_t>(&value, 1));
}

void KezLogicAnalyzerDeviceInterface::WriteRegister(SCRegister reg, std::span<const uint8_t> bytes)
{
    const auto words = ToWords(bytes);
    WriteWords(reg, words);
}

// Scaling comes before the limits, so the limits apply to the DAC's own voltage. On an early
// revision 5 V becomes about 0.994 V and code 1233; limiting first would have cut the request to
// 3.3 V. From Rev0B on, 1.65 V gives 2047.5, truncated to 2047.
void KezLogicAnalyzerDeviceInterface::DigitalProbe_SetDacVoltage(int32_t boardRevision, double volts)
{
    ZLOG_DEBUG(Loggers::kez__sc, "Setting Smart Cable {} DAC voltage to {} V", mPort, volts);
    double v = boardRevision < static_cast<int32_t>(KezLaSmartCableBoardRevision::Rev0B) ? volts * EarlyRevisionDacScale
                                                                                         : volts;
    // A NaN request ends at 0 V like a negative one, never as an undefined conversion.
    if (!(v >= 0))
        v = 0;
    // Also catches positive infinity. Without this bound a large request would exceed uint16_t in
    // the conversion below, which is undefined for a floating-point value.
    if (v > 3.3)
        v = 3.3;
    const auto code = std::min<uint32_t>(static_cast<uint16_t>(std::trunc(v / 3.3 * 4095)), 4095);
    WriteRegister(DacCode, code);
}

void KezLogicAnalyzerDeviceInterface::DiffDigitalProbe_SetFrontEnd(
    const std::array<std::pair<uint8_t, uint8_t>, 4>& bits)
{
    // The first members fill bits 0 to 3 and the second members bits 4 to 7, so {1, 1} on channel
    // 2 alone gives 0x44.
    uint16_t word = 0;
    for (size_t i = 0; i < bits.size(); ++i)
    {
        // A larger value would spill into a neighbour: a 2 on channel 0 would set channel 1's bit.
        ZELKOR_ASSERT(bits[i].first <= 1 && bits[i].second <= 1, "front-end bits are 0 or 1");
        word = static_cast<uint16_t>(word | (bits[i].first << i) | (bits[i].second << (i + 4)));
    }
    WriteRegister(DacCode, word);
}

void KezLogicAnalyzerDeviceInterface::SetLedColor(uint8_t c0, uint8_t c1, uint8_t c2)
{
    // For example 0x10, 0x20, 0x30 gives 0x302010. The two LED registers are not adjacent, so they
    // take two separate writes.
    const uint32_t value = c0 | (static_cast<uint32_t>(c1) << 8) | (static_cast<uint32_t>(c2) << 16);
    WriteRegister(LedColorA, value);
    WriteRegister(LedColorB, value);
}

uint32_t KezLogicAnalyzerDeviceInterface::GetManufacturingPageIndex()
{
    // Starts out of range, so a read that left the value untouched would not pass for page 0.
    uint32_t index = 0xFFFFFFFF;
    ReadWords(ManufacturingPageIndex, std::span<uint32_t>(&index, 1));
    if (index <= MaxManufacturingPageIndex)
        return index;
    // The fallback reads the register that page operations write. Callers therefore fetch the
    // index before they overwrite FlashPageSelect.
    const uint32_t select = ReadRegister(FlashPageSelect);
    if (select == DefaultManufacturingPage)
        return select;
    throw DeviceError(fmt::format("Invalid mfg page index, you may need to update the LA firmware: {} != {}", select,
                                  DefaultManufacturingPage));
}

// The busy bit is tested first, so the invalid-page bit counts only once the cable has finished.
// The status is returned on the first read that is neither busy nor invalid.
uint32_t KezLogicAnalyzerDeviceInterface::WaitForFlashCache()
{
    for (int attempt = 0; attempt < PollCount; ++attempt)
    {
        const uint32_t status = ReadRegister(FlashCacheControl);
        if (status & kBusy)
        {
            mClock.Sleep(PollInterval);
            continue;
        }
        if (status & kInvalidPage)
            throw DeviceError("Invalid flash page index");
        return status;
    }
    throw DeviceError("Timed out waiting for LA flash cache read");
}

std::vector<uint8_t> KezLogicAnalyzerDeviceInterface::ReadFlashPage(uint32_t page, uint32_t sizeBytes)
{
    ZELKOR_ASSERT_AS(sizeBytes <= FlashPageSize, "size_bytes <= FlashPageSize");
    ZLOG_DEBUG(Loggers::kez__sc, "Reading flash page 0x{:0X} with size {}", page, sizeBytes);
    std::vector<uint8_t> result(sizeBytes, 0);
    // Consecutive registers take the two words: the page goes to FlashPageSelect and the 1 to
    // FlashPageFlags.
    const std::array<uint32_t, 2> command{page, 1};
    WriteWords(FlashPageSelect, command);
    // The cache must be ready before it is read; otherwise the bytes might not yet be those of the
    // selected page.
    WaitForFlashCache();
    ReadBytes(FlashCache, result);
    return result;
}

std::vector<uint8_t> KezLogicAnalyzerDeviceInterface::ReadManufacturingFlashPage(uint32_t sizeBytes)
{
    // Must come before the write of 0 below, because the lookup may have to read FlashPageSelect.
    const uint32_t page = GetManufacturingPageIndex();
    WriteRegister(FlashPageSelect, 0u);
    return ReadFlashPage(page, sizeBytes);
}

// The page, flag and control words go out before the data. Control is 2 for an erasing write, 0xA
// for a full page without erase, and 8 for a partial write, which then needs a second control
// write of 9 once its data is in the cache.
void KezLogicAnalyzerDeviceInterface::WriteFlashPage(uint32_t page, std::span<const uint8_t> bytes, bool erasePage,
                                                     bool flag)
{
    ZELKOR_ASSERT_AS(!(!erasePage && (bytes.size() % PDO_SIZE != 0)),
                     "!( !erase_page && ( page.size_bytes() % PDO_SIZE != 0 ) )",
                     "WritePdUvdm will zero-pad this write, possibly unintentionally overwriting data.");
    if (bytes.size() > FlashPageSize)
        throw DeviceError(fmt::format("Invalid page size {:#X}", bytes.size()));
    bool full = bytes.size() == FlashPageSize;
    // Declared outside the block because bytes may be pointed at it and is still used for the
    // cache write further down.
    std::vector<uint8_t> padded;
    if (erasePage && !full)
    {
        // An erasing write always sends a whole page, so short data is extended with 0xFF; this is
        // also why its length need not be a multiple of 4.
        padded.assign(FlashPageSize, 0xFF);
        std::copy(bytes.begin(), bytes.end(), padded.begin());
        bytes = padded;
        full = true;
    }
    uint32_t control = (full ? 2u : 0u) | (erasePage ? 0u : 8u);
    const std::array<uint32_t, 3> command{page, flag ? 1u : 0u, control};
    WriteWords(FlashPageSelect, command);
    WriteRegister(FlashCache, bytes);
    if (!full)
    {
        // Bit 0 is added only now, after the cache has received the data; a full page skips this
        // step.
        control |= 1;
        WriteRegister(FlashCacheControl, control);
    }
    for (int attempt = 0;; ++attempt)
    {
        const uint32_t status = ReadRegister(FlashCacheControl);
        // Error bits are tested before the busy bit, so a failed erase or commit ends the wait at
        // once even if the cable still reports busy.
        if (status & kEraseError)
            throw DeviceError(fmt::format("Flash page erase error {:#X}", status));
        if (status & kCommitError)
            throw DeviceError(fmt::format("Flash page commit error {:#X}", status));
        if (status & kBusy)
        {
            mClock.Sleep(PollInterval);
            if (attempt + 1 >= PollCount)
                throw DeviceError("Timed out waiting for LA flash cache commit");
            continue;
        }
        if (status & kInvalidPage)
            throw DeviceError(fmt::format("Invalid flash page index {}, status {:#X}", page, status));
        return;
    }
}

// Only the caller's bytes are compared, not the 0xFF padding after them. A mismatch throws after
// the page has been rewritten, and the former content is not restored.
void KezLogicAnalyzerDeviceInterface::EraseAndWriteManufacturingFlashPage(std::span<const uint8_t> bytes)
{
    uint32_t page = GetManufacturingPageIndex();
    ZLOG_DEBUG(Loggers::kez__sc, "Writing flash page");
    WriteFlashPage(page, bytes, true, false);
    ZLOG_DEBUG(Loggers::kez__sc, "Flash page written, reading back for validation");
    // Looked up again while FlashPageSelect still has the value from the write, before it is set
    // to 0.
    page = GetManufacturingPageIndex();
    WriteRegister(FlashPageSelect, 0u);
    const auto readBack = ReadFlashPage(page, FlashPageSize);
    if (readBack.size() < bytes.size() || !std::equal(bytes.begin(), bytes.end(), readBack.begin()))
        throw DeviceError("Manufacturing flash page verification failed");
    ZLOG_DEBUG(Loggers::kez__sc, "Flash page validated");
}

// The erase is finished when EraseCount reads 0. The wait is bounded by elapsed time rather than
// by a number of polls, and the time is checked only after a nonzero read.
void KezLogicAnalyzerDeviceInterface::WaitForErase()
{
    const auto start = mClock.Now();
    while (ReadRegister(EraseCount) != 0)
        if (mClock.Now() - start > EraseTimeout)
            throw DeviceError("Timed out waiting for LA flash page erase");
}

// Runs two rounds from the same first page, one with a count of 1 and one with the full count,
// each waited for before the next register write.
void KezLogicAnalyzerDeviceInterface::ErasePages(uint32_t firstPage, uint32_t count)
{
    if (firstPage > 0xFF)
        throw DeviceError(fmt::format("Invalid erase page number {:#X}", firstPage));
    // WaitForErase takes a count of 0 as finished, so a request for 0 pages could not be told from
    // a completed one.
    if (count == 0)
        throw DeviceError(fmt::format("Invalid erase page count {:#X}", count));
    // Page 0x12 gives 0xE5A50012.
    const uint32_t command = firstPage | (EraseGuard << 16);
    // The count is written before the command, so it is in place when the command arrives.
    WriteRegister(EraseCount, 1u);
    WriteRegister(EraseCommand, command);
    WaitForErase();
    WriteRegister(EraseCount, count);
    WriteRegister(EraseCommand, command);
    WaitForErase();
    // Read back, the command register holds an error code, with 0 for success.
    if (const uint32_t error = ReadRegister(EraseCommand); error != 0)
        throw DeviceError(fmt::format("Flash page erase: error {:#X}", error));
}

KezLaSmartCableMetadata KezLogicAnalyzerDeviceInterface::ReadMetadata()
{
    auto bytes = ReadManufacturingFlashPage(KezLaSmartCableMetadata::SizeBytes);
    // This constructor form is used for decoding; WriteMetadata passes a write mode to reach the
    // same serializer in the other direction.
    KezFirmware::ByteBuffer buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    KezLaSmartCableMetadata metadata;
    const MetadataResult result = SerializeKezLaSmartCableMetadata(&buffer, &metadata);
    if (result != MetadataResult::Success)
    {
        const std::string name(EnumToName(result));
        ZLOG_ERROR(Loggers::kez__sc, "Failed to serialize metadata: {}", name);
        throw KezSerializationError(name);
    }
    return metadata;
}

void KezLogicAnalyzerDeviceInterface::WriteMetadata(const KezLaSmartCableMetadata& metadata)
{
    std::vector<uint8_t> bytes(4096, 0);
    KezFirmware::ByteBuffer buffer(KezFirmware::ByteBufferMode_Write, bytes.data(),
                                   static_cast<uint32_t>(bytes.size()));
    // The serializer takes a non-const pointer because it serves both directions, so it works on a
    // copy.
    KezLaSmartCableMetadata copy = metadata;
    const MetadataResult result = SerializeKezLaSmartCableMetadata(&buffer, &copy);
    if (result != MetadataResult::Success)
    {
        const std::string name(EnumToName(result));
        ZLOG_ERROR(Loggers::kez__sc, "Failed to serialize metadata: {}", name);
        throw KezSerializationError(name);
    }
    ZLOG_DEBUG(Loggers::kez__sc, "Writing metadata");
    // Only the bytes up to the buffer's position are sent, not the whole scratch buffer; the
    // erasing write pads the rest of the page.
    EraseAndWriteManufacturingFlashPage(std::span<const uint8_t>(bytes.data(), buffer.position));
}

void KezLogicAnalyzerDeviceInterface::I2cTunnelTransfer(uint8_t address, uint8_t option, std::span<const uint8_t> write,
                                                        std::span<uint8_t> read)
{
    if (read.size() > MaxTunnelBytes)
        throw DeviceError(fmt::format("Tunnel read size too large: {}", read.size()));
    if (write.size() > MaxTunnelBytes)
        throw DeviceError(fmt::format("Tunnel write size too large: {}", write.size()));
    // The words are a zero, the sizes (read low, write high) and the addressing word. Reading 4
    // and writing 2 bytes at address 0x50 with option 0 gives 0, 0x00020004 and 0x8A0.
    const std::array<uint32_t, 3> command{
        0u, static_cast<uint32_t>(read.size()) | (static_cast<uint32_t>(write.size()) << 16),
        0x800u | ((address & 0x7Fu) << 1) | (static_cast<uint32_t>(option) << 8)};
    WriteWords(I2cTunnelCommand, command);
    if (!write.empty())
        WriteRegister(I2cTunnelWriteData, write);
    for (int attempt = 0;; ++attempt)
    {
        std::array<uint32_t, 2> status{};
        ReadWords(I2cTunnelStatus, status);
        // The error word is checked before the done bit, so a transfer that finished with an error
        // still throws. Bit 7 of the second word tells a NAK from other errors.
        if (status[0] != 0)
        {
            const std::string message = fmt::format("I2c tunnel error code {:#X}", status[0]);
            if (status[1] & 0x80)
                throw SmartCableNakError(message);
            throw DeviceError(message);
        }
        if (status[1] & 1)
            break;
        if (attempt + 1 >= PollCount)
            throw DeviceError(fmt::format("I2c tunnel op timed out {:#X}", status[1]));
        mClock.Sleep(PollInterval);
    }
    // The read data is fetched only after the done bit has been seen.
    if (!read.empty())
        ReadBytes(I2cTunnelReadData, read);
}

}  // namespace Zelkor
