/*
 * Drives a four-channel model through the capture steps of its base class and generates the data
 * itself when simulated. PrepareCapture stores the rates and whether analog is on;
 * ConfigureCapture turns them into the code that WriteStartCommand sends, so they depend on that
 * order. In simulation FakeReadThread fills each buffer with random digital bytes, adds the sine,
 * lays the registered sources over it and hands it to HandleReadData. Toggle times, levels and
 * read positions are members that carry over from one buffer to the next.
 */
#include "pelto_interface/dovik/PeltoDovikDevice.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/SimulationOverlay.h"

#include "Analyzer/SimulationChannelDescriptor.h"
#include "base_device/DeviceErrors.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

constexpr double kTwoPi = 6.283185307179586;

SampleRateOption AnalogOption(uint32_t delivered)
{
    // The first two rates are the same whatever is delivered; the flag before the last argument is
    // set for any delivered rate other than 6000000, so 125000 counts as downsampled.
    return SampleRateOption(12000000, true, 6000000, true, 0, delivered != 6000000, delivered);
}

}  // namespace

PeltoDovikDevice::PeltoDovikDevice(std::shared_ptr<UsbDevice> usb) : LogicAnalyzerDevice(std::move(usb))
{
    // Comes first because the features object is built with the command and reply endpoints, and
    // the id is then read through it.
    BindEndpoints({kCommandOut, kReplyIn, kDataIn});
    mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
    const uint64_t id = mControllerFeatures->ReadDeviceId();
    mDeviceId = {id, DeviceType::Pelto4};
    ZLOG_INFO(Loggers::device, "Pelto Dovik Device ID: {:#x}", id);
}

PeltoDovikDevice::PeltoDovikDevice(DeviceId simulatedId) : LogicAnalyzerDevice(simulatedId) {}

// Stops here, while this class's members still exist: the simulated-data thread holds this and
// uses them.
PeltoDovikDevice::~PeltoDovikDevice() { Stop(); }

void PeltoDovikDevice::SetLedColor(uint8_t red, uint8_t green, uint8_t blue)
{
    if (!LedReachable("Device unresponsive. Error: "))
        return;
    const uint8_t command[4] = {kLedColor, red, green, blue};
    mUsbDevice->Write(mCommandEndpoint, command, sizeof command, "led");
}

DeviceSettings PeltoDovikDevice::GetDeviceSettings()
{
    DeviceSettings settings(DeviceType::Pelto4, mDeviceId, mSimulated);
    settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelMode::AlwaysEnabled, ChannelMode::Selectable, 0.0f, 5.0f);
    for (int i = 1; i < 4; ++i)
        settings.AddChannel(ChannelKind::Digital, ChannelMode::AlwaysEnabled, ChannelMode::NotPresent, 0, 0);
    settings.SetUsbSpeed(GetUsbSpeed());
    // Six options with analog come first, then four digital-only ones, whose rates all divide 24
    // MHz as ConfigureCapture demands. Callers that choose by position depend on this order.
    settings.SetAnalogBasicOptions({AnalogOption(6000000), AnalogOption(125000), AnalogOption(5000), AnalogOption(1000),
                                    AnalogOption(100), AnalogOption(10), SampleRateOption(12000000),
                                    SampleRateOption(6000000), SampleRateOption(3000000), SampleRateOption(1000000)},
                                   8);
    return settings;
}

bool PeltoDovikDevice::PrepareCapture(DeviceSettings& settings)
{
    // The running simulated-data thread reads the capture's members: stop it before they change.
    if (mSimulated)
        StopSimulatedDataThread();
    const SampleRateOption option = settings.GetSampleRateOption();
    mAnalogEnabled = settings.NumEnabledAnalogChannels() > 0;
    mDigitalSampleRate = option.DigitalSampleRateHz();
    // Keeps its former value when analog is off; FakeReadThread asks for sine samples only when it
    // is on.
    if (mAnalogEnabled)
        mAnalogSampleRate = option.AnalogSampleRateHz();
    return LogicAnalyzerDevice::PrepareCapture(settings);
}

