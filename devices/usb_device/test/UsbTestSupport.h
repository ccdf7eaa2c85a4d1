#pragma once
// Shared pieces of the USB tests: an emulated device ready to open, a log recorder, and an
// environment-variable guard.

#include "zelkor_base/testing/ScopedEnvironment.h"
#include "usb_device/EmulatedUsbBus.h"
#include "usb_device/LinuxUsbDevice.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

// Records every formatted log line. Logging is asynchronous: Sync() logs a marker and waits
// until it arrives, so every earlier record has arrived too.
class LogCapture
{
public:
    LogCapture()
    {
        SetLogCallback([this](spdlog::memory_buf_t& line) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(line.data(), line.size());
            mChanged.notify_all();
        });
    }
    ~LogCapture() { SetLogCallback({}); }

    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return CountLocked(text) > 0; });
    }
    void Sync()
    {
        const std::string marker = "log-sync-marker-" + std::to_string(++mMarkers);
        ZLOG_INFO(Loggers::test, "{}", marker);
        EXPECT_TRUE(WaitFor(marker));
    }
    std::size_t Count(const std::string& text)
    {
        std::lock_guard lock(mMutex);
        return CountLocked(text);
    }

private:
    std::size_t CountLocked(const std::string& text) const
    {
        return static_cast<std::size_t>(
            std::count_if(mLines.begin(), mLines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
    }
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    int mMarkers = 0;
};

using EnvGuard = ::Zelkor::Testing::ScopedEnvironment;

// Runs `body` on a thread of its own and waits for it. A body that hangs (a deadlock) ends
// the test program at once with the name of the step, rather than at the ctest time-out.
inline void FinishesWithin(const char* step, std::chrono::seconds limit, std::function<void()> body)
{
    std::packaged_task<void()> task(std::move(body));
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready)
    {
        std::fprintf(stderr, "%s did not finish within %llds\n", step, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    thread.join();
    done.get();  // rethrows what the body threw
}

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
    bool WaitForData(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return numbers.size() >= count; });
    }
    bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !errors.empty(); });
    }
};

}  // namespace Zelkor::Testing
