#pragma once
// The common base of the legacy models with a USB controller, an FPGA and a multi-channel ADC
// behind the inputs: PeltoRulanDevice (Pelto8, 16-bit data path) and the Qorvan editions
// (PeltoQor8, PeltoQor16, 32-bit). What the three share:
// - the board revision from the controller EEPROM and the FPGA image it selects
//   (ParseBoardRevision);
// - the bring-up CommonDeviceInit: download the image, check the FPGA echoes 0xAA, program the
//   ADC, power the input banks down;
// - the capture register image, written in one batch and verified by read-back
//   (SetCaptureParameters); the FPGA status word; latched input levels (ReadInputs);
// - their part of the capture routine: no capture without a channel, the simulated capture on
//   the model's bus width, and the stop sequence (the model's StopDataSource, the FPGA status
//   with its errors logged, a bitslip reset after a slip, the banks powered down);
// - the analog front end: the three ADC families' programming, bank power, clock reset and
//   bitslip recovery (AnalogFrontEnd.cpp);
// - the simulated data stream of a simulated device (SimulatedData.cpp): the bytes the
//   device would send, paced to the capture's bit rate, handed over through HandleReadData.
//
// Device and transfer failures are RecoverableException (or DeviceError, BitslipError,
// DeviceRevisionUnsupportedError); programming errors are fatal assertions. Everything but
// the simulated-data thread runs on the caller's thread (Initialize, StartSampling, the
// stream's stop path) without a lock of its own.

#include "pelto_interface/FakeChannel.h"
#include "pelto_interface/LogicAnalyzerDevice.h"
#include "pelto_interface/two_fpga/TwoFpgaTypes.h"

#include "base_device/DeviceModels.h"
#include "firmware/DeviceTester.h"

#include "zelkor_base/DependencyInjector.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Zelkor {

class SimulationProvider;

class Pelto2FpgaDevice : public LogicAnalyzerDevice
{
public:
    // The pacing clock of the simulated stream, in 100 ns ticks of the system clock, and its
    // sleep (which must end early, throwing ThreadInterrupted, once the thread is stopped).
    struct PacingClock
    {
        std::function<int64_t()> now;
        std::function<void(int64_t untilTicks)> sleepUntil;
    };

    // `model` is the device's own model (its row in the model table, which must have one with
    // a two-FPGA board): the data bus, the controller and the board follow from it, never from
    // a simulated device's id.
    Pelto2FpgaDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb, DeviceType model,
                     uint32_t maxDigitalRateHz, uint32_t maxAnalogRateHz, uint32_t channelCount);
    Pelto2FpgaDevice(DependencyInjector injector, DeviceId simulatedId, DeviceType model, uint32_t maxDigitalRateHz,
                     uint32_t maxAnalogRateHz, uint32_t channelCount);
    ~Pelto2FpgaDevice() override;

    // Hands the buffer with the device id to every data callback.
    void HandleReadData(Buffer buffer) override;

    // Board revision, from the EEPROM or ZELKOR_REVISION_OVERRIDE; loads the selected image.
    RevisionDetail ParseBoardRevision();
    void CommonDeviceInit();
    bool IsFpgaResponsive();
    FpgaStatus ReadFpgaStatus();
    void SetCaptureParameters(DeviceSettings& settings);
    bool SupportsReadInputs() const { return mBoardRevision.mHasLatticeFpga == 1; }
    InputLevels ReadInputs();
    RevisionDetail GetBoardRevision() const { return mBoardRevision; }
    bool UsesHmcad1100() const { return mBoardRevision.mAdcType == RevisionAdcType::HMCAD1100; }
    void SetDataMode(CaptureDataMode mode);
    CaptureDataMode GetDataMode() const { return mDataMode; }
    uint32_t GetChannelCount() const { return mChannelCount; }
    const DeviceModel& GetModel() const { return mModel; }

    // Analog front end.
    void WriteAdcRegister(uint8_t address, uint16_t value);
    void WriteAd9637Register(uint16_t address, uint16_t data);
    void InitHmcad1100(const Hmcad1100Settings& settings);
    void SetTestPattenHmcad1100(Hmcad1100TestPattern pattern);
    void InitAd9637(const Ad9637Settings& settings);
    void InitAds528x();
    void SetAds528xDrive(double milliamps, int32_t ohms);
    void SetAd9637Enabled(bool on);
    void SetAds528xEnabled(bool on);
    void SetBankPower(bool on, bool upperBankOption);
    void ResetMainDcm();
    void SetAdcTestPattern(bool on);
    void SetHmcad1100Reg55(double value);
    void SetAd9637TestPattern(uint8_t pattern);
    void ResetAd9637();
    static uint16_t NearestReg55Step(double value);
    static double Reg55StepValue(uint32_t step);

    // Simulated data.
    void SetSimulationProvider(std::shared_ptr<SimulationProvider> provider);
    void SetPacingClock(PacingClock clock);
    // A capture without any channel side on has nothing to record (and no bit rate to pace or
    // size transfers by): true when refused, with an error log and DeviceSetupFailureException
    // to the error callbacks.
    bool RefuseCaptureWithoutChannels(const DeviceSettings& settings);

