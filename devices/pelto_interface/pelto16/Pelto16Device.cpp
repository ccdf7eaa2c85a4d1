/*
 * Drives the 16-channel model through two paths: command packets to the controller and register
 * writes to the FPGA. Initialize builds the rate table, settles the voltage range, loads the
 * matching bitstream and starts the LED fade. For a capture, the transfer size is set first, then
 * ConfigureCapture programs clock, divider and channel mask, and the start and stop commands
 * switch the control register. A simulated device skips the hardware steps and runs a thread that
 * only waits. The voltage flag mLv33 decides which bitstream is loaded and which voltage option
 * the settings show.
 */
#include "pelto_interface/pelto16/Pelto16Device.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/FpgaImages.h"
#include "pelto_interface/LegacyProtocol.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <mutex>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

// FPGA register numbers, used with WriteRegister; the LED pattern and timing go to the controller
// as commands instead.
constexpr uint8_t kChannelMaskLow = 1;
constexpr uint8_t kClockSelect = 4;
constexpr uint8_t kLedConstant = 5;
constexpr uint8_t kChannelMaskHigh = 6;
constexpr uint8_t kDivider = 11;
constexpr uint8_t kControl = 15;

// A static inside a function is built on first use, so the provider can be set even while other
// static objects are still being constructed.
std::mutex& ProviderMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<bool(DeviceId)>& Provider()
{
    static std::function<bool(DeviceId)> provider;
    return provider;
}

}  // namespace

// SetLedData asserts a length of 64, so the table must keep that size.
const std::array<uint8_t, 64> Pelto16Device::kLedFadePattern = {
    0,   1,   2,   6,   10,  15,  22,  29,  38,  47,  57,  68,  79,  91,  103, 116, 128, 141, 153, 165, 177, 189,
    199, 209, 218, 227, 234, 241, 246, 250, 253, 255, 255, 254, 252, 249, 245, 239, 232, 225, 216, 207, 197, 186,
    174, 162, 150, 138, 125, 113, 100, 88,  76,  65,  54,  45,  35,  27,  20,  14,  9,   5,   2,   0};

Pelto16SampleRateSettings::Pelto16SampleRateSettings(uint32_t originalSampleRateHz, uint8_t divider)
    : mOriginalSampleRateHz(originalSampleRateHz), mDivider(divider)
{
    // ConfigureCapture has a clock code for these two base clocks only.
    PELTO_REQUIRE(originalSampleRateHz == 100000000 || originalSampleRateHz == 160000000,
                  fmt::format("Invalid Pelto16SampleRateSettings original_sample_rate {}", originalSampleRateHz));
}

Pelto16Device::Pelto16Device(std::shared_ptr<UsbDevice> usb) : LogicAnalyzerDevice(std::move(usb))
{
    mTransferSize = 512;
    // The endpoints must be bound first, because both feature objects below are given the command
    // and reply endpoints.
    BindEndpoints({kCommandOut, kReplyIn, kDataIn});
    mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
    mFpgaFeatures = std::make_unique<FpgaDeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
    const uint64_t id = mControllerFeatures->ReadDeviceId();
    mDeviceId = {id, DeviceType::Pelto16};
    ZLOG_INFO(Loggers::device, "Pelto16 Device ID: {:#x}", id);
}

Pelto16Device::Pelto16Device(DeviceId simulatedId) : LogicAnalyzerDevice(simulatedId)
{
    mTransferSize = 512;
    // A simulated device gets its rates and voltage range here and can offer settings at once; a
    // real one gets them in Initialize.
    BuildSampleRateTable();
    ApplyLv33Provider();
}

// Stop has to run while this class is still alive: from the base destructor, the virtual
// WriteStopCommand would no longer reach the override that clears the control register.
Pelto16Device::~Pelto16Device() { Stop(); }

void Pelto16Device::SetLv33Provider(std::function<bool(DeviceId)> provider)
{
    std::lock_guard lock(ProviderMutex());
    Provider() = std::move(provider);
}

