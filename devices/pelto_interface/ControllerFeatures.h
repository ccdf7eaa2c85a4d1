#pragma once
// The legacy controllers' own resources, reached through vendor commands of their program:
// the boot EEPROM with the USB identity and the device id, re-enumeration, an I2C master and
// a one-byte query. Fx2DeviceFeatures serves the 8051-based controller (one-byte EEPROM
// addresses and counts, 49-byte I2C chunks), Fx3DeviceFeatures the FX3 models (two-byte
// fields, status answers).
//
// Sizes and addresses beyond the EEPROM page and size are caller errors (fatal assertions);
// transfer failures are RecoverableExceptions of the USB layer, of which only the EEPROM read
// is retried (3 reads); a status the controller should never send is a RecoverableException.

#include "usb_device/UsbDevice.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Zelkor {

// 2: success; 0 and 1: failures the controller reports.
using i2c_err_t = uint8_t;

class Fx2DeviceFeatures
{
public:
    Fx2DeviceFeatures(std::shared_ptr<UsbDevice> device, UsbEndpoint commandOut, UsbEndpoint replyIn);
    virtual ~Fx2DeviceFeatures();
    Fx2DeviceFeatures(const Fx2DeviceFeatures&) = delete;
    Fx2DeviceFeatures& operator=(const Fx2DeviceFeatures&) = delete;

    virtual void WriteEeprom(uint16_t address, const std::vector<uint8_t>& data);
    virtual void ReadEeprom(uint16_t address, uint8_t* data, uint16_t count);
    virtual void SetVidPid(uint16_t vid, uint16_t pid);
    virtual std::pair<uint16_t, uint16_t> GetVidPid();
    virtual uint8_t QueryByte();
    // FX2: not supported (assertion).
    virtual void ResetAndReEnumerate();
    virtual i2c_err_t WriteI2C(uint8_t address, const uint8_t* data, uint16_t length);
    virtual i2c_err_t ReadI2c(uint8_t address, uint8_t* data, uint16_t length);
    virtual uint32_t EepromPageSize() const { return 64; }
    virtual uint32_t EepromSizeMax() const { return 256; }

    // EEPROM bytes 8..15 as a little-endian number.
    uint64_t ReadDeviceId();

protected:
    // Writes the packet, then reads `count` answer bytes, repeating only the read (3 in all).
    void ReadEepromPacket(const std::vector<uint8_t>& packet, uint8_t* data, uint16_t count);

    std::shared_ptr<UsbDevice> mDevice;
    UsbEndpoint mCommandOut;
    UsbEndpoint mReplyIn;
};

class Fx3DeviceFeatures : public Fx2DeviceFeatures
{
public:
    using Fx2DeviceFeatures::Fx2DeviceFeatures;
    ~Fx3DeviceFeatures() override;

    // Stays within the first 512 bytes; an answer other than 1 raises RecoverableException.
    void WriteEeprom(uint16_t address, const std::vector<uint8_t>& data) override;
    void ReadEeprom(uint16_t address, uint8_t* data, uint16_t count) override;
    void SetVidPid(uint16_t vid, uint16_t pid) override;
    std::pair<uint16_t, uint16_t> GetVidPid() override;
    void ResetAndReEnumerate() override;
    i2c_err_t WriteI2C(uint8_t address, const uint8_t* data, uint16_t length) override;
    i2c_err_t ReadI2c(uint8_t address, uint8_t* data, uint16_t length) override;
    uint32_t EepromPageSize() const override { return 512; }
    uint32_t EepromSizeMax() const override { return 4096; }
};

// Writes the id to EEPROM bytes 8..15 and reads it back; a different value raises
// RecoverableException "SetIdToDevice failed, <id>, <read>".
void SetIdToDevice(Fx2DeviceFeatures& features, uint64_t id);

// The 8-byte boot headers that carry the USB identity.
std::array<uint8_t, 8> Fx2BootHeader(uint16_t vid, uint16_t pid);
std::array<uint8_t, 8> Fx3BootHeader(uint16_t vid, uint16_t pid);

}  // namespace Zelkor