protected:
    // RefuseCaptureWithoutChannels, then the base's transfer size.
    bool PrepareCapture(DeviceSettings& settings) override;
    // StartSimulatedCapture with the model's GPIF bus width and mTransferSize.
    void StartSimulatedSampling(DeviceSettings& settings) override;
    // StopDataSource; ReadFpgaStatus and FpgaStatus::PrintErrors (the second bitslip on a board
    // with a second converter); after a bitslip error ResetBitslipAfterStop;
    // SetCaptureBankPower(false).
    void WriteStopCommand() override;
    // The model's stop command and FPGA control register write, in the model's order (here a
    // fatal assertion).
    virtual void StopDataSource();
    // Reads register 0x19, which resets the bitslip; the models log before.
    virtual void ResetBitslipAfterStop();
    // The input banks of a model that powers them for a capture only; here nothing.
    virtual void SetCaptureBankPower(bool on);

    // The models' simulated StartSampling (the base's Stop ends it).
    void StartSimulatedCapture(const DeviceSettings& settings, uint32_t busWidth, uint32_t transferSize);
    std::shared_ptr<DeviceTester> FindTester() const;
    // The FPGA register 0x00 write of the start and stop paths.
    void WriteControl(uint8_t value, const char* description);
    void Wait(std::chrono::milliseconds duration);

    // The board with the Fx3 controller (the Qorvan editions): its FPGA divides the digital
    // rate through register 0x1A, makes its test data at 100 MHz, and its input banks are
    // powered for a capture only.
    bool HasFx3Board() const { return mModel.controller == ControllerFamily::Fx3; }
    // The model's board (every two-FPGA model's row has one).
    const TwoFpgaBoard& Board() const { return *mModel.twoFpgaBoard; }
    // A board whose second converter's bitslip flag (register 0x4A bit 2) counts.
    bool HasSecondAdc() const { return Board().adcCount == 2; }

    const DeviceModel& mModel;
    uint32_t mChannelCount;
    uint32_t mMaxDigitalRateHz;
    uint32_t mMaxAnalogRateHz;

    // Simulated data (SimulatedData.cpp).
    std::vector<FakeChannel> mFakeChannels;
    uint32_t mSimulationDigitalRateHz = 0;
    uint32_t mSimulationAnalogRateHz = 0;
    uint64_t mSimulationSampleCursor = 0;
    uint64_t mSamplesPerBuffer = 0;
    uint32_t mSimulationFunctionCount = 0;
    std::unique_ptr<DeviceSettings> mCaptureSettings;
    int64_t mPaceStartTicks = 0;
    uint64_t mBytesDelivered = 0;
    uint64_t mBytesPerSecond = 0;
    std::shared_ptr<SimulationProvider> mSimulationProvider;

    DependencyInjector mInjector;
    RevisionDetail mBoardRevision;
    CaptureDataMode mDataMode = CaptureDataMode::Normal;

private:
    void FakeReadThread(uint32_t busWidth, uint32_t transferSize);
    void PushFakeWord(uint16_t word);
    void PaceOutput();
    void DeliverBuffer();
    void PrepareSimulationSources();
    void ApplyDescriptors();

    PacingClock mPacingClock;
    // The buffer being filled by the simulated-data thread.
    std::shared_ptr<uint8_t[]> mFakeBuffer;
    uint32_t mFakeBufferSize = 0;
    uint32_t mFakeWritePosition = 0;
    bool mDeliveredThisPush = false;
};

}  // namespace Zelkor
