#pragma once
// The 16-channel legacy logic analyzer: an FX2 controller in front of an FPGA that samples up
// to 16 digital channels from a 100 MHz or 160 MHz base clock. The FPGA has one configuration
// per input-voltage range ("1.8V to 3.6V", "3.6V to 5.0V") and an LED the host programs.
//
// Initialize loads the configuration of the chosen range (progress into the device state)
// and starts the LED fade. StartSampling writes the clock, divider and channel mask registers
// and starts the read stream, whose handshake sends {0x01} and sets the control register to
// 36; the stream's end sends {0x02} and clears it. A simulated device prepares its fake
// channels and produces no data.

#include "pelto_interface/FakeChannel.h"
#include "pelto_interface/LogicAnalyzerDevice.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Zelkor {

struct Pelto16SampleRateSettings
{
    // Base clock 100 MHz or 160 MHz only (assertion otherwise); divider = clock divisor - 1.
    Pelto16SampleRateSettings(uint32_t originalSampleRateHz, uint8_t divider);
    uint32_t mOriginalSampleRateHz;
    uint8_t mDivider;
};

class Pelto16Device : public LogicAnalyzerDevice
{
public:
    static constexpr uint64_t kBitstreamSize = 149516;
    static const std::array<uint8_t, 64> kLedFadePattern;

    explicit Pelto16Device(std::shared_ptr<UsbDevice> usb);
    explicit Pelto16Device(DeviceId simulatedId);
    ~Pelto16Device() override;

    void Initialize() override;
    uint32_t GetGeneration() override { return 1; }
    DeviceSettings GetDeviceSettings() override;
    void HandleReadData(Buffer buffer) override { InvokeDataCallbacks(std::move(buffer)); }

    void LoadBitstream(bool reportProgress);
    void FadeLed();
    void SetLed(uint8_t value);
    bool SetLedData(const uint8_t* bytes, uint32_t length);
    // Repeat frequency within 0.05..50 Hz (assertion otherwise).
    bool SetupLed(bool fade, bool repeat, double repeatFrequency);
    void SetLv33(bool choice);
    bool GetLv33() const { return mLv33; }
    // The initial voltage range of each device created afterwards; empty: the lower range.
    static void SetLv33Provider(std::function<bool(DeviceId)> provider);
    bool UpdateTransferSize(uint32_t bitRate);
    void BuildSampleRateTable();

    const std::vector<FakeChannel>& GetFakeChannels() const { return mFakeChannels; }
    const std::vector<uint32_t>& GetSampleRates() const { return mSampleRates; }

protected:
    // The transfer size: UpdateTransferSize of the settings' bit rate.
    bool PrepareCapture(DeviceSettings& settings) override;
    // Prepares the fake channels; no simulated data source, so the thread only waits to be stopped.
    void StartSimulatedSampling(DeviceSettings& settings) override;
    bool TestsConnectionBeforeStart() const override { return false; }
    // The clock, divider and channel mask registers between a stop and the control sequence.
    bool ConfigureCapture(DeviceSettings& settings) override;
    // {0x01}, then the control register := 36.
    void WriteStartCommand() override;
    // {0x02}, then the control register := 0.
    void WriteStopCommand() override;

private:
    void ApplyLv33Provider();
    void WriteCommand(std::initializer_list<uint8_t> bytes, const char* description);

    std::vector<uint32_t> mSampleRates;
    std::map<uint32_t, Pelto16SampleRateSettings> mSampleRateSettings;
    bool mLv33 = false;
    std::vector<FakeChannel> mFakeChannels;
    uint32_t mEnabledChannelCount = 0;
    uint32_t mSimulatedSampleRate = 0;
};

}  // namespace Zelkor
