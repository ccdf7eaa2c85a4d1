#pragma once
// The base of every legacy logic-analyzer model. A device object is attached to a UsbDevice
// that the device manager found, or simulated (a DeviceId and no USB device at all).
//
// What the base gives the models:
// - the controller and FPGA feature objects and the three command/data endpoints, bound by
//   address (BindEndpoints);
// - one bulk read stream at a time on the data endpoint, with the start-up handshake: the
//   stream queues its first reads, OnStreamSpooled sends the model's start command, and
//   StartReadStream returns once that happened or the stream failed; every transfer then
//   reaches HandleReadData and the stream's end StopCallback, both on the stream's threads;
// - the data and error callback registries;
// - the responsiveness test of a running controller program (IsDeviceResponsive);
// - the control of a simulated-data thread: it paces itself with SleepUntilOrInterrupted and
//   checks ThrowIfInterrupted, both of which end it (ThreadInterrupted) once the stop flag is
//   raised or Interrupt is called; StopSimulatedDataThread raises both and joins it;
// - progress of FPGA downloads into the device state;
// - what every model does alike: the capture routine (StartSampling, the guard of the start
//   command, StopCallback) around the model's hooks, Stop (the simulated-data thread of a
//   simulated device, else the read stream), GetUsbSpeed (the link's, or the model's simulated
//   speed) and the guard of the LED commands (LedReachable).
//
// Caller errors (a second stream, an unsupported type) are fatal assertions; device and
// transfer failures are RecoverableExceptions.

#include "pelto_interface/ControllerFeatures.h"
#include "pelto_interface/DeviceSettings.h"
#include "pelto_interface/FpgaFeatures.h"
#include "pelto_interface/PeltoError.h"

#include "base_device/DeviceErrors.h"
#include "base_device/GenericDevice.h"
#include "usb_device/UsbDevice.h"
#include "zelkor_base/CallbackProvider.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The SDK's simulated-signal description; simulation sources hand out arrays of them.
class SimulationChannelDescriptor;

namespace Zelkor {

// Not a DeviceError: a failed large allocation the caller may survive.
class RecoverableMemoryException : public std::exception
{
public:
    const char* what() const noexcept override { return "Recoverable Memory Exception"; }
};

class LogicAnalyzerDevice : public GenericDevice
{
public:
    using Buffer = UsbDevice::Buffer;
    using DataCallbacks = Graph::Detail::CallbackProviderImplementation<void(DeviceId, Buffer)>;
    using ErrorCallbacks = Graph::Detail::CallbackProviderImplementation<void(DeviceId, const PeltoError&)>;
    using SimulationSource = std::function<uint32_t(uint64_t, uint32_t, SimulationChannelDescriptor**)>;

    // Thrown inside a simulated-data thread to end it.
    struct ThreadInterrupted
    {
    };

    explicit LogicAnalyzerDevice(std::shared_ptr<UsbDevice> usb);
    explicit LogicAnalyzerDevice(DeviceId simulatedId);
    // The model has stopped its stream and joined its simulated-data thread (its destructor
    // calls Stop: the stream's threads call into the model, which is gone by now).
    ~LogicAnalyzerDevice() override;

    // GenericDevice.
    void Initialize() override;
    void ResetToDefault() override { Stop(); }
    bool IsSimulated() override { return mSimulated; }
    DeviceId GetDeviceId() override { return mDeviceId; }