// Without a provider mLv33 keeps its value, low by default. With one, Initialize replaces any
// earlier choice by the provider's answer.
void Pelto16Device::ApplyLv33Provider()
{
    // Set, if at all, before devices are created (see the header).
    if (const auto& provider = Provider())
        mLv33 = provider(mDeviceId);
}

void Pelto16Device::BuildSampleRateTable()
{
    // Initialize builds the table again for a simulated device, so old entries are dropped first.
    mSampleRateSettings.clear();
    // Each rate is the base clock divided by divider + 1: 32 MHz = 160 MHz / 5, stored as 4. The
    // divider is one byte, so a 100 MHz base cannot go below 100 MHz / 256 = 390,625 Hz.
    const std::pair<uint32_t, Pelto16SampleRateSettings> table[] = {
        {100000000, {100000000, 0}}, {80000000, {160000000, 1}}, {50000000, {100000000, 1}}, {40000000, {160000000, 3}},
        {32000000, {160000000, 4}},  {25000000, {100000000, 3}}, {16000000, {160000000, 9}}, {12500000, {100000000, 7}},
        {10000000, {100000000, 9}},  {8000000, {160000000, 19}}, {5000000, {100000000, 19}}, {4000000, {100000000, 24}},
        {2000000, {100000000, 49}},  {1000000, {100000000, 99}}, {500000, {100000000, 199}},
    };
    for (const auto& [rate, setting] : table)
        mSampleRateSettings.emplace(rate, setting);
    mSampleRates.clear();
    // The map is ordered by rate, so the list rises from 500 kHz to 100 MHz.
    for (const auto& entry : mSampleRateSettings)
        mSampleRates.push_back(entry.first);
}

void Pelto16Device::Initialize()
{
    BuildSampleRateTable();
    // Must come before LoadBitstream, which picks the image by mLv33.
    ApplyLv33Provider();
    if (!mSimulated)
    {
        LoadBitstream(true);
        FadeLed();
    }
    // Reached only if the bitstream loaded, since its exceptions pass through; a recoverable LED
    // failure is caught in FadeLed and does not stop the device from becoming ready.
    SetDeviceState(DSReady{});
}

void Pelto16Device::LoadBitstream(bool reportProgress)
{
    ZLOG_INFO(Loggers::device, "Pelto16 loading {} voltage bitstream", mLv33 ? "high" : "low");
    const FpgaImage image = LoadFpgaImage(mLv33 ? "Pelto16High.bit" : "Pelto16Low.bit", kBitstreamSize, mLv33 ? 2 : 1);
    mFpgaFeatures->DownloadBitstream(
        *image.bytes,
        [this, reportProgress](bool done, double fraction) {
            // SetLv33 passes false, so a change of range does not report load progress.
            if (reportProgress)
                ReportProgress(done, fraction);
        },
        0);
}

DeviceSettings Pelto16Device::GetDeviceSettings()
{
    DeviceSettings settings(DeviceType::Pelto16, mDeviceId, mSimulated);
    for (int i = 0; i < 16; ++i)
        settings.AddChannel(ChannelKind::Digital, ChannelMode::Selectable, ChannelMode::NotPresent, 0, 0);
    for (const auto& name : LegacyRateTables::kPelto16VoltageNames)
        settings.AddVoltageOption(name);
    // Index 0 is the lower range and index 1 the higher, matching mLv33.
    settings.SetVoltageOption(LegacyRateTables::kPelto16VoltageNames[mLv33 ? 1 : 0]);
    settings.SetUsbSpeed(GetUsbSpeed());
    settings.SetDigitalOnlyOptions(mSampleRates);
    return settings;
}

