#pragma once
// One emulated instrument on an EmulatedUsbBus, answering as the real one does:
//
//     auto kez = EmulatedKezInstrument::Plug(bus, options);   // boot loader (default) ...
//     ... the host downloads the controller program (vendor request 0xA0) ...
//     kez->Stage();                                            // Running: endpoints 0x01,
//                                                              // 0x81, 0x82, 0x03, 0x83, 0x84
//
// Its controller boots from the flash: the boot stub or an erased flash brings up the
// controller's boot loader (no endpoints, product id bootProductId), which accepts only the
// project's placeholder controller program (its sections, checksum and placeholder marker);
// a full program in the flash brings it up running. Running, the firmware answers the
// command channel: a vendor request (host to device) carries a request id and its payload,
// and the reply is staged until read back with request 1 (device to host):
// [u8 header][u8 error flag][u16 length][data], an error carrying
// [u8 code][u8 controller code][u32][u32][text, NUL-terminated].
// Request 0xE0 (no data) drops the device off the bus and boots it again from the flash,
// with all volatile state (FPGA, chips, switches) fresh; flash, EEPROM and cables keep
// theirs.
//
// The command handlers run on the requesting thread and the stream sources on the bus's
// event thread; one lock (mMutex) guards the whole board. Lock order: a stream source's own
// lock, then mMutex; the bus is never called with mMutex held.

#include "kez_device/emulated/EmulatedFpga.h"
#include "kez_device/emulated/EmulatedI2cChips.h"
#include "kez_device/emulated/EmulatedKezOptions.h"
#include "kez_device/emulated/EmulatedMessages.h"
#include "kez_device/emulated/EmulatedSmartCable.h"
#include "kez_device/emulated/EmulatedSpiFlash.h"

#include "firmware/emulated/EmulatedBootLoader.h"
#include "usb_device/EmulatedUsbBus.h"
#include "zelkor_base/Enum.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Zelkor {

class EmulatedStreamGenerator;
struct EmulatedCaptureSettings;

ZELKOR_ENUM(EmulatedKezStage, BootLoader, Running, Unplugged)

// Error codes of the emulated firmware's error replies.
namespace EmulatedKezError {
constexpr uint8_t kUnknownRequest = 1;
constexpr uint8_t kBadPayload = 2;
constexpr uint8_t kInjected = 3;
constexpr uint8_t kI2cNack = 5;
constexpr uint8_t kFpgaConfiguration = 6;
constexpr uint8_t kNoCable = 7;
constexpr uint8_t kNoAnswerYet = 14;
}  // namespace EmulatedKezError

class EmulatedKezInstrument : public std::enable_shared_from_this<EmulatedKezInstrument>
{
public:
    static std::shared_ptr<EmulatedKezInstrument> Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                       EmulatedKezOptions options = {});
    ~EmulatedKezInstrument();
    EmulatedKezInstrument(const EmulatedKezInstrument&) = delete;
    EmulatedKezInstrument& operator=(const EmulatedKezInstrument&) = delete;

    EmulatedKezStage Stage() const;
    // The device now on the bus (boot loader or running); empty when unplugged.
    std::shared_ptr<EmulatedUsbDevice> Device() const;
    // Why the boot loader refused the last program; empty otherwise.
    std::string BootRejection() const;
    const EmulatedKezOptions& Options() const { return mOptions; }

    void Unplug();
    // Plugs or unplugs a cable on a port, with its firmware event.
    void SetCable(int port, std::optional<EmulatedCableOptions> cable);

    // What the host left on the board, for tests.
    std::vector<uint8_t> FlashBytes(uint32_t address, uint32_t size) const;
    std::vector<uint8_t> EepromBytes() const;
    uint32_t FpgaRegister(uint16_t address) const;
    bool FpgaConfigured() const;
    std::string BitstreamRejection() const;
    std::optional<uint16_t> VgaWord(int channel) const;
    std::optional<uint32_t> DacWord(int channel) const;
    uint8_t AdcRegister(uint16_t address) const;
    std::array<uint8_t, 3> LedColor() const;
    uint8_t PmicRegister(uint8_t address) const;
    uint32_t CableRegister(int port, uint16_t reg) const;
    uint32_t HeartbeatTimeoutMs() const;
    uint32_t DebugWord(const std::string& name) const;
    bool InFaultState() const;

    // The capture registers as they stand; the stream generator's view.
    EmulatedCaptureSettings CaptureSettings() const;
    // The ports a cable is plugged into: bit p for port p.
    uint16_t CablePorts() const;
    uint64_t CaptureVersion() const;
    uint64_t Timestamp() const;

    explicit EmulatedKezInstrument(std::shared_ptr<EmulatedUsbBus> bus, EmulatedKezOptions options);

