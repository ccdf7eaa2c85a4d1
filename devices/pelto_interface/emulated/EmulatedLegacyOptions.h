#pragma once
// Everything that makes one emulated legacy device differ from another: its model, its place
// on the bus and USB identity, its device id, its link speed and endpoints, its EEPROM chip,
// its stream pace and the faults it shows. The defaults are a healthy Pelto at high speed on
// bus 1, port 1, with the model's own endpoints, a full-range EEPROM and device id 0.
//
// Faults are chosen up front, as the instrument's scenarios choose its faults. A fault that is
// to show only after the device worked for a while names the command packet it starts with:
//
//     options.faults = {{.kind = LegacyFault::StreamError, .fromPacket = 2, .command = kStart}};
//     // the first capture streams; reads after the second start command fail

#include "usb_device/UsbTransport.h"

#include "zelkor_base/DeviceType.h"
#include "zelkor_base/Enum.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

// Faults the device can show, each for a number of occurrences.
ZELKOR_ENUM(LegacyFault,
            WrongPingAnswer,       // the ping is answered with the wrong byte
            ReplyTimeout,          // a read of the reply endpoint times out; the answer stays queued
            CommandWriteFails,     // a write of the command endpoint fails (Io)
            EepromWriteRefused,    // FX3 EEPROM write answers 0
            RegisterWriteRefused,  // FX3 register write answers 1
            FpgaResetRefused,      // FX3 FPGA reset answers 1
            ConfigurationRefused,  // FX3 configuration packet answers 1
            I2cStatus,             // the I2C status byte is the fault's parameter (FX3)
            StreamError,           // a stream read ends with Io
            ShortStreamRead)       // a stream read carries only the fault's parameter in bytes

struct EmulatedLegacyFault
{
    LegacyFault kind = LegacyFault::WrongPingAnswer;
    uint32_t times = 1;      // occurrences that show it
    uint32_t parameter = 0;  // I2cStatus: the status byte; ShortStreamRead: the bytes a read carries
    // It shows from the fromPacket-th packet written to the command endpoint on (0: from the
    // start), counting only the packets whose first byte is `command` when that is set. A
    // packet counts once written, also when its write fails.
    uint32_t fromPacket = 0;
    std::optional<uint8_t> command = std::nullopt;
};

struct EmulatedLegacyOptions
{
    DeviceType type = DeviceType::Pelto;
    uint8_t busNumber = 1;
    std::vector<uint8_t> portChain{1};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;
    uint64_t deviceId = 0;
    bool superSpeed = false;  // bulk packets of 1024 bytes; otherwise 512 (high speed)
    // Empty: the model's own (0x01, 0x81, 0x82, and 0x06 on the FX2 models); set to show other lists.
    std::vector<UsbEndpointDescriptor> endpoints;
    // Size of the fitted EEPROM chip; 0: the controller's whole range (256 FX2, 4096 FX3).
    uint32_t eepromChipSize = 0;
    uint32_t maximumTransferSize = 4 * 1024 * 1024;
    // Pause between two stream reads (0: none).
    std::chrono::microseconds streamPace{500};
    // Each taken in list order: of two faults of one kind, the first shows until used up.
    std::vector<EmulatedLegacyFault> faults;
};

}  // namespace Zelkor
