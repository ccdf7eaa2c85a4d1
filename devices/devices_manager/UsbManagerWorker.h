#pragma once
// Gives a caller one opened USB device of a wanted type, waiting for it to appear if need
// be. One thread ("UsbManager") scans with its own enumerator at least every 100 ms, keeps
// the devices that appeared and were not claimed yet, and serves one request at a time:
// the first available device of the type (of those the request's filter accepts, when it
// has one), opened with Init, or nothing at the deadline.
//
//     UsbManagerWorker worker;
//     std::shared_ptr<UsbDevice> device = worker.GetDevice(DeviceType::Kez, 30000);
//
// An error that escapes a scan (an unusable ZELKOR_ALLOW_BY_PORT or ZELKOR_IGNORE_DEVICE, or
// anything unforeseen) cannot reach any caller from the worker's thread: it goes to the
// fatal handler, which by default logs it at critical level and ends the program with exit
// code 1. A handler that returns (tests) leaves the worker stopped; every waiting and later
// GetDevice then raises that error.

#include "devices_manager/BaseUsbManager.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor {

class UsbManagerWorker
{
public:
    using FatalHandler = std::function<void(const std::string& message)>;
    // Which of the devices of the wanted type a request takes (for example, the one at a
    // place on the bus); the others stay available.
    using DeviceFilter = std::function<bool(const UsbDevice& device)>;

    // A LinuxUsbManager on the process's bus; throws (before any thread starts) what its
    // construction throws.
    UsbManagerWorker();
    // Runs `manager`; `onFatal` empty: log critically and exit the program with code 1.
    explicit UsbManagerWorker(std::unique_ptr<BaseUsbManager> manager, FatalHandler onFatal = {});
    // Stops and joins the thread, then releases the devices and the enumerator.
    ~UsbManagerWorker();
    UsbManagerWorker(const UsbManagerWorker&) = delete;
    UsbManagerWorker& operator=(const UsbManagerWorker&) = delete;

    // The opened device, or empty when none of the type (and, with a filter, none it accepts)
    // became available before the deadline (now + timeoutMs). An error of Init is raised
    // here. One call at a time.
    std::shared_ptr<UsbDevice> GetDevice(DeviceType type, uint64_t timeoutMs, DeviceFilter accept = {});

    // Logs the message at critical level, flushes the logs and ends the process with code 1.
    [[noreturn]] static void ExitOnFatalError(const std::string& message);

    static constexpr std::chrono::milliseconds kPollPeriod{100};

private:
    struct UsbDeviceRequest
    {
        DeviceType type;
        DeviceFilter accept;  // empty: every device of the type
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<UsbDevice> device;
        std::exception_ptr error;
        bool done = false;
    };

    void Run();
    void Pass();
    void Fail(const std::string& message, std::exception_ptr error);

    std::unique_ptr<BaseUsbManager> mManager;
    FatalHandler mOnFatal;
    // Guards everything below but the thread. Init of a handed-over device runs under it.
    std::mutex mMutex;
    std::condition_variable mChanged;  // a request or the stop (to the worker), an answer (to the caller)
    bool mStop = false;
    std::exception_ptr mFatal;  // set when the thread ended on an error
    std::vector<std::shared_ptr<UsbDevice>> mAvailable;
    std::optional<UsbDeviceRequest> mRequest;
    std::thread mThread;  // last: starts when every other member exists
};

}  // namespace Zelkor
