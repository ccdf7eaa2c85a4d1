#pragma once
// Shared by the device tests: stub instruments and their factory, the injector with the
// virtual clock (VirtualClockProvider.h), state waits, and a fixture that
// connects a KezDevice to an emulated instrument.
#include "kez_device/KezDevice.h"
#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "kez_device/testing/EmulatedKezFixture.h"
#include "kez_device/testing/VirtualClockProvider.h"

#include "task_executor/TaskExecutorProvider.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using namespace std::chrono_literals;

class StubInstrument : public KezInstrument
{
public:
    explicit StubInstrument(KezInstrumentType type) : mType(type) {}
    KezInstrumentType GetType() const override { return mType; }
    void SimulationStep(Tasks::TaskHandle&) override { ++mSteps; }
    void ResetToDefault() override { ++mResets; }
    void HandleData(const KezDataHeader&, const SharedSpanList&) override { ++mPackets; }
    // The packets handled so far, at every flush.
    void FlushPendingData() override
    {
        std::lock_guard lock(mFlushMutex);
        mFlushedAt.push_back(mPackets);
    }
    void HandleError() override { ++mHandledErrors; }
    void Initialize() override { ++mInitialized; }

    KezInstrumentType mType;
    std::atomic<int> mSteps{0}, mResets{0}, mHandledErrors{0}, mInitialized{0}, mPackets{0};
    std::mutex mFlushMutex;
    std::vector<int> mFlushedAt;
};

class StubFactory : public KezInstrumentFactory
{
public:
    std::shared_ptr<KezInstrument> CreateOscilloscope(const DependencyInjector&, KezDevice*,
                                                      const KezCalibrationProfile& calibration) override
    {
        mCalibration = calibration;
        mScope = std::make_shared<StubInstrument>(KezInstrumentType::Oscilloscope);
        return mScope;
    }
    std::shared_ptr<KezInstrument> CreateLogicAnalyzer(const DependencyInjector&, KezDevice*,
                                                       const SmartCableMetadata& cable) override
    {
        std::lock_guard lock(mMutex);
        mCables.push_back(cable);
        return std::make_shared<StubInstrument>(cable.cableType == SmartCableType::DiffDigitalProbe
                                                    ? KezInstrumentType::DiffDigitalProbe
                                                    : KezInstrumentType::DigitalProbe);
    }

    std::vector<SmartCableMetadata> Cables()
    {
        std::lock_guard lock(mMutex);
        return mCables;
    }

    std::mutex mMutex;
    std::vector<SmartCableMetadata> mCables;
    std::shared_ptr<StubInstrument> mScope;
    KezCalibrationProfile mCalibration;
};

struct Injected
{
    DependencyInjector injector;
    std::shared_ptr<StubFactory> factory = std::make_shared<StubFactory>();
    std::shared_ptr<VirtualClockProvider> clock = std::make_shared<VirtualClockProvider>();
    Injected()
    {
        injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        injector.Add(factory);
        injector.Add(clock);
    }
};

// Polls the state until `done` holds it. Generous (60 s): an error's first full description resolves
// its stack trace, which takes seconds under a sanitizer.
inline bool WaitForState(GenericDevice& device, const std::function<bool(const DeviceState&)>& done)
{
    return WaitUntil([&] { return done(device.GetState()); }, 60s);
}
inline bool IsReady(const DeviceState& s) { return std::holds_alternative<DSReady>(s); }
inline bool IsError(const DeviceState& s) { return std::holds_alternative<DSError>(s); }
inline bool IsSettled(const DeviceState& s) { return IsReady(s) || IsError(s); }

// --- USB devices on the emulated instrument ---------------------------------------------------

// The emulated cables carry product ids of their own choosing; the host knows the maker's
// (BoardHelpers.h). Until the two agree, the tests give the emulated probe the host's id.
inline EmulatedKezOptions HostCableIds(EmulatedKezOptions options = {})
{
    for (auto& cable : options.cables)
        cable.productId = kDigitalProbeProductId;
    return options;
}

class KezDeviceUsb : public ::testing::Test
{
public:
    void SetUp() override { KezDevice::ResetConnectionHistory(); }

    // Boot loader: the program is downloaded and the device re-enumerates; then connected,
    // with the services of `injector` (by default the virtual clock's).
    std::shared_ptr<KezDevice> Connect(EmulatedKezFixture& bench) { return Connect(bench, mSetup.injector); }
    std::shared_ptr<KezDevice> Connect(EmulatedKezFixture& bench, const DependencyInjector& injector)
    {
        std::shared_ptr<UsbDevice> usb(bench.Open().release());
        auto result = HandleUsbDeviceConnectionForKezDevice(injector, usb);
        if (std::holds_alternative<DeviceReenumerationExpected>(result))
        {
            usb.reset();
            usb = std::shared_ptr<UsbDevice>(bench.Open().release());
            result = HandleUsbDeviceConnectionForKezDevice(injector, usb);
        }
        auto connected = std::get_if<DeviceConnected>(&result);
        if (connected == nullptr)
            return nullptr;
        return std::dynamic_pointer_cast<KezDevice>(connected->device);
    }

    ScopedEnvironment mCalibrationPath{"ZELKOR_KEZ_CALIBRATION_PATH", std::nullopt};
    ScopedEnvironment mUnity{"ZELKOR_KEZ_ALLOW_UNITY_CALIBRATION", std::nullopt};
    ScopedEnvironment mIgnore{"ZELKOR_IGNORE_KEZ_VERSION", std::nullopt};
    Injected mSetup;
};

}  // namespace Zelkor::Testing
