#pragma once
// The first-generation legacy logic analyzer: an FX2 controller without an FPGA, eight digital
// channels sampled together as one byte per sample, clocks derived from 48 MHz. Rates below
// 200 kHz are sampled at 200 kHz and decimated on the host (every 2nd, 4th or 8th byte).
//
// Real device: StartSampling starts the read stream, whose handshake sends {0x01, rate code};
// every transfer is decimated in place and handed to the data callbacks; the stream's end
// sends the stop byte {0x02} and reports errors to the error callbacks. Simulated device: a
// thread produces eight random channels at the chosen rate until Stop.
//
// Stop, ResetToDefault and the destructor end a capture at once, also while its thread sleeps.
//
// Also offered, for simulated data of one's own: ModifyFakeData overlays one simulated channel
// on a buffer of samples, and GenerateRandomTransitionsCached hands out one random buffer
// generated once per length.

#include "pelto_interface/LogicAnalyzerDevice.h"

#include <cstdint>
#include <functional>
#include <memory>

enum class BitState : std::uint32_t;
class SimulationChannelDescriptorData;

namespace Zelkor {

class PeltoDevice : public LogicAnalyzerDevice
{
public:
    using WriteDataFunction = std::function<void(DeviceId, uint8_t* buffer, uint32_t length)>;

    // Throws RecoverableException "Incorrect endpoint count N" unless exactly 0x01, 0x81, 0x82
    // and 0x06 are listed; reads the device id from the EEPROM.
    explicit PeltoDevice(std::shared_ptr<UsbDevice> usb);
    explicit PeltoDevice(DeviceId simulatedId);
    ~PeltoDevice() override;

    uint32_t GetGeneration() override { return 0; }
    DeviceSettings GetDeviceSettings() override;
    // 4096 below 200,000 bytes/s, else a multiple M (1..125, assertion otherwise) of 4096.
    uint32_t ComputeTransferSize(uint64_t bitsPerSecond) override;
    void HandleReadData(Buffer buffer) override;

    // Keeps every divider-th byte at the front, in place; returns the bytes kept. Only the
    // bytes received are read, whatever the transfer size.
    uint64_t ContractReadData(uint8_t* bytes, uint64_t received);
    void ExpandWriteData(uint8_t* bytes);
    void OnWrite(uint8_t* buffer, uint32_t length, const PeltoError& error);
    void SetOnWriteData(WriteDataFunction function) { mOnWriteData = std::move(function); }
    void SendStartWritingCommand();
    void SendValueCommand(uint8_t value);
    uint8_t SendQueryCommand();
    // Eight independent random channels, toggling on average every `meanGap` samples.
    static void GenerateRandomTransitions(uint8_t* buffer, uint32_t length, uint32_t meanGap);
    // GenerateRandomTransitions with a mean gap of 5000, kept for the whole process: the same
    // bytes for every request of the last length, generated anew when another length is asked
    // for. Safe to call from several threads.
    static void GenerateRandomTransitionsCached(uint8_t* buffer, uint32_t length);
    // Overlays one simulated channel on `samples` samples (one byte each) that start at sample
    // `firstSample`: bit `bit` (0..7) of each byte takes the channel's level. The record's
    // transitions count source samples, `multiplier` device samples each, and are spread by
    // the host decimation (the low-speed divider of the last StartSampling); the channel
    // starts at `initial`. The index of the next transition is kept per record between calls,
    // so consecutive buffers continue one another. A source that has not reached the buffer
    // is a fatal assertion ("A protocol analyzer has failed at producing enough fake data.").
    void ModifyFakeData(uint8_t* buffer, uint32_t samples, uint64_t firstSample, uint32_t multiplier, uint32_t bit,
                        BitState initial, const SimulationChannelDescriptorData& record);

    uint8_t GetSampleRateCode() const { return mSampleRateCode; }
    uint32_t GetLowSpeedDivider() const { return mLowSpeedDivider; }

protected:
    // The capture's rate code, divider and transfer size. The rate must divide 48 MHz (at or
    // above 200 kHz) or be 100, 50 or 25 kHz (assertion "invalid sample rate").
    bool PrepareCapture(DeviceSettings& settings) override;
    void StartSimulatedSampling(DeviceSettings& settings) override;
    bool TestsConnectionBeforeStart() const override { return false; }
    // {0x01, rate code}.
    void WriteStartCommand() override;
    const char* StreamErrorLabel() const override { return "Streaming error"; }

private:
    void FakeReadThread();

    UsbEndpoint mWriteEndpoint;
    uint8_t mSampleRateCode = 0;
    uint32_t mLowSpeedDivider = 1;
    WriteDataFunction mOnWriteData;
    uint32_t mSimulatedSampleRate = 0;
};

}  // namespace Zelkor
