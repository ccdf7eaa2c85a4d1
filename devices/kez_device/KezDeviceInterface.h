#pragma once
// The host's handle on one instrument board. It holds the USB device (not owned; null for a
// simulated instrument) and the endpoints its firmware exposes, reads the firmware version
// once, and owns one driver per chip, each bound to the transport that reaches it:
//   - I2C chips: request TransferI2c of the command channel (TransferI2cFn);
//   - SPI chips (ADC, four VGAs, DAC): the FPGA's SPI master, the chip selected by turning one
//     pin of the chip-select expander (0x20, bus 2) into an output for one transfer;
//   - the SPI flash: request TransferSpiFlash.
//
// Command channel: SendRequest is one vendor OUT control transfer with the request id
// (KezRequest, protocol/KezRequests.h) and its payload, then one vendor IN transfer
// (FetchReply) fetching the reply [header][error flag][u16 length][data]. An error reply
// with code 14 ("no answer yet") is returned as is; any other code throws FirmwareError.
// ZELKOR_KEZ_FAIL_AFTER (read when bring-up starts) makes the N-th request fail once with
// "Forced failure", before any traffic.
//
// Nothing here takes a lock: the owner serialises every call (the device's interface lock,
// or the one thread of a command). Waits (relay pulses, smart-cable polls) go through the
// injected ChipClock, so tests run them on a virtual clock.
// Destruction releases the drivers in reverse order and sends nothing.

#include "kez_device/component/Adc_12qj1600.h"
#include "kez_device/component/BoardChips.h"
#include "kez_device/component/ChipTransport.h"
#include "kez_device/component/FrontEndChips.h"
#include "kez_device/component/KezFpga.h"
#include "kez_device/component/KezSpiFlash.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/protocol/FirmwareMessages.h"
#include "kez_device/protocol/KezMetadata.h"
#include "kez_device/protocol/KezRequests.h"
#include "kez_device/protocol/KezTemperatures.h"
#include "usb_device/UsbDevice.h"
#include "usb_device/UsbEndpoint.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace Zelkor {

class KezDeviceInterface;

// The I2C transport of one chip: (7-bit address << 8) | bus, with optional steps around
// each transfer.
struct TransferI2cFn
{
    KezDeviceInterface* interface = nullptr;
    uint16_t device = 0;
    std::function<void()> before;
    std::function<void()> after;

    void operator()(std::span<const uint8_t> write, std::span<uint8_t> read) const;
};

struct AfeChannelConfiguration
{
    uint8_t mDcCoupling = 1;
    uint8_t mAttenuator1 = 1;
    uint8_t mAttenuator2 = 1;
    bool operator==(const AfeChannelConfiguration&) const = default;
};

// A fixed-supply power data object of the wall supply.
struct PdoData
{
    uint32_t raw = 0;
    double voltage = 0;     // volts
    double maxCurrent = 0;  // amperes
    // Exactly 20.0 V and at least 1.5 A.
    bool MeetsPowerRequirement() const;
};
// Type 0 (fixed supply) decodes; any other type logs a warning and gives nothing.
std::optional<PdoData> ParsePdoData(uint32_t object);

using SCRegister = uint16_t;
inline constexpr uint16_t SC_PD_UVDM_REGISTER_MASK = 0x3FFF;
// The register a message moves on to after one data object.
SCRegister AdvanceScRegister(SCRegister reg);

// The bring-up's progress: (finished, fraction).
using KezProgressFunction = std::function<void(bool finished, double fraction)>;
// What the bring-up is doing, for its owner to show while it waits: the name of each step as
// it starts ("Resetting JESD Transceivers"), and after each failed attempt of a step that
// retries, the step with that failure ("Resetting JESD Transceivers: Failed to reset JESD
// trasceivers (attempt 3 of 11), JESD status: synced=0, locked=0, error=0").
using KezStepFunction = std::function<void(const std::string& step)>;

// The FPGA image of the pod: the 1e9 Hz pods take image 0, the 1.6e9 Hz pods image 1.
uint32_t FpgaImageTypeFor(const KezDeviceConstants& constants);

struct KezFpgaImage
{
    std::span<const uint8_t> bytes;
    bool placeholder = false;
    std::string source;
};
// ZELKOR_FPGA_IMAGE's file (read once per process, whatever the type), else the image of the
// type from the firmware folder or its placeholder. A file that cannot be read throws
// DeviceError ("Could not open FPGA image", "Failed to read FPGA image at ...").
KezFpgaImage GetFpgaImage(uint32_t imageType);

AdcConfigurationOptions GetAdcConfigurationOptions(const KezAfeMetadata& metadata);

