#pragma once
// The wire constants of the legacy controllers' vendor-command protocol, shared by the host
// side (the feature objects and the models) and the emulated devices. Commands travel on the
// command OUT endpoint, one command byte first, multi-byte fields little-endian; answers come
// back on the reply IN endpoint.
//
// The ping check and answer and the EEPROM guard bytes are fixed by this project: the
// controller programs it drives are built to the same values.

#include <cstdint>

namespace Zelkor::LegacyProtocol {

// Endpoint addresses.
constexpr uint8_t kCommandOut = 0x01;
constexpr uint8_t kReplyIn = 0x81;
constexpr uint8_t kDataIn = 0x82;
constexpr uint8_t kStreamWriteOut = 0x06;

// Controller commands.
constexpr uint8_t kPing = 0x7D;
constexpr uint8_t kPingCheck = 0xA5;   // second byte of the ping
constexpr uint8_t kPingAnswer = 0x5A;  // the one-byte answer of a running program
constexpr uint8_t kEepromRead = 0x07;
constexpr uint8_t kEepromReadGuard1 = 0x52;  // 'R'
constexpr uint8_t kEepromReadGuard2 = 0xE7;
constexpr uint8_t kEepromWrite = 0x06;
constexpr uint8_t kEepromWriteGuard1 = 0x57;  // 'W'
constexpr uint8_t kEepromWriteGuard2 = 0xE6;
constexpr uint8_t kQuery = 0x82;
constexpr uint8_t kResetAndReEnumerate = 0x7C;
constexpr uint8_t kI2cWrite = 0x87;
constexpr uint8_t kI2cRead = 0x88;
constexpr uint32_t kFx2I2cChunk = 49;
constexpr uint8_t kI2cFirstChunk = 0x01;
constexpr uint8_t kI2cLastChunk = 0x02;
// i2c_err_t: the controller's I2C outcome.
constexpr uint8_t kI2cSuccess = 2;

// FPGA commands.
constexpr uint8_t kWriteRegisters = 0x80;
constexpr uint8_t kReadRegisters = 0x81;
constexpr uint8_t kResetFpga = 0x7E;
constexpr uint8_t kConfigurationData = 0x7F;
constexpr uint32_t kMaxRegisterWrites = 31;
constexpr uint32_t kMaxRegisterReads = 62;

// Model commands.
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kStop = 0x02;
constexpr uint8_t kStartWriting = 0x03;
constexpr uint8_t kValue = 0x04;
constexpr uint8_t kModelQuery = 0x05;
constexpr uint8_t kLedColor = 0x83;
constexpr uint8_t kFlag = 0x84;
constexpr uint8_t kLedPattern = 0x7A;
constexpr uint8_t kLedSetup = 0x7B;

// EEPROM layout.
constexpr uint16_t kDeviceIdOffset = 8;
constexpr uint8_t kFx2BootHeaderTag = 0xC0;

}  // namespace Zelkor::LegacyProtocol