private:
    struct Reply
    {
        bool error = false;
        std::vector<uint8_t> data;
    };

    void PowerOnLocked();
    void BootFromFlash();
    void OnRunning(const std::shared_ptr<EmulatedUsbDevice>& device);
    EmulatedDeviceConfig RunningConfig() const;

    UsbStatus OnControl(const UsbSetup& setup, uint8_t* data, uint32_t& transferred);
    UsbStatus OnPipe(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs, uint32_t& transferred);
    void HardReset();

    Reply HandleRequestLocked(uint8_t request, std::span<const uint8_t> payload);
    Reply I2cLocked(std::span<const uint8_t> payload);
    Reply SpiFlashLocked(std::span<const uint8_t> payload);
    Reply PdUvdmLocked(std::span<const uint8_t> payload);
    Reply ScStateLocked() const;
    Reply FinishBitstreamLocked();
    void EnableEventsLocked();
    EmulatedI2cChip* ChipLocked(uint8_t address7, uint8_t bus);
    EmulatedSpiChip SelectedSpiChip() const;
    uint32_t WallPdoLocked() const;
    static Reply Error(uint8_t code, const std::string& text);
    // A cable is plugged into the port and the port is powered.
    bool CableSeenLocked(int port) const;
    void SetPoweredPortsLocked(uint16_t ports);

    static constexpr uint16_t kAllCablePorts = 0x1F;

    const std::shared_ptr<EmulatedUsbBus> mBus;
    const EmulatedKezOptions mOptions;
    const std::shared_ptr<EmulatedMessageQueue> mInterrupt = std::make_shared<EmulatedMessageQueue>();
    const std::shared_ptr<EmulatedMessageQueue> mAsync = std::make_shared<EmulatedMessageQueue>();

    mutable std::mutex mMutex;
    // Guarded by mMutex.
    EmulatedKezStage mStage = EmulatedKezStage::Unplugged;
    std::shared_ptr<EmulatedBootLoader> mLoader;
    std::shared_ptr<EmulatedUsbDevice> mDevice;
    std::shared_ptr<EmulatedStreamGenerator> mStream;
    Reply mStaged;
    // Persistent hardware.
    EmulatedSpiFlash mFlash;
    EmulatedEeprom mEeprom;
    std::array<std::optional<EmulatedCableOptions>, 5> mCableOptions;
    std::array<std::unique_ptr<EmulatedSmartCable>, 5> mCables;
    std::array<uint32_t, 5> mPlugCounts{};
    // Volatile (fresh after each reset).
    std::unique_ptr<EmulatedFpga> mFpga;
    std::unique_ptr<EmulatedPmic> mPmic;
    std::array<std::unique_ptr<EmulatedFanController>, 2> mFans;
    std::unique_ptr<EmulatedClockGenerator> mClock;
    std::unique_ptr<EmulatedIoExpander> mChipSelect, mAfeExpander, mCableExpanderA, mCableExpanderB;
    std::unique_ptr<EmulatedRegisterChip> mLed;
    // Running the program the flash held when plugged (it reports options.firmwareVersion);
    // a program downloaded or written by the host (even the same bytes) reports the
    // placeholder's 1.0.54.
    bool mRunningFactoryProgram = false;
    bool mProgramReplaced = false;       // the host programmed or erased the program area
    std::vector<uint8_t> mFactoryStart;  // the flash's first 4 KiB when plugged
    bool mEventsEnabled = false;
    bool mVSysOn = false;
    bool mStreaming = false;
    bool mFaultState = false;
    std::optional<EmulatedKezOptions::Clock::time_point> mGoodPowerAt;
    std::optional<std::vector<uint8_t>> mBitstream;  // while programming
    std::string mBitstreamRejection;
    uint32_t mHeartbeatMs = 0;
    // The smart-cable ports the firmware powers and runs power delivery on (request 3; all
    // five from power-on). An unpowered port's cable is not seen: no port record, no vendor
    // messages, no data.
    uint16_t mPoweredPorts = kAllCablePorts;
    uint64_t mPortPowerChanges = 0;  // counts changes of mPoweredPorts, for CaptureVersion
    std::map<std::string, uint32_t> mDebugWords;
    std::array<std::optional<std::vector<uint32_t>>, 5> mPdAnswers;
    std::array<uint16_t, 5> mPdAnswerRegister{};
    std::vector<uint8_t> mCmd2Reply;
};

}  // namespace Zelkor