class KezDeviceInterface
{
public:
    static constexpr uint8_t kBulkOutEndpoint = 0x01;
    static constexpr uint8_t kBulkInEndpoint = 0x82;
    static constexpr uint8_t kCmd2OutEndpoint = 0x03;
    static constexpr uint8_t kCmd2InEndpoint = 0x83;
    static constexpr uint8_t kAsyncInEndpoint = 0x84;
    static constexpr uint32_t kControlTimeoutMs = 2000;
    static constexpr uint32_t kReplyBufferBytes = 4096;
    static constexpr uint32_t kAfeMetadataBytes = 8096;
    static constexpr KezFirmwareVersion kSimulatedVersion{1, 0, 54};

    // Finds the endpoints (0x01 and 0x82 required: DeviceError "Expected endpoint not found:
    // 0x.."), reads the firmware version (request 222) and builds the drivers.
    explicit KezDeviceInterface(UsbDevice* usb, ChipClock clock = {});
    ~KezDeviceInterface();
    KezDeviceInterface(const KezDeviceInterface&) = delete;
    KezDeviceInterface& operator=(const KezDeviceInterface&) = delete;

    // --- command channel ------------------------------------------------------------------
    KezFirmware::CmdResponse SendRequest(uint8_t request, std::span<const uint8_t> payload);
    KezFirmware::CmdResponse SendRequest(KezFirmware::KezRequest request, std::span<const uint8_t> payload)
    {
        return SendRequest(KezFirmware::RequestId(request), payload);
    }
    void HardReset();
    void SetForcedFailureCounter(int64_t count) { mFailAfter = count; }
    int64_t GetForcedFailureCounter() const { return mFailAfter; }

    // --- transports and drivers -----------------------------------------------------------
    void TransferI2c(uint16_t device, std::span<const uint8_t> write, std::span<uint8_t> read, uint8_t flags);
    KezSpiFlash& GetSpiFlash() { return *mSpiFlash; }
    Pmic_Tps650864& GetPmic() { return *mPmic; }
    KezFpga& GetFpga() { return *mFpga; }
    Adc_12qj1600& GetAdc() { return *mAdc; }
    Vga_LMH6518& GetVga(uint8_t channel) { return *mVgas.at(channel); }
    Dac_8565& GetDac() { return *mDac; }
    FanController_LM96063& GetFanController(int index) { return *mFans.at(static_cast<size_t>(index)); }
    IoExpander_TCA6416A& GetAfeIoExpander() { return *mAfeExpander; }
    IoExpander_TCA6416A& GetChipSelectIoExpander() { return *mChipSelectExpander; }
    IoExpander_TCA6416A& GetSmartCableIoExpanderA() { return *mScExpanderA; }
    IoExpander_TCA6416A& GetSmartCableIoExpanderB() { return *mScExpanderB; }
    const TransferI2cFn& GetLedI2c() const { return mLedI2c; }
    KezFirmware::Version GetFirmwareVersion() const { return mVersion; }
    UsbDevice* GetUsbDevice() const { return mUsb; }
    bool HasCmd2() const { return mCmd2Out.has_value() && mCmd2In.has_value(); }
    bool HasAsyncEndpoint() const { return mAsyncIn.has_value(); }

    // --- bring-up -------------------------------------------------------------------------
    // `step` (may be empty) hears of each step and each failed attempt (KezStepFunction).
    void Initialize(const KezDeviceMetadata& metadata, AdcConfigurationOptions options, KezProgressFunction progress,
                    KezStepFunction step = {});
    void InitializeStep1(const KezDeviceConstants& constants, const KezFpgaImage& image, KezProgressFunction progress,
                         const KezStepFunction& step);
    void InitializeStep2(const KezDeviceConstants& constants, AdcConfigurationOptions options,
                         KezProgressFunction progress, const KezStepFunction& step);
    void ProgramFpgaBitstream(std::span<const uint8_t> image);
    void InitializePowerRails();
    void InitializeFinalDvtPowerRails();
    void InitializeChipSelectIoExpander();
    void InitializeAfeIoExpander();
    void InitalizeSmartCableExpanderA();
    void InitalizeSmartCableExpanderB();

