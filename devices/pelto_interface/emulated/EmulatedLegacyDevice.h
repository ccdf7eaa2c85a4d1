#pragma once
// A legacy logic analyzer on an EmulatedUsbBus, answering its controller program's vendor
// commands as the device does: ping, the boot EEPROM (FX2: 1-byte addresses and counts; FX3:
// 2-byte fields and a status answer) with a chip that may be smaller than the address range,
// the I2C master with devices behind it, re-enumeration, the FPGA's register file,
// configuration sink and reset, the models' start, stop and LED commands, and the data
// stream on endpoint 0x82, which produces bytes only between a start and a stop command.
//
//     options.faults = {{.kind = LegacyFault::ReplyTimeout, .times = 2}};  // EmulatedLegacyOptions.h
//     auto device = EmulatedLegacyDevice::Plug(bus, options);  // type, ids, device id, endpoints
//     ... the host streams ...
//     device->Commands();                                      // every command packet received
//
// It reads the packets with its own reader, from the wire format alone: each command byte has
// its own handler (EmulatedLegacyCommands.cpp), and a packet the protocol does not allow is
// recorded as a violation and answered with nothing.
//
// Requests arrive on the host's threads, stream reads on the bus's event thread; one mutex
// guards the state, and the bus is never called while it is held.

#include "pelto_interface/emulated/EmulatedLegacyOptions.h"

#include "usb_device/EmulatedUsbBus.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Zelkor {

class EmulatedBootLoader;

struct EmulatedI2cTransfer
{
    uint8_t address = 0;
    bool read = false;
    std::vector<uint8_t> bytes;  // written, or returned
};

// A model's own board behind the shared protocol (the two-FPGA models' ADC bridge, status
// registers and FX3 answers). Its calls run with the device's mutex held, so it never calls
// back into the device; a board with state of its own takes its lock after the device's.
class EmulatedLegacyBoard
{
public:
    virtual ~EmulatedLegacyBoard() = default;
    // Before the shared handling: answer bytes go to `reply`; true ends the handling here.
    virtual bool OnCommand(std::span<const uint8_t> packet, std::vector<uint8_t>& reply) = 0;
    // After the shared handling stored the value.
    virtual void OnRegisterWrite(uint8_t reg, uint8_t value, std::array<uint8_t, 256>& registers) = 0;
    // What a register read answers.
    virtual uint8_t OnRegisterRead(uint8_t reg, std::array<uint8_t, 256>& registers) = 0;
};

class EmulatedLegacyDevice : public std::enable_shared_from_this<EmulatedLegacyDevice>
{
public:
    // Fills a stream read: `offset` is the stream byte number of bytes[0].
    using StreamGenerator = std::function<void(uint64_t offset, std::span<uint8_t> bytes)>;

    static std::shared_ptr<EmulatedLegacyDevice> Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                      EmulatedLegacyOptions options);
    // Plugs the controller in its ROM boot loader; once the type's program arrives the device
    // re-enumerates running it, with this object's handlers.
    static std::shared_ptr<EmulatedLegacyDevice> PlugInBootLoader(std::shared_ptr<EmulatedUsbBus> bus,
                                                                  EmulatedLegacyOptions options);
    ~EmulatedLegacyDevice();

    // The running device (empty while in the boot loader), and the boot loader if any.
    std::shared_ptr<EmulatedUsbDevice> UsbDevice() const;
    std::shared_ptr<EmulatedBootLoader> BootLoader() const { return mBootLoader; }
    const EmulatedLegacyOptions& Options() const { return mOptions; }
    bool IsFx3() const;
    void Unplug();

    void SetBoard(std::shared_ptr<EmulatedLegacyBoard> board);

    // EEPROM: the chip's bytes (id at 8..15, little-endian, written at construction).
    std::vector<uint8_t> Eeprom() const;
    void SetEeprom(uint32_t offset, std::span<const uint8_t> bytes);
    // Bytes that an I2C read from the address returns, from its start at each first chunk.
    void SetI2cDevice(uint8_t address, std::vector<uint8_t> bytes);
    std::vector<EmulatedI2cTransfer> I2cTransfers() const;
    void SetQueryByte(uint8_t value);

    // FPGA.
    uint8_t Register(uint8_t reg) const;
    void SetRegister(uint8_t reg, uint8_t value);
    // Every register write, in order.
    std::vector<std::pair<uint8_t, uint8_t>> RegisterWrites() const;
    std::vector<uint8_t> ConfigurationData() const;
    uint32_t FpgaResets() const;

    // Every packet on the command endpoint, in order; protocol violations seen.
    std::vector<std::vector<uint8_t>> Commands() const;
    std::vector<std::string> Violations() const;
    uint32_t ReEnumerations() const;

    // Stream.
    void SetStreamGenerator(StreamGenerator generator);
    bool IsStreaming() const;
    uint64_t StreamedBytes() const;
    uint32_t StartCount() const;
    uint32_t StopCount() const;
    bool WaitForStreamedBytes(uint64_t bytes, std::chrono::milliseconds timeout) const;

    // The counter pattern: byte k of the stream is k & 0xFF.
    static void CounterPattern(uint64_t offset, std::span<uint8_t> bytes);

    EmulatedLegacyDevice(std::shared_ptr<EmulatedUsbBus> bus, EmulatedLegacyOptions options);