    // The link's speed; a simulated device's is mSimulatedUsbSpeed.
    virtual UsbSpeed GetUsbSpeed();
    // 0 for Pelto, 1 for Pelto16, 2 for the others.
    virtual uint32_t GetGeneration() = 0;
    virtual void SetLedColor(uint8_t red, uint8_t green, uint8_t blue);
    virtual DeviceSettings GetDeviceSettings() = 0;
    // One capture, alike for every model, whose own steps are the hooks below:
    // 1. PrepareCapture (false: refused, nothing more);
    // 2. simulated: StartSimulatedSampling, and done;
    // 3. when the model tests it (TestsConnectionBeforeStart): IsConnected, else an error log
    //    "StartSampling failed on first connection test. error: {}" and
    //    DeviceSetupFailureException to the error callbacks;
    // 4. ConfigureCapture (false: refused, nothing more);
    // 5. StartReadStream with mTransferSize and the memory limit of the settings' bit rate; its
    //    own failures reach the caller.
    virtual void StartSampling(DeviceSettings& settings);
    // 1/30 s of data at the bit rate, in whole 4096-byte (16384 at super speed) steps, capped.
    virtual uint32_t ComputeTransferSize(uint64_t bitRate);
    // Ends a capture at once, also while its thread sleeps: joins the simulated-data thread of a
    // simulated device, else stops the read stream (blocking until its threads ended).
    virtual void Stop();
    // Sent once the stream's reads are queued: WriteStartCommand; a RecoverableException is
    // logged "Failed to send start command to device." and gives false (the stream then fails).
    virtual bool SendStartRecordingCommand();
    virtual void HandleReadData(Buffer buffer) = 0;
    // The end of the stream, with its error (None on a normal stop): WriteStopCommand; a
    // RecoverableException goes to OnStopCommandFailed. An error left then is logged
    // "<StreamErrorLabel>: <error> <code>" and its ToPeltoErrorCode goes to the error callbacks.
    virtual void StopCallback(ReadStreamError error);

    // The transfer size of the present capture (mTransferSize).
    uint32_t GetTransferSize() const { return mTransferSize; }

    // The transfer size within the host's limit and ZELKOR_USB_TRANSFER_LIMIT.
    uint32_t AdjustTransferSize(uint32_t requested);
    // Starts the stream on the data endpoint and returns once it spooled or failed.
    void StartReadStream(uint32_t transferSize, uint64_t memoryLimit);
    // Stops the held stream, blocking until its threads ended; nothing without one.
    void StopReadStream();
    // Endpoint check and firmware ping (5 attempts); throws RecoverableException, never false.
    static bool IsDeviceResponsive(UsbDevice& device);
    static bool PingFirmware(UsbDevice& device, const UsbEndpoint& out, const UsbEndpoint& in, std::string* error);
    bool IsConnected(std::string* error);
    void ReportProgress(bool done, double fraction);

    Graph::RegistrationHandle RegisterDataCallback(std::function<void(DeviceId, Buffer)> callback);
    Graph::RegistrationHandle RegisterErrorCallback(std::function<void(DeviceId, const PeltoError&)> callback);
    void AddSimulationSource(SimulationSource source);
    void ClearSimulationSources();

    // EEPROM routines over the controller features.
    void WipeEeprom();
    uint32_t DetectEepromSize();
    std::vector<uint8_t> ReadWholeEeprom();

    Fx2DeviceFeatures* GetControllerFeatures() { return mControllerFeatures.get(); }
    FpgaDeviceFeatures* GetFpgaFeatures() { return mFpgaFeatures.get(); }

protected:
    // The model's steps of a capture (see StartSampling and StopCallback). A model that keeps
    // the base's capture routine overrides the two whose defaults are fatal assertions
    // (StartSimulatedSampling, WriteStartCommand).
    //
    // Sets the capture's members from the settings; here mTransferSize := ComputeTransferSize
    // of the settings' bit rate. False refuses the capture (the model has reported why).
    virtual bool PrepareCapture(DeviceSettings& settings);
    // A simulated device's capture: starts its simulated-data thread.
    virtual void StartSimulatedSampling(DeviceSettings& settings);
    virtual bool TestsConnectionBeforeStart() const { return true; }
    // The device's configuration before the stream starts; false refuses the capture (the
    // model has reported why, see RunSetupStep). Failures it does not catch reach the caller.
    virtual bool ConfigureCapture(DeviceSettings& settings);
    // The model's start and stop commands; a failure is a RecoverableException. Here the stop
    // command is the controller's stop byte {0x02} ("stop").
    virtual void WriteStartCommand();
    virtual void WriteStopCommand();
    // After a failed stop command; true keeps the stream's error for the report. Here the
    // error None becomes Unknown, with the error log "Failed to send the stop command to the
    // device. the device might not be responding."
    virtual bool OnStopCommandFailed(ReadStreamError& error);
    virtual const char* StreamErrorLabel() const { return "Got error"; }