    // --- services -------------------------------------------------------------------------
    bool EnableVSys(uint8_t mode);
    bool EnableEvents(uint8_t mode);
    void EnableLpm(uint8_t mode);
    void EnableHardwareMonitoring(bool enable);
    void EnableFanControl(bool enable);
    void EnableGpifStreaming();
    void SetHeartbeatDetectionTimer(uint32_t milliseconds);
    void ConfigureGpio(uint8_t a, uint8_t b);
    void SetEnabledSmartCablePorts(const std::array<bool, 5>& enabled);
    KezFirmware::Version ReadFirmwareVersion();
    KezTemperatures GetTemperatureState();
    uint32_t GetWakeReason();
    std::array<PmicShutdownReason, 2> GetPmicShutdownSource();
    KezFirmware::ScState GetScState();
    std::optional<PdoData> GetWallPowerPdo();
    bool WallPowerIsAvailable();
    uint32_t GetDebugWord(const std::string& name);
    void SetDebugWord(const std::string& name, uint32_t value = 0xFFFFFFFF);
    void ResetAllDebugWords();
    void ConfigureAfe(const std::array<AfeChannelConfiguration, 4>& configs, bool force);
    const std::array<AfeChannelConfiguration, 4>& GetLastAfeConfigurations() const { return mLastAfe; }
    KezAfeMetadata ReadAfeMetadata();
    std::vector<uint8_t> ReadAfeMetadataBytes();
    KezAfeMetadata ParseAfeMetadataBytes(std::span<const uint8_t> bytes);
    void WriteAfeMetadata(const KezAfeMetadata& metadata);
    void EraseAfeMetadata();
    void SetLedColor(uint8_t c0, uint8_t c1, uint8_t c2);
    std::array<uint8_t, 3> GetLedColor();

    KezFirmware::CmdResponse TransferPdUvdm(const KezFirmware::PdUvdmTransfer& transfer, bool* noAnswer = nullptr);
    KezFirmware::CmdResponse TransferPdUvdmSendMessage(uint8_t port, uint16_t registerWord, bool answerExpected,
                                                       uint16_t word, std::span<const uint8_t> data);
    KezFirmware::CmdResponse TransferPdUvdmGetResponse(uint8_t port, uint16_t reg, uint8_t length,
                                                       KezFirmware::PdUvdmTransfer& out);
    KezFirmware::CmdResponse TransferPdUvdmRead(uint8_t port, uint16_t reg, uint8_t length,
                                                KezFirmware::PdUvdmTransfer& out);
    void SmartCableReadPdUvdm(int port, SCRegister reg, std::span<uint8_t> out);
    void SmartCableReadPdUvdm(int port, SCRegister reg, std::span<uint32_t> out);
    void SmartCableWritePdUvdm(int port, SCRegister reg, std::span<const uint8_t> data);
    void SmartCableWritePdUvdm(int port, SCRegister reg, std::span<const uint32_t> data);

    std::string RequestLastAssertFromCmd2();
    void PutFirmwareIntoFaultState();

private:
    KezFirmware::CmdResponse SendSimple(KezFirmware::KezRequest request) { return SendRequest(request, {}); }
    template <class Message>
    KezFirmware::CmdResponse SendMessage(KezFirmware::KezRequest request, Message message, std::string_view text);
    template <class Message>
    Message ParseReply(const KezFirmware::CmdResponse& reply, std::string_view text);
    void SpiBracket(uint8_t pin, const std::function<void()>& operation);
    TransferI2cFn I2c(uint8_t address, uint8_t bus);
    KezFirmware::CmdResponse SpiFlashTransaction(uint8_t writeProtect, std::span<const uint8_t> transmit,
                                                 uint16_t receiveLength);

    int64_t mFailAfter = 0;
    UsbDevice* mUsb = nullptr;
    ChipClock mClock;
    UsbEndpoint mBulkOut;
    UsbEndpoint mBulkIn;
    std::optional<UsbEndpoint> mCmd2Out;
    std::optional<UsbEndpoint> mCmd2In;
    std::optional<UsbEndpoint> mAsyncIn;
    KezFirmware::Version mVersion;
    std::array<IoExpander_TCA6416A::Direction, 16> mCsDirections{};
    std::array<bool, 16> mCsValues{};
    std::unique_ptr<KezSpiFlash> mSpiFlash;
    std::unique_ptr<Pmic_Tps650864> mPmic;
    std::unique_ptr<KezFpga> mFpga;
    std::unique_ptr<Adc_12qj1600> mAdc;
    std::array<std::unique_ptr<Vga_LMH6518>, 4> mVgas;
    std::unique_ptr<Dac_8565> mDac;
    std::array<std::unique_ptr<FanController_LM96063>, 2> mFans;
    std::unique_ptr<IoExpander_TCA6416A> mAfeExpander;
    std::unique_ptr<IoExpander_TCA6416A> mChipSelectExpander;
    std::unique_ptr<IoExpander_TCA6416A> mScExpanderA;
    std::unique_ptr<IoExpander_TCA6416A> mScExpanderB;
    std::unique_ptr<Eeprom_AT24C64D> mEeprom;
    std::unique_ptr<ClockGen_5P49V6975> mClockGen;
    TransferI2cFn mLedI2c;
    std::array<AfeChannelConfiguration, 4> mLastAfe{};
};

}  // namespace Zelkor
