#pragma once
// Test support for the folders that stand on usb_device (link usb_device_testing): an
// emulated instrument-like device on its own bus with a LinuxUsbDevice over it, and a
// recorder of what a read stream delivers.
//
//     EmulatedFixture f;                  // bus, emulated device, device (not yet Init)
//     f.device->Init();
//     StreamRecorder recorder;            // declare it before the fixture when the
//     f.device->StartReadStream(in, recorder.Options(4096));   // device outlives a stream
//     ASSERT_TRUE(recorder.WaitForData(10));

#include "usb_device/EmulatedUsbBus.h"
#include "usb_device/LinuxUsbDevice.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Zelkor::Testing {

// Bus 2, ports 1.4, ids 1D50:6001, serial "AB12C"; bulk OUT 0x01 and IN 0x81 (1024 bytes),
// interrupt IN 0x82 (64 bytes).
inline EmulatedDeviceConfig InstrumentConfig()
{
    EmulatedDeviceConfig config;
    config.busNumber = 2;
    config.portChain = {1, 4};
    config.vendorId = 0x1D50;
    config.productId = 0x6001;
    config.serial = "AB12C";
    config.endpoints = {{0x01, UsbTransferType::Bulk, 1024},
                        {0x81, UsbTransferType::Bulk, 1024},
                        {0x82, UsbTransferType::Interrupt, 64}};
    return config;
}

// A bus with one emulated device and a LinuxUsbDevice on it (not yet initialised).
struct EmulatedFixture
{
    std::shared_ptr<EmulatedUsbBus> bus = std::make_shared<EmulatedUsbBus>();
    std::shared_ptr<EmulatedUsbDevice> emulated;
    std::unique_ptr<LinuxUsbDevice> device;

    explicit EmulatedFixture(EmulatedDeviceConfig config = InstrumentConfig(), DeviceType type = DeviceType::Kez,
                             HostControllerLookup lookup = {})
    {
        emulated = bus->Plug(std::move(config));
        device = std::make_unique<LinuxUsbDevice>("usb-path", type, bus, emulated->BusDevice(), std::move(lookup));
    }
};

// What a stream delivered, for tests to wait on.
struct StreamRecorder
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<UsbDevice::Buffer> kept;  // when keep is set
    std::vector<uint64_t> numbers;        // read numbers of the data, in delivery order
    std::vector<uint64_t> sizes;
    std::vector<ReadStreamError> errors;
    bool keep = false;

    UsbDevice::ReadStreamOptions Options(uint32_t transferSize)
    {
        UsbDevice::ReadStreamOptions o;
        o.transferSize = transferSize;
        o.onData = [this](UsbDevice::Buffer b) {
            std::lock_guard lock(mutex);
            numbers.push_back(ScriptedBulkSource::ReadNumber(b.data.get(), b.size));
            sizes.push_back(b.size);
            if (keep)
                kept.push_back(std::move(b));
            changed.notify_all();
        };
        o.onError = [this](ReadStreamError e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
            changed.notify_all();
        };
        return o;
    }
    bool WaitForData(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return numbers.size() >= count; });
    }
    bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !errors.empty(); });
    }
};

}  // namespace Zelkor::Testing