void PeltoDovikDevice::StartSimulatedSampling(DeviceSettings&)
{
    StartSimulatedDataThread([this] { FakeReadThread(); });
}

bool PeltoDovikDevice::ConfigureCapture(DeviceSettings&)
{
    if (mAnalogEnabled)
    {
        mSampleRateCode = 0;
    }
    else
    {
        // The zero test must come first, as it guards the remainder. A rate that passes also
        // divides 48 MHz exactly: 12 MHz gives code 4 and 1 MHz gives 48.
        PELTO_REQUIRE(mDigitalSampleRate != 0 && 24000000 % mDigitalSampleRate == 0, "invalid sample rate");
        mSampleRateCode = static_cast<uint8_t>(48000000 / mDigitalSampleRate);
    }
    return true;
}

void PeltoDovikDevice::WriteStartCommand()
{
    const uint8_t command[2] = {kStart, mSampleRateCode};
    mUsbDevice->Write(mCommandEndpoint, command, sizeof command, "start");
}

bool PeltoDovikDevice::OnStopCommandFailed(ReadStreamError& error)
{
    ZLOG_ERROR(Loggers::device, "Failed to send stop command to device.");
    // A capture that ended with its device (the stream's own error) is reported as every
    // model reports it; a stop that was asked for stays quiet.
    return error != ReadStreamError::None;
}

void PeltoDovikDevice::SendFlagCommand(bool flag)
{
    if (mSimulated)
        return;
    // The flag is inverted on the wire: true is sent as 0 and false as 1.
    const uint8_t command[2] = {kFlag, static_cast<uint8_t>(flag ? 0 : 1)};
    mUsbDevice->Write(mCommandEndpoint, command, sizeof command, "flag");
}

uint8_t PeltoDovikDevice::NextFakeDigitalByte(uint64_t position)
{
    for (std::size_t k = 0; k < 4; ++k)
    {
        // Position 0 draws a new level and first toggle for each channel, so a run does not
        // inherit those of the run before. Gaps between toggles are 2 to 32768 positions.
        if (position == 0)
        {
            mNextToggle[k] = static_cast<uint64_t>(LegacyRand() % 32767) + 2;
            mLevel[k] = (LegacyRand() & 1) != 0;
        }
        else if (position >= mNextToggle[k])
        {
            mNextToggle[k] = position + static_cast<uint64_t>(LegacyRand() % 32767) + 2;
            mLevel[k] = !mLevel[k];
        }
    }
    uint8_t byte = 0;
    for (std::size_t k = 0; k < 4; ++k)
        if (mLevel[k])
            byte = static_cast<uint8_t>(byte | (1u << k) | (1u << (k + 4)));
    return byte;
}

double PeltoDovikDevice::FakeSineSample(uint64_t index) const
{
    // One period is an eighth of a second of samples: 15625 at 125 kHz. The lower limit keeps the
    // divisor from being 0 at rates under 8; at 10 Hz the period is 1 and the wave is flat.
    const uint32_t period = std::max<uint32_t>(1, mAnalogSampleRate / 8);
    const double value = (std::sin(static_cast<double>(index) * kTwoPi / period) * 0.5 + 0.5) * 255;
    return std::clamp(value, 0.0, 255.0);
}