bool Pelto16Device::UpdateTransferSize(uint32_t bitRate)
{
    // The division rounds down and the result is raised to at least one block: 100,000,000 bits/s
    // gives 101 * 4096 = 413,696 bytes, 500,000 bits/s gives 4096.
    const uint32_t size = std::max<uint32_t>(1, bitRate / 983040) * 4096;
    const bool changed = size != mTransferSize;
    mTransferSize = size;
    return changed;
}

void Pelto16Device::WriteCommand(std::initializer_list<uint8_t> bytes, const char* description)
{
    const std::vector<uint8_t> packet(bytes);
    mUsbDevice->Write(mCommandEndpoint, packet.data(), static_cast<uint32_t>(packet.size()), description);
}

bool Pelto16Device::PrepareCapture(DeviceSettings& settings)
{
    UpdateTransferSize(static_cast<uint32_t>(settings.GetRequiredBitRate()));
    return true;
}

void Pelto16Device::StartSimulatedSampling(DeviceSettings& settings)
{
    const uint32_t rate = settings.GetSampleRateOption().DigitalSampleRateHz();
    mSimulatedSampleRate = rate;
    // The previous thread has to end before the fake channels are rebuilt.
    StopSimulatedDataThread();
    PELTO_REQUIRE(settings.NumChannels() != 0, "num_channels==0, division by zero problem");
    mFakeChannels.clear();
    // A fake channel keeps its index in the settings, so disabled channels leave gaps in the
    // numbering.
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
        if (settings.ChannelConfigByIndex(i).IsDigitalEnabled())
            mFakeChannels.emplace_back(i, rate);
    mEnabledChannelCount = settings.NumEnabledDigitalChannels();
    // No simulated data source: the thread only waits to be stopped.
    StartSimulatedDataThread([this] { SleepUntilOrInterrupted(std::chrono::system_clock::time_point::max()); });
}

bool Pelto16Device::ConfigureCapture(DeviceSettings& settings)
{
    const uint32_t rate = settings.GetSampleRateOption().DigitalSampleRateHz();
    // Any earlier capture is stopped before the registers change.
    WriteCommand({kStop}, "stop");
    mFpgaFeatures->WriteRegister(kControl, 4);
    // Only rates from BuildSampleRateTable are accepted; any other is an assertion.
    const auto found = mSampleRateSettings.find(rate);
    PELTO_REQUIRE(found != mSampleRateSettings.end(), fmt::format("Invalid sample rate set {}", rate));
    const Pelto16SampleRateSettings& setting = found->second;
    uint8_t clock = 0;
    if (setting.mOriginalSampleRateHz == 100000000)
        clock = 0;
    else if (setting.mOriginalSampleRateHz == 160000000)
        clock = 4;
    else
        ZELKOR_ASSERT(false, fmt::format("Invlaid settings.mOriginalSampleRateHz {}", setting.mOriginalSampleRateHz));
    mFpgaFeatures->WriteRegister(kClockSelect, clock);
    mFpgaFeatures->WriteRegister(kDivider, setting.mDivider);
    // Bit i stands for channel i, and the mask is split over two registers: channels 0, 3 and 9
    // give 0x0209, so 0x09 goes to the low register and 0x02 to the high one.
    uint32_t mask = 0;
    for (uint32_t i = 0; i < settings.NumChannels() && i < 16; ++i)
        if (settings.ChannelConfigByIndex(i).IsDigitalEnabled())
            mask |= 1u << i;
    mFpgaFeatures->WriteRegister(kChannelMaskLow, static_cast<uint8_t>(mask & 0xFF));
    mFpgaFeatures->WriteRegister(kChannelMaskHigh, static_cast<uint8_t>(mask >> 8));
    // With clock, divider and mask in place, bit 3 of the control register is raised and dropped
    // again (12 = 8 + 4), leaving the 4 on which WriteStartCommand builds.
    mFpgaFeatures->WriteRegister(kControl, 12);
    mFpgaFeatures->WriteRegister(kControl, 4);
    return true;
}

