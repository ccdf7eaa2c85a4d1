#pragma once
// Shared pieces of the firmware-event and firmware-update tests: stub instruments made by a
// stub factory, a virtual clock for the board's waits, a connection to the emulated
// instrument as the command line makes it, and a bounded wait for the device's state.

#include "kez_device/KezDevice.h"
#include "kez_device/protocol/BoardHelpers.h"
#include "kez_device/testing/EmulatedKezTestBench.h"

#include "task_executor/TaskExecutorProvider.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Zelkor::Test {

class FwStubInstrument : public KezInstrument
{
public:
    explicit FwStubInstrument(KezInstrumentType type) : mType(type) {}
    KezInstrumentType GetType() const override { return mType; }
    void SimulationStep(Tasks::TaskHandle&) override {}
    void ResetToDefault() override {}
    void HandleData(const KezDataHeader&, const SharedSpanList&) override {}
    void HandleError() override {}
    void Initialize() override {}

private:
    KezInstrumentType mType;
};

class FwStubFactory : public KezInstrumentFactory
{
public:
    std::shared_ptr<KezInstrument> CreateOscilloscope(const DependencyInjector&, KezDevice*,
                                                      const KezCalibrationProfile&) override
    {
        mScope = std::make_shared<FwStubInstrument>(KezInstrumentType::Oscilloscope);
        return mScope;
    }
    std::shared_ptr<KezInstrument> CreateLogicAnalyzer(const DependencyInjector&, KezDevice*,
                                                       const SmartCableMetadata& cable) override
    {
        std::lock_guard lock(mMutex);
        mCables.push_back(cable);
        return std::make_shared<FwStubInstrument>(cable.cableType == SmartCableType::DiffDigitalProbe
                                                      ? KezInstrumentType::DiffDigitalProbe
                                                      : KezInstrumentType::DigitalProbe);
    }
    std::vector<SmartCableMetadata> Cables()
    {
        std::lock_guard lock(mMutex);
        return mCables;
    }

    std::shared_ptr<FwStubInstrument> mScope;

private:
    std::mutex mMutex;
    std::vector<SmartCableMetadata> mCables;
};

// The board's waits (flash polls, the reset delay) move virtual time only.
class FwVirtualClock : public KezChipClockProvider
{
public:
    ChipClock GetChipClock() const override
    {
        auto elapsed = mElapsed;
        return ChipClock(
            [elapsed] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed->load())); },
            [elapsed](std::chrono::nanoseconds d) { *elapsed += d.count(); });
    }
    std::shared_ptr<std::atomic<int64_t>> mElapsed = std::make_shared<std::atomic<int64_t>>(0);
};

struct FwInjected
{
    DependencyInjector injector;
    std::shared_ptr<FwStubFactory> factory = std::make_shared<FwStubFactory>();
    std::shared_ptr<FwVirtualClock> clock = std::make_shared<FwVirtualClock>();
    FwInjected()
    {
        injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        injector.Add(factory);
        injector.Add(clock);
    }
};

// Polls `done` until it holds, at most 10 s (the program's own allowance for bring-up).
inline bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The emulated probe carries the host's product id (see BoardHelpers.h).
inline EmulatedKezOptions WithHostCableIds(EmulatedKezOptions options = {})
{
    for (auto& cable : options.cables)
        cable.productId = kDigitalProbeProductId;
    return options;
}

// A connection as the command line makes it: a boot loader gets its program and the device
// comes back running. Also hands out the USB device the KezDevice was built on.
inline std::shared_ptr<KezDevice> ConnectKez(const DependencyInjector& injector, EmulatedKezTestBench& bench,
                                             std::shared_ptr<UsbDevice>* usbOut = nullptr)
{
    std::shared_ptr<UsbDevice> usb(bench.Open().release());
    auto result = HandleUsbDeviceConnectionForKezDevice(injector, usb);
    if (std::holds_alternative<DeviceReenumerationExpected>(result))
    {
        usb = std::shared_ptr<UsbDevice>(bench.Open().release());
        result = HandleUsbDeviceConnectionForKezDevice(injector, usb);
    }
    const auto* connected = std::get_if<DeviceConnected>(&result);
    if (connected == nullptr)
        return nullptr;
    if (usbOut != nullptr)
        *usbOut = usb;
    return std::dynamic_pointer_cast<KezDevice>(connected->device);
}

}  // namespace Zelkor::Test