void PeltoDovikDevice::ModifyFakeData(uint32_t stride, uint8_t* buffer, uint32_t samples, uint64_t firstSample,
                                      uint32_t multiplier, uint32_t channel, bool initialHigh,
                                      const SimulationChannelDescriptorData& record)
{
    // The position is found by the address of the transition list, so a record has to stay in
    // place from one buffer to the next.
    uint64_t& position = mSimulationReadPositions[&record.mTransitions];
    OverlayRequest request;
    request.transitions = record.mTransitions;
    request.initialHigh = initialHigh;
    request.firstSample = firstSample;
    request.samples = samples;
    request.multiplier = multiplier;
    position = OverlayTransitions(request, position, [&](uint32_t j, bool high) {
        // Two samples share a byte: with stride 2, sample 5 of channel 1 lands in byte 4, bit 5.
        // Only that bit is set or cleared, so the other channels keep their data.
        uint8_t& byte = buffer[(j / 2) * stride];
        const uint8_t bit = static_cast<uint8_t>(1u << (j % 2 == 0 ? channel : channel + 4));
        byte = high ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
    });
}

void PeltoDovikDevice::FakeReadThread()
{
    // Positions left from an earlier capture would make the sources start in the middle of their
    // transitions.
    mSimulationReadPositions.clear();
    SeedLegacyRandom(static_cast<uint32_t>(std::time(nullptr)));
    uint64_t produced = 0;
    const auto start = std::chrono::system_clock::now();
    uint64_t analogIndex = 0;
    const uint32_t stride = mAnalogEnabled ? 2 : 1;
    // Each digital byte holds two samples, but with analog on only half of the bytes are digital.
    // A 20480-byte transfer is 40960 samples without analog and 20480 with it.
    const uint32_t samplesPerBuffer = (mAnalogEnabled ? 1 : 2) * mTransferSize;
    while (true)
    {
        std::shared_ptr<uint8_t[]> bytes;
        try
        {
            bytes = AllocateRecoverable(mTransferSize);
        }
        catch (const RecoverableMemoryException&)
        {
            // Without a buffer the capture cannot go on, so the error is reported and the thread
            // ends.
            InvokeErrorCallbacks(PeltoErrorCode::MemoryException);
            return;
        }
        uint8_t* buffer = bytes.get();
        for (uint32_t offset = 0; offset < mTransferSize; offset += stride)
            buffer[offset] = NextFakeDigitalByte(produced + offset);
        if (mAnalogEnabled)
            for (uint32_t offset = 1; offset < mTransferSize; offset += 2)
                buffer[offset] = static_cast<uint8_t>(FakeSineSample(analogIndex++));
        for (const auto& source : mSimulationSources)
        {
            SimulationChannelDescriptor* descriptors = nullptr;
            // Each source is asked to reach the end of this buffer before its transitions are laid
            // over it; one that leaves the pointer null is passed over.
            const uint32_t count = source(produced + samplesPerBuffer, mDigitalSampleRate, &descriptors);
            for (uint32_t i = 0; i < count && descriptors; ++i)
            {
                SimulationChannelDescriptor& descriptor = descriptors[i];
                const Channel channel = descriptor.GetChannel();
                const uint32_t rate = descriptor.GetSampleRate();
                // A source answers for this device only; another device's channel (or an
                // unusable one) is left out rather than drawn on the wrong lines.
                if (channel.mDeviceId != mDeviceId.id || channel.mChannelIndex >= 4 || rate == 0 ||
                    mDigitalSampleRate / rate == 0)
                    continue;
                const auto* record = static_cast<const SimulationChannelDescriptorData*>(descriptor.GetData());
                ModifyFakeData(stride, buffer, samplesPerBuffer, produced, mDigitalSampleRate / rate,
                               channel.mChannelIndex, descriptor.GetInitialBitState() == BitState::High, *record);
            }
        }
        // Checked before delivery, so a buffer finished after an interruption is dropped.
        ThrowIfInterrupted();
        HandleReadData(Buffer{std::move(bytes), mTransferSize});
        produced += samplesPerBuffer;
        // The deadline is counted from the start of the run, so delays do not add up. At 1 MHz the
        // first two buffers end at 40 and 81 ms, as the division drops fractions.
        SleepUntilOrInterrupted(start + std::chrono::milliseconds(produced * 1000 / mDigitalSampleRate));
    }
}

}  // namespace Zelkor
