#pragma once
// The driver of the main board's 1 MiB SPI NOR flash, from which the USB controller boots.
// The host reaches it only through the controller firmware: one SPI transaction per
// firmware request, made by the injected transaction function (bytes clocked out, then a
// number of bytes clocked in and returned as the reply's data).
//
// Layout:
//   0x00000..         the controller's boot image (at most 0xF8000 bytes), or during an
//                     update the 8-byte boot stub
//   0xFD000..0xFEFF7  assert log: a ring of 8184 characters kept by the controller firmware
//   0xFEFF8           u32 last_log_msg_ms;  0xFEFFC  u32 log_start_index (oldest character)
//   0xFF000..0xFFFFF  the main board's metadata record
//
// Erase and program steps report by their result (true when the chip became ready in
// time); transaction errors propagate; address preconditions are assertions. Device bytes
// that cannot be right (a read reply without data or with more than asked, a short status
// or id reply) are DeviceErrors. Waits use the injected clock.

#include "kez_device/component/ChipTransport.h"
#include "kez_device/protocol/FirmwareMessages.h"
#include "kez_device/protocol/KezFirmwareVersion.h"
#include "kez_device/protocol/KezMetadata.h"

#include "zelkor_base/Enum.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Zelkor {

namespace FlashConstants {
inline constexpr uint32_t MaxAddress = 0x100000;
inline constexpr uint32_t PageSize = 256;
inline constexpr uint32_t SectorSize = 0x1000;
inline constexpr uint32_t Block32Size = 0x8000;
inline constexpr uint32_t MetadataAddress = 0xFF000;
inline constexpr uint32_t MaxTranserSize = 255;  // the largest read per transaction
inline constexpr uint32_t AssertLogAddress = 0xFD000;
inline constexpr uint32_t AssertLogRingBytes = 8184;
}  // namespace FlashConstants

inline constexpr uint32_t BOOTLOADER_IMAGE_SIZE_BYTES = 8;

ZELKOR_ENUM_TYPED(CypressImageType, int32_t, UsbBootloader = 0, FullImage = 1, Unrecognized = 2)

struct JedecId
{
    uint8_t manufacturerId = 0;
    uint16_t deviceId = 0;
    friend bool operator==(const JedecId&, const JedecId&) = default;
};

// A controller program to write to the flash; `storage` keeps the bytes of mData alive.
struct KezFirmwareImage
{
    std::string name;
    std::optional<KezFirmwareVersion> version;
    std::span<const uint8_t> mData;
    std::shared_ptr<const void> storage;
};

// The instrument's controller program "1.0.54" (the file Kez.img of ZELKOR_FIRMWARE_DIR, or
// the placeholder); throws FirmwareImageError for an unreadable file.
KezFirmwareImage GetKezFirmwareImage();
// "boot": the 8-byte boot stub.
KezFirmwareImage GetKezBootFirmwareImage();
// The spare programs "v0.0.0" and "v99.0.0" (KezImages.h), which no flow selects; as above,
// throw FirmwareImageError for an unreadable file.
KezFirmwareImage GetKezFirmwareImageV0();
KezFirmwareImage GetKezFirmwareImageV99();

class KezSpiFlash
{
public:
    using TransactionFunction = std::function<KezFirmware::CmdResponse(
        uint8_t writeProtect, std::span<const uint8_t> transmit, uint16_t receiveLength)>;
    using ProgressFunction = std::function<void(double)>;

    explicit KezSpiFlash(TransactionFunction transaction, ChipClock clock = {});

    bool ChipErase();                      // ready within 35000 ms
    bool SectorErase(uint32_t address);    // a multiple of 0x1000; 1000 ms
    bool BlockErase32K(uint32_t address);  // a multiple of 0x8000; 4000 ms
    // 1..256 bytes within one page; 1000 ms.
    bool ProgramPage(uint32_t address, const uint8_t* data, uint16_t data_length);
    // One page program per piece up to the next 256-byte boundary.
    void MultiWrite(uint32_t address, std::span<const uint8_t> data);
    // At most 255 bytes.
    KezFirmware::CmdResponse Read(uint32_t address, uint16_t data_length);
    // Exactly data_length bytes, in reads of at most 255.
    std::vector<uint8_t> MultiRead(uint32_t address, uint32_t data_length);
    // Status polls every 500 us; false once more than the time-out has passed.
    bool WaitReady(uint32_t timeoutMs);
    JedecId ReadJedecId();
    CypressImageType ReadCypressImageType();

    // MetadataError (after a warning) when the bytes hold no valid main-board record.
    static KezDeviceMetadataNullable ParseMetadata(std::span<const uint8_t> bytes);
    KezDeviceMetadataNullable ReadMetadata();
    std::vector<uint8_t> ReadMetadataBytes();
    void WriteMetadata(const KezDeviceMetadataNullable& metadata);

    // The ring, oldest text first; nothing when the start index is out of range.
    std::optional<std::string> RequestLastAssertLog();
    void ClearAssertLog();

    // Stub first, the firmware from its 17th page on, the first sector last. Refuses an
    // image that would reach the metadata or that is shorter than one sector (DeviceError).
    void WriteFirmware(const KezFirmwareImage& image, ProgressFunction progress);

    KezFirmware::CmdResponse SendCommand(uint8_t command, uint16_t receiveLength);

private:
    KezFirmware::CmdResponse Transact(std::span<const uint8_t> transmit, uint16_t receiveLength);
    void WriteEnable();

    TransactionFunction mTransaction;
    ChipClock mClock;
};

}  // namespace Zelkor