    // One step of ConfigureCapture: a RecoverableException from `step` goes to `logFailure`,
    // then DeviceSetupFailureException to the error callbacks, and the result is false.
    bool RunSetupStep(const std::function<void()>& step,
                      const std::function<void(const RecoverableException&)>& logFailure);

    // Binds mCommandEndpoint, mReplyEndpoint and mDataEndpoint by address (Detail::FindEndpoint:
    // UsbUnknownError "EP <address> not found" for a missing one). A model that accepts only its
    // own endpoint list names all its addresses in `exactly`: first a RecoverableException
    // "Incorrect endpoint count N" unless exactly that many listed endpoints carry one of them.
    void BindEndpoints(std::initializer_list<uint8_t> exactly = {});

    // The guard of a model's LED command: false on a simulated device (no LED to set); a
    // RecoverableException "<unresponsive><reason>" when the device is no longer connected.
    bool LedReachable(const char* unresponsive);

    // Simulated-data thread control.
    void ResetInterrupt();
    void Interrupt();
    void ThrowIfInterrupted();
    void SleepUntilOrInterrupted(std::chrono::system_clock::time_point until);
    // Raises the stop flag and interrupts the thread, then joins it (if one runs).
    void StopSimulatedDataThread();
    // Stops a previous thread and starts `body` on a new one; ThreadInterrupted ends it quietly.
    void StartSimulatedDataThread(std::function<void()> body);
    bool StopRequested() const { return mStopFlag.load(); }

    void InvokeDataCallbacks(Buffer buffer);
    void InvokeErrorCallbacks(const PeltoError& error);
    void InvokeErrorCallbacks(PeltoErrorCode code) { InvokeErrorCallbacks(PeltoError{code, {}}); }

    // Simulation read positions, by transition list.
    std::map<const void*, uint64_t> mSimulationReadPositions;
    std::vector<SimulationSource> mSimulationSources;

    std::shared_ptr<UsbDevice> mUsbDevice;
    bool mSimulated = false;
    UsbSpeed mSimulatedUsbSpeed = UsbSpeed::USB_HIGH_SPEED;
    DeviceId mDeviceId;
    std::unique_ptr<Fx2DeviceFeatures> mControllerFeatures;
    std::unique_ptr<FpgaDeviceFeatures> mFpgaFeatures;
    UsbEndpoint mCommandEndpoint;
    UsbEndpoint mReplyEndpoint;
    UsbEndpoint mDataEndpoint;
    // Bytes per transfer of the present capture (PrepareCapture).
    uint32_t mTransferSize = 0;

private:
    bool OnStreamSpooled();
    void OnStreamError(ReadStreamError error);

    std::shared_ptr<DataCallbacks> mDataCallbacks;
    std::shared_ptr<ErrorCallbacks> mErrorCallbacks;
    double mLastReportedProgress = 0;
    std::optional<uint64_t> mReadStreamId;

    std::mutex mInterruptMutex;
    std::condition_variable mInterruptChanged;
    bool mInterrupted = false;
    std::atomic<bool> mStopFlag{false};
    std::thread mSimulatedDataThread;

    std::mutex mHandshakeMutex;
    std::condition_variable mHandshakeChanged;
    bool mStartedOrFailed = false;
};

namespace Detail {
// The first endpoint with the address; else error log "EP {} not found" and UsbUnknownError.
UsbEndpoint FindEndpoint(uint8_t address, UsbDevice& device);
// Bits per GPIF word, from the type's DeviceModels row: Pelto 8; Pelto16, Pelto4, Pelto8 16;
// PeltoQor8, PeltoQor16, Kez 32; a type without a row is a fatal assertion "Unsupported".
uint32_t GetGpifBitWidthForDevice(DeviceType type);
}  // namespace Detail

// The bytes of 120 s at the bit rate: the memory limit of a model's read stream.
uint64_t StreamMemoryLimitForBitRate(double bitsPerSecond);
// RecoverableMemoryException instead of std::bad_alloc.
std::unique_ptr<uint8_t[]> AllocateRecoverable(uint64_t bytes);

}  // namespace Zelkor