void Pelto16Device::WriteStartCommand()
{
    WriteCommand({kStart}, "start");
    // 36 = 32 + 4: bit 5 is added to the value ConfigureCapture left.
    mFpgaFeatures->WriteRegister(kControl, 36);
}

void Pelto16Device::WriteStopCommand()
{
    // The base class sends the stop byte; the control register is cleared after it.
    LogicAnalyzerDevice::WriteStopCommand();
    mFpgaFeatures->WriteRegister(kControl, 0);
}

bool Pelto16Device::SetupLed(bool fade, bool repeat, double repeatFrequency)
{
    // Checked before the simulated case, so a simulated device rejects the same values. The range
    // keeps the prescaler between 0 and 40.
    PELTO_REQUIRE(repeatFrequency <= 50 && repeatFrequency >= 0.05,
                  fmt::format("Invalid repeat_frequency {:.6f}", repeatFrequency));
    if (mSimulated)
        return true;
    const auto prescaler = static_cast<uint8_t>(static_cast<int64_t>(2.0 / repeatFrequency));
    // Since prescaler + 1 is greater than 2 / repeatFrequency, the word stays below 31,250 and
    // fits 16 bits. At 10 Hz the prescaler is 0 and the word 6250 (0x186A), sent as 0x6A, then
    // 0x18.
    const auto word = static_cast<uint16_t>(static_cast<int64_t>(62500.0 / (prescaler + 1) / repeatFrequency));
    WriteCommand({kLedSetup, static_cast<uint8_t>(fade), static_cast<uint8_t>(word & 0xFF),
                  static_cast<uint8_t>(word >> 8), prescaler, static_cast<uint8_t>(repeat)},
                 "led setup");
    return true;
}

bool Pelto16Device::SetLedData(const uint8_t* bytes, uint32_t length)
{
    PELTO_REQUIRE(length == 64, "Led data must be 64 bytes long.");
    if (mSimulated)
        return true;
    // The pattern goes out in two packets, each with its offset (0 or 32), the count 32 and then
    // 32 bytes.
    for (uint8_t half = 0; half < 2; ++half)
    {
        std::vector<uint8_t> packet{kLedPattern, static_cast<uint8_t>(half * 0x20), 0x20};
        packet.insert(packet.end(), bytes + 32 * half, bytes + 32 * (half + 1));
        mUsbDevice->Write(mCommandEndpoint, packet.data(), static_cast<uint32_t>(packet.size()), "led pattern");
    }
    return true;
}

void Pelto16Device::SetLed(uint8_t value)
{
    if (mSimulated)
        return;
    try
    {
        // Fade and repeat are turned off before the constant is written. The frequency must lie in
        // SetupLed's range even though nothing repeats.
        SetupLed(false, false, 1.0);
        mFpgaFeatures->WriteRegister(kLedConstant, value);
    }
    catch (const RecoverableException&)
    {
        ZLOG_INFO(Loggers::main, "Failed to set Pelto16 LED constant value.");
    }
}

void Pelto16Device::FadeLed()
{
    if (mSimulated)
        return;
    try
    {
        // The pattern is sent before the fade that plays it is switched on, at 10 Hz.
        SetLedData(kLedFadePattern.data(), static_cast<uint32_t>(kLedFadePattern.size()));
        SetupLed(true, true, 10.0);
    }
    catch (const RecoverableException&)
    {
        ZLOG_INFO(Loggers::main, "Failed to set Pelto16 LED fade.");
    }
}

void Pelto16Device::SetLv33(bool choice)
{
    if (choice == mLv33)
        return;
    // Set before loading, because LoadBitstream chooses the image from this flag.
    mLv33 = choice;
    if (mSimulated)
        return;
    try
    {
        LoadBitstream(false);
    }
    catch (const RecoverableException&)
    {
        ZLOG_INFO(Loggers::main, "SetLv33 failed");
        return;
    }
    // Starts the fade again after the new bitstream, as Initialize does; a failed load returns
    // before this.
    FadeLed();
}

}  // namespace Zelkor