private:
    class StreamSource;

    void Attach(const std::shared_ptr<EmulatedUsbDevice>& device);
    EmulatedDeviceConfig RunningConfig() const;
    UsbStatus OnPipe(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t& transferred);
    // Under mMutex; returns what to do on the bus afterwards.
    enum class After
    {
        Nothing,
        KickStream,
        ReEnumerate
    };
    // The dispatcher and one handler per command (EmulatedLegacyCommands.cpp); a handler gets
    // the whole packet, its command byte first.
    After HandleCommandLocked(std::span<const uint8_t> packet);
    After PingLocked(std::span<const uint8_t> packet);
    After EepromReadLocked(std::span<const uint8_t> packet);
    After EepromWriteLocked(std::span<const uint8_t> packet);
    After ReEnumerateLocked();
    After I2cWriteLocked(std::span<const uint8_t> packet);
    After I2cReadLocked(std::span<const uint8_t> packet);
    // An FX3 controller's status byte, ahead of any data of an I2C chunk.
    void I2cStatusLocked();
    After WriteRegistersLocked(std::span<const uint8_t> packet);
    After ReadRegistersLocked(std::span<const uint8_t> packet);
    After ResetFpgaLocked();
    After ConfigurationDataLocked(std::span<const uint8_t> packet);
    After StartLocked();
    After StopLocked();
    // True (with a violation recorded) unless the packet holds at least `bytes` bytes.
    bool ShortPacketLocked(std::span<const uint8_t> packet, std::size_t bytes, const char* what);
    // Counts a packet written to the command endpoint, for the faults that start with one.
    void CountPacketLocked(std::span<const uint8_t> packet);
    // Uses up one occurrence of the first armed fault of the kind; false when none shows.
    bool TakeFaultLocked(LegacyFault fault, uint32_t* parameter = nullptr);
    void ReplyLocked(std::span<const uint8_t> bytes);
    void ReplyLocked(uint8_t byte) { ReplyLocked(std::span<const uint8_t>(&byte, 1)); }
    void ViolationLocked(std::string text);
    uint8_t& EepromAtLocked(uint32_t address);

    const std::shared_ptr<EmulatedUsbBus> mBus;
    const EmulatedLegacyOptions mOptions;
    std::shared_ptr<EmulatedBootLoader> mBootLoader;
    std::shared_ptr<StreamSource> mSource;

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::shared_ptr<EmulatedUsbDevice> mDevice;
    std::vector<uint32_t> mFaultsLeft;  // occurrences left of each of mOptions.faults
    uint64_t mPacketsWritten = 0;
    std::array<uint64_t, 256> mPacketsWrittenByCommand{};
    std::shared_ptr<EmulatedLegacyBoard> mBoard;
    std::vector<uint8_t> mEeprom;
    std::deque<uint8_t> mReplies;
    std::map<uint8_t, std::vector<uint8_t>> mI2cDevices;
    std::size_t mI2cReadPosition = 0;
    std::vector<EmulatedI2cTransfer> mI2cTransfers;
    uint8_t mQueryByte = 0x42;
    std::array<uint8_t, 256> mRegisters{};
    std::vector<std::pair<uint8_t, uint8_t>> mRegisterWrites;
    std::vector<uint8_t> mConfiguration;
    uint32_t mFpgaResets = 0;
    std::vector<std::vector<uint8_t>> mCommands;
    std::vector<std::string> mViolations;
    uint32_t mReEnumerations = 0;
    StreamGenerator mGenerator = &CounterPattern;
    bool mStreaming = false;
    uint64_t mStreamed = 0;
    uint32_t mStarts = 0;
    uint32_t mStops = 0;
};

}  // namespace Zelkor
