/*
 * Drives the 8- and 16-channel two-FPGA models through one-byte controller commands and FPGA
 * registers, both carried over the same command and reply endpoints. For a capture,
 * ConfigureCapture powers the input banks, programs the parameters and has the controller accept
 * the start; WriteStartCommand then sets the FPGA running. StopDataSource goes the other way, FPGA
 * first and controller second. Simulated devices skip the hardware setup and go straight to ready.
 */
#include "pelto_interface/qorvan/PeltoQorvanDevice.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/LegacyProtocol.h"

#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <cmath>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {
constexpr uint8_t kCommandQuery = 0x86;
constexpr uint8_t kCommandAssertTest = 0x8A;
constexpr uint8_t kCommandBuildDate = 0x8B;
constexpr uint8_t kReplyOk = 0x07;

// Runs while the base class arguments are evaluated, so a count other than 8 or 16 is refused
// before the base is constructed.
DeviceType TypeForCount(uint32_t channelCount)
{
    if (channelCount == 8)
        return DeviceType::PeltoQor8;
    PELTO_REQUIRE(channelCount == 16, "Unsupported channel count");
    return DeviceType::PeltoQor16;
}
}  // namespace

PeltoQorvanDevice::PeltoQorvanDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb, uint32_t channelCount,
                                     bool upperChannelsOption)
    : Pelto2FpgaDevice(std::move(injector), std::move(usb), TypeForCount(channelCount), kMaxDigitalRateHz,
                       kMaxAnalogRateHz, channelCount),
      mUpperChannelsOption(upperChannelsOption)
{
    // Must come first: both feature objects and the build date query below use the endpoints bound
    // here.
    BindEndpoints();
    mControllerFeatures = std::make_unique<Fx3DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
    mFpgaFeatures = std::make_unique<QorFpgaDeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
    ZLOG_INFO(Loggers::device, "{}",
              mUsbDevice->GetUsbConnectionSpeed() == UsbSpeed::USB_SUPER_SPEED ? "SUPER SPEED" : "regular speed.");
    ZLOG_INFO(Loggers::device, "Firmware build date: {}", ReadFirmwareBuildDate());
    const uint64_t id = mControllerFeatures->ReadDeviceId();
    // The device supplies just the number. The type comes from the model chosen by channel count.
    mDeviceId = {id, mModel.type};
    ZLOG_INFO(Loggers::device, "Pelto Qor {} Device ID: {:#x}", channelCount, id);
}

PeltoQorvanDevice::PeltoQorvanDevice(DependencyInjector injector, DeviceId simulatedId, uint32_t channelCount,
                                     bool upperChannelsOption)
    : Pelto2FpgaDevice(std::move(injector), simulatedId, TypeForCount(channelCount), kMaxDigitalRateHz,
                       kMaxAnalogRateHz, channelCount),
      mUpperChannelsOption(upperChannelsOption)
{
    // Super speed makes GetDeviceSettings offer all 16 channels without the upper-channels option.
    mSimulatedUsbSpeed = UsbSpeed::USB_SUPER_SPEED;
}

// Stop has to run here, while virtual calls still reach this class's overrides. From the base
// destructor, StopDataSource and SetCaptureBankPower would no longer resolve to the versions in
// this class.
PeltoQorvanDevice::~PeltoQorvanDevice() { Stop(); }

void PeltoQorvanDevice::Initialize()
{
    if (!mSimulated)
    {
        mBoardRevision = ParseBoardRevision();
        ZLOG_INFO(Loggers::device, "Hardware revision: {}", mBoardRevision.mRevisionText);
        CommonDeviceInit();
        // The same value as SetVoltageLevel(2), since 1 << 2 is 0x04. It matches the default
        // voltage chosen in GetDeviceSettings, so the two must change together.
        mFpgaFeatures->WriteRegisters({{0x12, 0x04}});  // "3.3+ Volts"
    }
    SetDeviceState(DSReady{});
}

void PeltoQorvanDevice::SetLedColor(uint8_t red, uint8_t green, uint8_t blue)
{
    // A false result ends the call with no register touched. The text passed in becomes the start
    // of the exception message when the device is unplugged.
    if (!LedReachable("Device unresponsive: "))
        return;
    mFpgaFeatures->WriteRegisters({{0x0F, red}, {0x10, green}, {0x11, blue}});
}

