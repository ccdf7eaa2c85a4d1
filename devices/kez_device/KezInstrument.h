#pragma once
// The base of every instrument a KezDevice carries (the oscilloscope in slot 0, one logic
// analyzer per smart-cable port in slots 1..5), and the factory through which the device
// builds them. The instruments themselves live elsewhere; they plug in by deriving from
// KezInstrument and registering a KezInstrumentFactory in the device's DependencyInjector.
//
// Error state: the first SetError wins; later ones are dropped. SetError stores the error,
// calls HandleError, then every registered error callback (in registration order). An error
// in the instrument's own packets (SetDataError) also makes it refuse the packets after it:
// what follows in its stream cannot be placed. Any other error (a configuration it could not
// apply, the device's failure) leaves the packets still on their way to it handled and
// published, as a cable that left publishes them: they were sent before the error, and their
// readers decide what to keep.
//
// Threads and locks: the device calls HandleData, FlushPendingData, ResetToDefault and
// SetError while holding its instrument table's lock; none of them may call back into the
// device's instrument table (GetInstrument, GetInstruments) or take that lock again.

#include "kez_device/models/KezCalibrationProfile.h"
#include "kez_device/models/KezStreamPayloads.h"
#include "kez_device/protocol/BoardHelpers.h"
#include "kez_device/protocol/KezMetadata.h"

#include "task_executor/TaskHandle.h"
#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/DependencyInjector.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/SpanList.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Zelkor {

class KezDevice;

struct KezInstrumentError
{
    // Code 2: the error the device imposes on its instruments when it fails.
    static constexpr int kDeviceFailed = 2;
    int code = 0;
    std::string message;
    bool operator==(const KezInstrumentError&) const = default;
};

// What a logic analyzer needs to know about its cable.
struct SmartCableMetadata
{
    uint8_t port = 0;
    uint32_t orientationFlag = 0;  // 0 for cable state 1, 1 for cable state 2
    SmartCableType cableType = SmartCableType::DigitalProbe;
    std::array<uint8_t, 3> version{};
};

class KezInstrument
{
public:
    using ErrorCallback = std::function<void(KezInstrumentError)>;

    KezInstrument() = default;
    virtual ~KezInstrument();
    KezInstrument(const KezInstrument&) = delete;
    KezInstrument& operator=(const KezInstrument&) = delete;

    virtual KezInstrumentType GetType() const = 0;
    // One step of simulated data (the "KezSimulation" task of a device without USB, 100 ms).
    virtual void SimulationStep(Tasks::TaskHandle& task) = 0;
    virtual void ResetToDefault() = 0;
    // One stream packet addressed to this instrument. A DeviceError it throws fails the
    // device's data path.
    virtual void HandleData(const KezDataHeader& header, const SharedSpanList& payload) = 0;
    // Publishes what the packets since the last call produced.
    virtual void FlushPendingData() {}
    // Reacts to the instrument's first error (stop pending configuration work, ...).
    virtual void HandleError() {}
    // Called once by the device's initialisation when the device constants are known (for a
    // USB device after the bulk stream started); the oscilloscope prepares itself here.
    virtual void Initialize() {}

    bool HasError() const { return mHasError.load(std::memory_order_acquire); }
    std::optional<KezInstrumentError> GetError() const;
    void SetError(KezInstrumentError error);
    // An error found in a packet of its own stream: SetError, and from now on HandleData
    // refuses every packet (RefusesData), whatever error came first.
    void SetDataError(KezInstrumentError error);
    bool RefusesData() const { return mRefusesData.load(std::memory_order_acquire); }
    Graph::RegistrationHandle RegisterErrorCallback(ErrorCallback callback);

private:
    mutable std::mutex mMutex;
    std::atomic<bool> mHasError{false};
    std::atomic<bool> mRefusesData{false};
    std::optional<KezInstrumentError> mError;
    Graph::CallbackProvider<void(KezInstrumentError)> mErrorCallbacks;
};

// Registered in the DependencyInjector given to the device. Called on the device's
// constructing thread (the oscilloscope) and on its mailbox thread (logic analyzers); the
// device pointer stays valid for the instrument's life.
class KezInstrumentFactory : public virtual DependencyInjectionBase
{
public:
    ~KezInstrumentFactory() override;
    virtual std::shared_ptr<KezInstrument> CreateOscilloscope(const DependencyInjector& injector, KezDevice* device,
                                                              const KezCalibrationProfile& calibration) = 0;
    virtual std::shared_ptr<KezInstrument> CreateLogicAnalyzer(const DependencyInjector& injector, KezDevice* device,
                                                               const SmartCableMetadata& cable) = 0;
};

}  // namespace Zelkor
