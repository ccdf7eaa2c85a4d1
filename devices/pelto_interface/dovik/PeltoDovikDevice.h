#pragma once
// The small legacy model: an FX2 controller with four digital channels and one analog channel
// on channel 0, up to 12 MHz digital and 6 MHz analog.
//
// Stream format: each digital byte carries two consecutive samples of the four channels, the
// earlier in bits 0..3 and the later in bits 4..7 (channel k in bit k and bit k + 4); with the
// analog channel on, digital and analog bytes alternate, digital first.
//
// A simulated device produces random digital data, an 8-bit sine on the analog channel and
// the waveforms of registered simulation sources, paced to real time, until Stop.

#include "pelto_interface/LogicAnalyzerDevice.h"

#include <array>
#include <cstdint>
#include <memory>

class SimulationChannelDescriptorData;

namespace Zelkor {

class PeltoDovikDevice : public LogicAnalyzerDevice
{
public:
    // Throws RecoverableException "Incorrect endpoint count N" unless 0x01, 0x81 and 0x82 are listed.
    explicit PeltoDovikDevice(std::shared_ptr<UsbDevice> usb);
    explicit PeltoDovikDevice(DeviceId simulatedId);
    ~PeltoDovikDevice() override;

    uint32_t GetGeneration() override { return 2; }
    // Real device: a connection test, then {0x83, red, green, blue}; nothing when simulated.
    void SetLedColor(uint8_t red, uint8_t green, uint8_t blue) override;
    DeviceSettings GetDeviceSettings() override;
    void HandleReadData(Buffer buffer) override { InvokeDataCallbacks(std::move(buffer)); }

    void SendFlagCommand(bool flag);
    // The digital byte of samples x and x + 1 of the simulated channels.
    uint8_t NextFakeDigitalByte(uint64_t position);
    double FakeSineSample(uint64_t index) const;
    // Overlays one simulated channel on `samples` samples starting at `firstSample`; digital
    // bytes lie `stride` bytes apart.
    void ModifyFakeData(uint32_t stride, uint8_t* buffer, uint32_t samples, uint64_t firstSample, uint32_t multiplier,
                        uint32_t channel, bool initialHigh, const SimulationChannelDescriptorData& record);

    uint8_t GetSampleRateCode() const { return mSampleRateCode; }
    bool IsAnalogEnabled() const { return mAnalogEnabled; }

protected:
    // The capture's rates and the transfer size of its bit rate.
    bool PrepareCapture(DeviceSettings& settings) override;
    void StartSimulatedSampling(DeviceSettings& settings) override;
    // The rate code: 0 with the analog channel, else 48 MHz / the digital rate, which must
    // divide 24 MHz (assertion "invalid sample rate").
    bool ConfigureCapture(DeviceSettings& settings) override;
    // {0x01, rate code}.
    void WriteStartCommand() override;
    // Logged "Failed to send stop command to device."; the stream's own error (a device gone
    // mid-capture) is then reported as the other models report it, a stop asked for is not.
    bool OnStopCommandFailed(ReadStreamError& error) override;

private:
    void FakeReadThread();

    uint8_t mSampleRateCode = 0;
    uint32_t mDigitalSampleRate = 0;
    uint32_t mAnalogSampleRate = 0;
    bool mAnalogEnabled = false;
    std::array<uint64_t, 4> mNextToggle{};
    std::array<bool, 4> mLevel{};
};

}  // namespace Zelkor