DeviceSettings PeltoQorvanDevice::GetDeviceSettings()
{
    DeviceSettings settings(mModel.type, mDeviceId, mSimulated);
    const bool full = GetUsbSpeed() == UsbSpeed::USB_SUPER_SPEED || mUpperChannelsOption;
    for (uint32_t i = 0; i < mChannelCount; ++i)
    {
        // This groups as (full || i < 8) ? ... : .... Without super speed or the option, channels
        // 8..15 are still added, as Unavailable, so channel indexes and the channel count stay the
        // same at either speed.
        const ChannelMode mode = full || i < 8 ? ChannelMode::Selectable : ChannelMode::Unavailable;
        settings.AddChannel(ChannelKind::DigitalAndAnalog, mode, mode, -10.0f, 10.0f);
    }
    settings.SetUsbSpeed(GetUsbSpeed());
    for (const std::string& voltage : LegacyRateTables::kQorvanVoltageNames)
        settings.AddVoltageOption(voltage);
    std::vector<std::string> voltages;
    settings.GetVoltageOptions(voltages);
    // The last name is the default, so the order of the table matters and it must not be empty.
    settings.SetVoltageOption(voltages.back());
    // Each rate has to be a whole division of the base rate: 100 MHz gives exactly 5 from 500 MHz,
    // while 300 MHz would leave a remainder of 200 MHz. For analog pairs the physical rate is the
    // one tested, against 50 MHz.
    for (const uint32_t rate : LegacyRateTables::kQorvanDigitalRates)
        PELTO_REQUIRE(kMaxDigitalRateHz % rate == 0, "Self test failed");
    for (const auto& [physical, delivered] : LegacyRateTables::kQorvanAnalogRates)
        PELTO_REQUIRE(kMaxAnalogRateHz % physical == 0, "Self test failed");
    settings.SetAnalogAdvancedOptions(LegacyRateTables::kQorvanAnalogRates, LegacyRateTables::kQorvanDigitalRates, 12);
    return settings;
}

uint8_t PeltoQorvanDevice::Exchange(uint8_t command, const char* name, const char* replyName, const char* errorPrefix)
{
    mUsbDevice->Write(mCommandEndpoint, &command, 1, name);
    // Zero-filled, so a byte the read leaves untouched cannot pass for kReplyOk.
    uint8_t reply[2] = {};
    mUsbDevice->Read(mReplyEndpoint, reply, 2, replyName);
    if (reply[0] != kReplyOk || reply[1] != 0x00)
        ZLOG_ERROR(Loggers::device, "{} command error. Error: {}; CY Error: {}", errorPrefix, reply[0], reply[1]);
    // The second byte affects the log alone: a reply of 0x07 0x01 is logged as an error, yet the
    // caller sees success.
    return reply[0];
}

uint8_t PeltoQorvanDevice::SendStartCommand()
{
    return Exchange(kStart, "COMMAND_START_READ", "COMMAND_START_READ reply", "Start");
}

uint8_t PeltoQorvanDevice::SendStopCommand()
{
    return Exchange(kStop, "COMMAND_STOP_STREAM", "COMMAND_STOP_STREAM reply", "Stop");
}

bool PeltoQorvanDevice::PrepareCapture(DeviceSettings& settings)
{
    // The base goes first because the figures below use the transfer size. For example, 32 Mbit/s
    // is 4,000,000 bytes/s; with 40,000-byte transfers that makes 100 updates a second, 10 ms
    // each.
    if (!Pelto2FpgaDevice::PrepareCapture(settings))
        return false;
    const double bytesPerSecond = static_cast<double>(settings.GetRequiredBitRate()) / 8;
    const double updates = bytesPerSecond / mTransferSize;
    ZLOG_DEBUG(Loggers::device, "Transfer size is: {}", mTransferSize);
    ZLOG_DEBUG(Loggers::device, "bandwidth requirement is: {}", bytesPerSecond);
    ZLOG_DEBUG(Loggers::device, "expected update rate: {}/s", std::round(updates));
    ZLOG_DEBUG(Loggers::device, "expected chunk duration: {} ms", std::round(1000 / updates));
    return true;
}

