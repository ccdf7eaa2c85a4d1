#pragma once
// The host's view onto one smart cable: its 14-bit register file reached through the
// instrument firmware's USB Power Delivery vendor messages, and the cable operations built on
// it (threshold DAC, differential front end, port colour, flash pages through the cable's
// 2 KiB page cache, the manufacturing page with the cable's identity record, page erase and
// an I2C tunnel).
//
// No state of its own and no thread: it is built on the stack for one use, inside the
// device's interface lock (KezDevice::WithInterface or WithInterfaceNoErrorHandling), and its
// waits (2 ms polls, at most 25 of them; at most 5 s for an erase) sleep with that lock held.
// Every failure is a DeviceError (or a subclass: SmartCableNakError for a NAK on the cable's
// I2C bus, FirmwareError and KezSerializationError from the transfers); nothing is retried
// and a failed step leaves the cable as it was left. Log lines go to `kez__sc`.
//
// Arguments that come from outside the program (a transfer size, a page number) are refused
// with a DeviceError before anything is sent; register numbers beyond 14 bits, a page read
// longer than a page and front-end bits other than 0 or 1 are programming errors.

#include "kez_device/KezDeviceInterface.h"
#include "kez_device/component/ChipTransport.h"
#include "kez_device/models/ProbeConfigurationMapping.h"
#include "kez_device/protocol/KezMetadata.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace Zelkor {

// Register access of one port: read or write consecutive registers, one 32-bit word each
// (register 0x2003 never advances; 0x31FF wraps to 0x3000). The system's form goes through
// KezDeviceInterface::SmartCableReadPdUvdm/WritePdUvdm; tests may talk to a cable directly.
struct SmartCableRegisterAccess
{
    std::function<void(SCRegister, std::span<uint32_t>)> read;
    std::function<void(SCRegister, std::span<const uint32_t>)> write;
};

namespace SmartCableRegisters {
inline constexpr SCRegister DacCode = 0x0008;
inline constexpr SCRegister LedColorB = 0x0009;
inline constexpr SCRegister LedColorA = 0x000B;
inline constexpr SCRegister EraseCount = 0x2007;
inline constexpr SCRegister EraseCommand = 0x2008;
inline constexpr SCRegister ManufacturingPageIndex = 0x2B04;
inline constexpr SCRegister I2cTunnelCommand = 0x2C01;
inline constexpr SCRegister I2cTunnelWriteData = 0x2C04;
inline constexpr SCRegister I2cTunnelStatus = 0x2C83;
inline constexpr SCRegister I2cTunnelReadData = 0x2C85;
inline constexpr SCRegister FlashPageSelect = 0x2FF1;
inline constexpr SCRegister FlashPageFlags = 0x2FF2;
inline constexpr SCRegister FlashCacheControl = 0x2FF3;
inline constexpr SCRegister FlashCache = 0x3000;
}  // namespace SmartCableRegisters

class KezLogicAnalyzerDeviceInterface : public ProbeCableOperations
{
public:
    static constexpr uint32_t FlashPageSize = 2048;
    static constexpr uint32_t PDO_SIZE = 4;
    static constexpr uint32_t MaxTunnelBytes = 492;
    static constexpr uint32_t MaxManufacturingPageIndex = 5120;
    static constexpr uint32_t DefaultManufacturingPage = 255;
    static constexpr int PollCount = 25;
    static constexpr std::chrono::milliseconds PollInterval{2};
    static constexpr std::chrono::seconds EraseTimeout{5};
    // High half of EraseCommand: the cable erases only with this value beside the page.
    static constexpr uint32_t EraseGuard = 0xE5A5;
    // Revisions before Rev0B divide the threshold on the board before the DAC.
    static constexpr double EarlyRevisionDacScale = 0.198813056379822;

    KezLogicAnalyzerDeviceInterface(KezDeviceInterface& kez, uint8_t port, ChipClock clock = {});
    KezLogicAnalyzerDeviceInterface(SmartCableRegisterAccess access, uint8_t port, ChipClock clock = {});

    uint8_t Port() const { return mPort; }

    uint32_t ReadRegister(SCRegister reg);
    void WriteRegister(SCRegister reg, uint32_t value);
    // A trailing partial word is padded with zero bytes.
    void WriteRegister(SCRegister reg, std::span<const uint8_t> bytes);

    // Threshold DAC: volts scaled for revisions below 3, limited to 0..3.3 V, code
    // trunc(v / 3.3 x 4095) written to DacCode.
    void DigitalProbe_SetDacVoltage(int32_t boardRevision, double volts) override;
    // Bit i = bit A of channel i, bit i + 4 = bit B; written to DacCode.
    void DiffDigitalProbe_SetFrontEnd(const std::array<std::pair<uint8_t, uint8_t>, 4>& bits) override;
    uint32_t ReadDacCode() override { return ReadRegister(SmartCableRegisters::DacCode); }
    // c0 | c1 << 8 | c2 << 16 to LedColorA, then LedColorB.
    void SetLedColor(uint8_t c0, uint8_t c1, uint8_t c2);

    // ManufacturingPageIndex up to 5120, else FlashPageSelect when it reads 255, else
    // DeviceError "Invalid mfg page index, you may need to update the LA firmware: {} != 255".
    uint32_t GetManufacturingPageIndex();
    std::vector<uint8_t> ReadFlashPage(uint32_t page, uint32_t sizeBytes);
    std::vector<uint8_t> ReadManufacturingFlashPage(uint32_t sizeBytes);
    // The first cache status without the busy bit (bit 19: "Invalid flash page index").
    uint32_t WaitForFlashCache();
    void WriteFlashPage(uint32_t page, std::span<const uint8_t> bytes, bool erasePage, bool flag);
    // Writes with erase, reads the page back and compares.
    void EraseAndWriteManufacturingFlashPage(std::span<const uint8_t> bytes);
    void ErasePages(uint32_t firstPage, uint32_t count);

    // The 48-byte identity record of the manufacturing page; an undecodable record is a
    // KezSerializationError naming the MetadataResult.
    KezLaSmartCableMetadata ReadMetadata();
    void WriteMetadata(const KezLaSmartCableMetadata& metadata);

    // One transfer on the cable's I2C bus (7-bit address); at most 492 bytes each way,
    // refused before sending. A NAK is a SmartCableNakError.
    void I2cTunnelTransfer(uint8_t address, uint8_t option, std::span<const uint8_t> write, std::span<uint8_t> read);

private:
    void ReadWords(SCRegister reg, std::span<uint32_t> words);
    void WriteWords(SCRegister reg, std::span<const uint32_t> words);
    void ReadBytes(SCRegister reg, std::span<uint8_t> bytes);
    void WaitForErase();

    SmartCableRegisterAccess mAccess;
    uint8_t mPort = 0;
    ChipClock mClock;
};

}  // namespace Zelkor
