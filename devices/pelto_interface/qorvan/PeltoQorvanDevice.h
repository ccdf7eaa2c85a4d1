#pragma once
// The two-FPGA models with an FX3 controller: PeltoQorvan8Device (PeltoQor8) and
// PeltoQorvan16Device (PeltoQor16, whose channels 8..15 form a second input bank usable at
// super speed, or below it with the upper-channels option). 32-bit data path, FPGA base rates
// 500 MHz digital and 50 MHz analog. The controller answers start and stop with two bytes
// (0x07 0x00 on success), the LED and the logic-level voltage are FPGA registers, and the input
// banks (with the converters) are powered only during a capture: StartSampling powers them,
// the end of the stream (StopCallback) powers them down.
//
// Not offered: the EEPROM self-test that overwrote the whole controller EEPROM (device id and
// board revision included) and wrote past the controller's 512-byte limit.

#include "pelto_interface/two_fpga/Pelto2FpgaDevice.h"

#include <string>
#include <vector>

namespace Zelkor {

class PeltoQorvanDevice : public Pelto2FpgaDevice
{
public:
    static constexpr uint32_t kMaxDigitalRateHz = 500000000;
    static constexpr uint32_t kMaxAnalogRateHz = 50000000;

    PeltoQorvanDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb, uint32_t channelCount,
                      bool upperChannelsOption);
    PeltoQorvanDevice(DependencyInjector injector, DeviceId simulatedId, uint32_t channelCount,
                      bool upperChannelsOption);
    ~PeltoQorvanDevice() override;

    void Initialize() override;
    uint32_t GetGeneration() override { return 2; }
    void SetLedColor(uint8_t red, uint8_t green, uint8_t blue) override;
    DeviceSettings GetDeviceSettings() override;

    void SetUpperChannelsOption(bool option) { mUpperChannelsOption = option; }
    bool GetUpperChannelsOption() const { return mUpperChannelsOption; }
    // The 0x01 / 0x02 exchanges: the first reply byte (0x07 on success).
    uint8_t SendStartCommand();
    uint8_t SendStopCommand();
    // Level 0..2: register 0x12 := 1 << level; above 2 an assertion.
    void SetVoltageLevel(uint32_t level);
    double ReadStatusValue();
    void SendAssertTest();
    std::string ReadFirmwareBuildDate();
    std::vector<uint8_t> ReadEepromImage();

protected:
    // The base's, then debug logs of the transfer size and the expected update rate.
    bool PrepareCapture(DeviceSettings& settings) override;
    // One step: the banks powered, the capture parameters, the 0x01 exchange (a first reply
    // byte other than 0x07 fails it).
    bool ConfigureCapture(DeviceSettings& settings) override;
    // FPGA control := 0x01.
    void WriteStartCommand() override;
    // FPGA control := 0x00, then the 0x02 exchange.
    void StopDataSource() override;
    // The tester's mOnShutdownBitslip first.
    void ResetBitslipAfterStop() override;
    // SetBankPower with the upper-channels option.
    void SetCaptureBankPower(bool on) override;

private:
    // Writes the command and reads its 2-byte reply; logs "<name> command error" when not 0x07 0x00.
    uint8_t Exchange(uint8_t command, const char* name, const char* replyName, const char* errorPrefix);

    bool mUpperChannelsOption = false;
};

class PeltoQorvan8Device : public PeltoQorvanDevice
{
public:
    PeltoQorvan8Device(DependencyInjector injector, std::shared_ptr<UsbDevice> usb)
        : PeltoQorvanDevice(std::move(injector), std::move(usb), 8, false)
    {
    }
    PeltoQorvan8Device(DependencyInjector injector, DeviceId simulatedId)
        : PeltoQorvanDevice(std::move(injector), simulatedId, 8, false)
    {
    }
};

class PeltoQorvan16Device : public PeltoQorvanDevice
{
public:
    PeltoQorvan16Device(DependencyInjector injector, std::shared_ptr<UsbDevice> usb, bool upperChannelsOption)
        : PeltoQorvanDevice(std::move(injector), std::move(usb), 16, upperChannelsOption)
    {
    }
    PeltoQorvan16Device(DependencyInjector injector, DeviceId simulatedId)
        : PeltoQorvanDevice(std::move(injector), simulatedId, 16, false)
    {
    }
};

}  // namespace Zelkor
