/*
 * Drives the Pelto8 model on top of Pelto2FpgaDevice, which supplies the capture machinery and
 * calls back into the overrides here. Construction settles the device id, Initialize brings the
 * board up and ends in DSReady, and a capture then goes through ConfigureCapture,
 * WriteStartCommand and StopDataSource. Those steps talk to two parties: single command bytes go
 * out through WriteCommand, and the FPGA is switched through WriteControl. A simulated device
 * skips the id reads and the board bring-up.
 */
#include "pelto_interface/rulan/PeltoRulanDevice.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/LegacyProtocol.h"

#include "zelkor_base/Logging.h"

#include <fmt/format.h>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {
// Fixed six-byte prefix of the LED command; SetLedColor appends the red, green and blue bytes.
constexpr uint8_t kLedCommand[] = {0x7B, 0x01, 0xB8, 0xC2, 0x00, 0xFF};
constexpr uint8_t kStatusQuery = 0x86;
}  // namespace

PeltoRulanDevice::PeltoRulanDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb)
    : Pelto2FpgaDevice(std::move(injector), std::move(usb), DeviceType::Pelto8, kMaxDigitalRateHz, kMaxAnalogRateHz, 8)
{
    // Endpoints are bound before the two feature objects are built, since both are handed the
    // command and reply endpoints.
    BindEndpoints();
    mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
    mFpgaFeatures = std::make_unique<FpgaDeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
    const uint64_t first = mControllerFeatures->ReadDeviceId();
    const uint64_t second = mControllerFeatures->ReadDeviceId();
    const uint64_t third = mControllerFeatures->ReadDeviceId();
    uint64_t id = first;
    // The two accepted cases come down to one rule: the second and third reads must agree. Reads
    // 0x11, 0x22, 0x22 give 0x22 with a warning, while 0x22, 0x22, 0x11 throw, although two of
    // them match.
    if (first == second && second == third)
    {
        id = first;
    }
    else if (first != second && second == third)
    {
        ZLOG_WARN(Loggers::device,
                  "Pelto 8 Device ID read failure detected. Correct ID {:#X}, First, failed read: {:#X}", second,
                  first);
        id = second;
    }
    else
    {
        const std::string text =
            fmt::format("Pelto 8 Device ID read complete failure. 3 IDs: {:#X}, {:#X}, {:#X}", first, second, third);
        ZLOG_ERROR(Loggers::device, "{}", text);
        // Throwing from the constructor means this class's destructor, and so its Stop call, does
        // not run for the rejected device.
        throw DeviceError(text);
    }
    mDeviceId = {id, mModel.type};
    ZLOG_INFO(Loggers::device, "Pelto 8 Device ID: {:#x}", id);
}

PeltoRulanDevice::PeltoRulanDevice(DependencyInjector injector, DeviceId simulatedId)
    : Pelto2FpgaDevice(std::move(injector), simulatedId, DeviceType::Pelto8, kMaxDigitalRateHz, kMaxAnalogRateHz, 8)
{
}

// Stop runs while the object is still a PeltoRulanDevice, so virtual calls made during it reach
// the overrides of this class. From a base destructor they would not.
PeltoRulanDevice::~PeltoRulanDevice() { Stop(); }

void PeltoRulanDevice::Initialize()
{
    if (!mSimulated)
    {
        mBoardRevision = ParseBoardRevision();
        ZLOG_INFO(Loggers::device, "Hardware revision: {}", mBoardRevision.mRevisionText);
        CommonDeviceInit();
    }
    // Set last, so an exception during bring-up, such as an unsupported revision, leaves the
    // device out of DSReady.
    SetDeviceState(DSReady{});
}

void PeltoRulanDevice::SetLedColor(uint8_t red, uint8_t green, uint8_t blue)
{
    if (!LedReachable("IsConnectedTest Failed: "))
        return;
    uint8_t command[9] = {};
    std::copy(std::begin(kLedCommand), std::end(kLedCommand), command);
    command[6] = red;
    command[7] = green;
    command[8] = blue;
    mUsbDevice->Write(mCommandEndpoint, command, sizeof command, "led");
}

DeviceSettings PeltoRulanDevice::GetDeviceSettings()
{
    DeviceSettings settings(mModel.type, mDeviceId, mSimulated);
    for (int i = 0; i < 8; ++i)
        settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelMode::Selectable, ChannelMode::Selectable, 0.0f,
                            5.0f);
    settings.SetUsbSpeed(GetUsbSpeed());
    // Each offered rate must divide its base rate without remainder: 200 MHz % 100 MHz is 0 and
    // passes, whereas 150 MHz would leave 50 MHz and fail. A zero entry must not appear, as it
    // would be the divisor.
    for (const uint32_t rate : LegacyRateTables::kRulanDigitalRates)
        PELTO_REQUIRE(kMaxDigitalRateHz % rate == 0, "");
    // Only the physical rate is checked against the base rate; the delivered one may differ from
    // it.
    for (const auto& [physical, delivered] : LegacyRateTables::kRulanAnalogRates)
        PELTO_REQUIRE(kMaxAnalogRateHz % physical == 0, "");
    settings.SetAnalogAdvancedOptions(LegacyRateTables::kRulanAnalogRates, LegacyRateTables::kRulanDigitalRates, 12);
    return settings;
}

void PeltoRulanDevice::WriteCommand(uint8_t command, const char* description)
{
    mUsbDevice->Write(mCommandEndpoint, &command, 1, description);
}

bool PeltoRulanDevice::ConfigureCapture(DeviceSettings& settings)
{
    // The steps are joined by &&, so when the parameters fail the stop byte is not sent and the
    // result is false. On success the stop byte precedes the start byte that WriteStartCommand
    // sends later.
    return RunSetupStep([&] { SetCaptureParameters(settings); },
                        [](const RecoverableException& e) {
                            ZLOG_INFO(Loggers::device,
                                      "failed to write capture parameters or send the FX3 start command. Note that the "
                                      "read thread has not started. ({})",
                                      e.message());
                        }) &&
           RunSetupStep([this] { WriteCommand(kStop, "stopping stream"); },
                        [](const RecoverableException&) {
                            ZLOG_INFO(Loggers::device, "Failed to send STOP_STREAM command to device");
                        });
}

void PeltoRulanDevice::WriteStartCommand()
{
    // The start byte goes out before the FPGA is switched on; the capture test checks this order.
    WriteCommand(kStart, "starting stream");
    ZLOG_INFO(Loggers::device, "Sending start command");
    WriteControl(0x01, "starting stream");
}

void PeltoRulanDevice::StopDataSource()
{
    WriteCommand(kStop, "stopping stream");
    WriteControl(0x00, "stopping data source");
}

void PeltoRulanDevice::ResetBitslipAfterStop()
{
    ZLOG_WARN(Loggers::device, "resetting bitslip after slip, during shutdown.");
    Pelto2FpgaDevice::ResetBitslipAfterStop();
}

double PeltoRulanDevice::ReadStatusValue()
{
    if (mSimulated)
        return 37.0;
    try
    {
        WriteCommand(kStatusQuery, "status query");
        uint8_t reply[2] = {};
        mUsbDevice->Read(mReplyEndpoint, reply, 2, "status query reply");
        // The first reply byte is read as signed, so 0xFB becomes -5.0 and not 251.0.
        return static_cast<double>(static_cast<int8_t>(reply[0]));
    }
    catch (const std::exception&)
    {
        // A failed query looks the same to the caller as a genuine reading of 0.
        return 0.0;
    }
}

}  // namespace Zelkor
