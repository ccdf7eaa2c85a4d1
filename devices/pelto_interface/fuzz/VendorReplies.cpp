// The legacy controllers' answers to vendor commands (EEPROM reads and their status, the
// query byte, I2C status and data, FPGA register values and statuses, the ping) and the
// routines built on them (the device id, the USB identity, the EEPROM size detection and
// the whole-EEPROM read). The answers are the device's: a wrong status is a
// RecoverableException, a missing answer one too, and nothing may end the process. The
// host's own arguments keep to the commands' contracts.
//
// Input: byte 0 picks the controller (bit 0: FX3 features, bit 1: a fourth endpoint), then
// operations, each one byte (the operation) and its arguments, with the device's answers
// read from the input as the operation asks for them.
#include "pelto_interface/ControllerFeatures.h"
#include "pelto_interface/FpgaFeatures.h"
#include "pelto_interface/LogicAnalyzerDevice.h"
#include "pelto_interface/testing/FuzzUsbDevice.h"

#include <string>

namespace {

using namespace Zelkor;

// The base's EEPROM routines need a model; this one does nothing else.
class Model : public LogicAnalyzerDevice
{
public:
    Model(std::shared_ptr<UsbDevice> usb, bool fx3) : LogicAnalyzerDevice(usb)
    {
        const UsbEndpoint out(0x01, 512, UsbEndpointType::Bulk);
        const UsbEndpoint in(0x81, 512, UsbEndpointType::Bulk);
        if (fx3)
            mControllerFeatures = std::make_unique<Fx3DeviceFeatures>(usb, out, in);
        else
            mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(usb, out, in);
    }
    UsbSpeed GetUsbSpeed() override { return UsbSpeed::USB_HIGH_SPEED; }
    uint32_t GetGeneration() override { return 2; }
    DeviceSettings GetDeviceSettings() override { return DeviceSettings(DeviceType::Pelto8, mDeviceId, false); }
    void StartSampling(DeviceSettings&) override {}
    void Stop() override {}
    bool SendStartRecordingCommand() override { return true; }
    void HandleReadData(Buffer) override {}
    void StopCallback(ReadStreamError) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fuzz::Input input(data, size);
    const std::uint8_t kind = input.Byte();
    const bool fx3 = (kind & 1) != 0;
    const DeviceType type = fx3 ? DeviceType::PeltoQor8 : DeviceType::Pelto8;
    auto usb = std::make_shared<Fuzz::FuzzUsbDevice>(type, input, (kind & 2) != 0);
    const UsbEndpoint out(0x01, 512, UsbEndpointType::Bulk);
    const UsbEndpoint in(0x81, 512, UsbEndpointType::Bulk);
    Model model(usb, fx3);
    Fx2DeviceFeatures& controller = *model.GetControllerFeatures();
    std::unique_ptr<FpgaDeviceFeatures> fpga;
    if (fx3)
        fpga = std::make_unique<QorFpgaDeviceFeatures>(usb, out, in);
    else
        fpga = std::make_unique<FpgaDeviceFeatures>(usb, out, in);
    const uint32_t page = controller.EepromPageSize();
    const uint32_t eepromSize = controller.EepromSizeMax();

    for (int steps = 0; steps < 64 && !input.Empty(); ++steps)
    {
        const std::uint8_t op = input.Byte();
        const std::uint8_t argument = input.Byte();
        try
        {
            switch (op % 14)
            {
            case 0: controller.QueryByte(); break;
            case 1:
            {
                // Within the contract: a page at most, inside the EEPROM.
                const uint16_t count = static_cast<uint16_t>(1 + argument % std::min<uint32_t>(page, 64));
                const uint16_t address = static_cast<uint16_t>((argument * 16u) % (eepromSize - count + 1));
                std::vector<std::uint8_t> bytes(count);
                controller.ReadEeprom(address, bytes.data(), count);
                break;
            }
            case 2: controller.GetVidPid(); break;
            case 3: controller.ReadDeviceId(); break;
            case 4:
            {
                std::vector<std::uint8_t> bytes(1 + argument % 120);
                controller.ReadI2c(0xA0, bytes.data(), static_cast<uint16_t>(bytes.size()));
                break;
            }
            case 5:
            {
                const std::vector<std::uint8_t> bytes(1 + argument % 100, 0x5A);
                controller.WriteI2C(0xA0, bytes.data(), static_cast<uint16_t>(bytes.size()));
                break;
            }
            case 6: controller.SetVidPid(0x1234, 0x5678); break;
            case 7: fpga->ReadRegister(argument); break;
            case 8:
            {
                std::vector<std::uint8_t> registers(1 + argument % 62);
                for (std::size_t i = 0; i < registers.size(); ++i)
                    registers[i] = static_cast<std::uint8_t>(i);
                if (fpga->ReadRegisters(registers).size() != registers.size())
                    __builtin_trap();
                break;
            }
            case 9: fpga->WriteRegisters({{1, argument}, {2, argument}}); break;
            case 10: fpga->WriteRegisterBit(3, argument & 1, argument % 8); break;
            case 11:
            {
                const std::vector<std::uint8_t> bitstream(argument * 7u, 0xA5);
                fpga->DownloadBitstream(bitstream, nullptr, 0.0);
                break;
            }
            case 12:
            {
                std::string error;
                LogicAnalyzerDevice::IsDeviceResponsive(*usb);
                LogicAnalyzerDevice::PingFirmware(*usb, out, in, &error);
                break;
            }
            default:
            {
                const uint32_t detected = model.DetectEepromSize();
                if (detected == 0 || detected > eepromSize || detected % 16 != 0)
                    __builtin_trap();
                if (argument & 1)
                    model.ReadWholeEeprom();
                break;
            }
            }
        }
        catch (const RecoverableException&)
        {
        }
    }
    return 0;
}
