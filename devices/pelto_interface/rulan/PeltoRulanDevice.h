#pragma once
// The 8-channel two-FPGA model with an FX2 controller (Pelto8): every channel has a digital
// and an analog side; 16-bit data path, FPGA base rates 200 MHz digital and 20 MHz analog.
// The device id is read three times and compared; the converter stays enabled between
// captures. Start failures go to the error callbacks as DeviceSetupFailureException; only the
// read stream's own failures reach StartSampling's caller.

#include "pelto_interface/two_fpga/Pelto2FpgaDevice.h"

namespace Zelkor {

class PeltoRulanDevice : public Pelto2FpgaDevice
{
public:
    static constexpr uint32_t kMaxDigitalRateHz = 200000000;
    static constexpr uint32_t kMaxAnalogRateHz = 20000000;

    // DeviceError "Pelto 8 Device ID read complete failure. ..." when the id reads disagree.
    PeltoRulanDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb);
    PeltoRulanDevice(DependencyInjector injector, DeviceId simulatedId);
    ~PeltoRulanDevice() override;

    void Initialize() override;
    uint32_t GetGeneration() override { return 2; }
    void SetLedColor(uint8_t red, uint8_t green, uint8_t blue) override;
    DeviceSettings GetDeviceSettings() override;

    // The 0x86 query (37.0 when simulated; 0.0 on any failure).
    double ReadStatusValue();

protected:
    // The capture parameters, then the stop byte {0x02}, each step refused on its own.
    bool ConfigureCapture(DeviceSettings& settings) override;
    // {0x01}, then FPGA control := 0x01.
    void WriteStartCommand() override;
    // {0x02}, then FPGA control := 0x00.
    void StopDataSource() override;
    void ResetBitslipAfterStop() override;

private:
    void WriteCommand(uint8_t command, const char* description);
};

}  // namespace Zelkor