bool PeltoQorvanDevice::ConfigureCapture(DeviceSettings& settings)
{
    return RunSetupStep(
        [&] {
            SetCaptureBankPower(true);
            SetCaptureParameters(settings);
            const uint8_t reply = SendStartCommand();
            // Exchange just logs a refusal, so it is turned into an exception here. That makes
            // RunSetupStep treat it like a failure of the two steps above, and the capture ends
            // before WriteStartCommand.
            if (reply != kReplyOk)
                throw RecoverableException(fmt::format("Start command failed to execute on device{}", reply));
        },
        [](const RecoverableException& e) {
            ZLOG_ERROR(Loggers::device,
                       "StartSampling failed in either bank power, capture parameters, or start command. Error: {}",
                       e.message());
        });
}

void PeltoQorvanDevice::WriteStartCommand()
{
    ZLOG_INFO(Loggers::device, "Sending start command");
    WriteControl(0x01, "PeltoQorvanDevice::SendStartRecordingCommand");
}

void PeltoQorvanDevice::StopDataSource()
{
    // The FPGA is halted before the controller is told to stop. The reply to the stop is not
    // checked here, so a refusal shows up in the log and the shutdown carries on.
    WriteControl(0x00, "stop data source");
    SendStopCommand();
}

void PeltoQorvanDevice::ResetBitslipAfterStop()
{
    // The tester and its hook are both optional, so each is tested before the call.
    if (const auto tester = FindTester(); tester && tester->mOnShutdownBitslip)
        tester->mOnShutdownBitslip();
    ZLOG_WARN(Loggers::device, "resetting bitslip after slip, during shutdown, after bank shutoff");
    Pelto2FpgaDevice::ResetBitslipAfterStop();
}

// The option is read at the moment of the call. Keep it unchanged during a capture, so that
// powering down is asked for with the same value as powering up.
void PeltoQorvanDevice::SetCaptureBankPower(bool on) { SetBankPower(on, mUpperChannelsOption); }

void PeltoQorvanDevice::SetVoltageLevel(uint32_t level)
{
    PELTO_REQUIRE(level <= 2, "invalid voltage level");
    // One bit per level: 0, 1 and 2 give 0x01, 0x02 and 0x04.
    mFpgaFeatures->WriteRegisters({{0x12, static_cast<uint8_t>(1u << level)}});
}

double PeltoQorvanDevice::ReadStatusValue()
{
    if (mSimulated)
        return 37.0;
    try
    {
        const uint8_t command = kCommandQuery;
        mUsbDevice->Write(mCommandEndpoint, &command, 1, "status query");
        uint8_t reply = 0;
        mUsbDevice->Read(mReplyEndpoint, &reply, 1, "status query reply");
        // The byte is signed: 0x25 reads as 37 and 0xFB as -5. A failed query returns 0.0, which a
        // caller cannot tell from a genuine zero.
        return static_cast<double>(static_cast<int8_t>(reply));
    }
    catch (const std::exception&)
    {
        return 0.0;
    }
}

void PeltoQorvanDevice::SendAssertTest()
{
    const uint8_t command = kCommandAssertTest;
    // Unlike the other commands here, this one reads no reply.
    mUsbDevice->Write(mCommandEndpoint, &command, 1, "CMD_ASSERT_TEST");
}

std::string PeltoQorvanDevice::ReadFirmwareBuildDate()
{
    const uint8_t command = kCommandBuildDate;
    mUsbDevice->Write(mCommandEndpoint, &command, 1, "firmware build date");
    uint8_t reply[128] = {};
    mUsbDevice->Read(mReplyEndpoint, reply, sizeof reply, "firmware build date reply");
    std::size_t length = 0;
    // The bound is tested before the byte, so a reply that fills all 128 bytes without a
    // terminator is returned whole instead of being read past its end.
    while (length < sizeof reply && reply[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(reply), length);
}

std::vector<uint8_t> PeltoQorvanDevice::ReadEepromImage()
{
    std::vector<uint8_t> image(4096);
    // 16 pages of 256 bytes fill the 4096-byte image exactly; the last page starts at 3840.
    for (uint32_t page = 0; page < 16; ++page)
        mControllerFeatures->ReadEeprom(static_cast<uint16_t>(page * 256), image.data() + page * 256, 256);
    return image;
}

}  // namespace Zelkor
