#pragma once
// An emulated bus with one boot loader on it and a LinuxUsbDevice opened on the boot
// device, as the enumerator would hand it to the download.

#include "firmware/emulated/EmulatedHexBootLoader.h"
#include "firmware/emulated/EmulatedImageBootLoader.h"

#include "usb_device/LinuxUsbDevice.h"
#include "zelkor_base/Logging.h"

#include <gtest/gtest.h>

#include <mutex>
#include <functional>
#include <string>
#include <vector>

namespace Zelkor::Test {

inline EmulatedBootLoaderConfig LoaderConfig()
{
    EmulatedBootLoaderConfig config;
    config.bootDevice.busNumber = 3;
    config.bootDevice.portChain = {2, 1};
    config.bootDevice.vendorId = 0x5A4B;
    config.bootDevice.productId = 0x0B00;
    config.runningDevice.vendorId = 0x5A4B;
    config.runningDevice.productId = 0x0C00;
    config.runningDevice.serial = "RUN1";
    config.runningDevice.endpoints = {{0x01, UsbTransferType::Bulk, 1024},
                                      {0x81, UsbTransferType::Bulk, 1024},
                                      {0x82, UsbTransferType::Bulk, 1024}};
    return config;
}

inline std::unique_ptr<LinuxUsbDevice> OpenDevice(const std::shared_ptr<EmulatedUsbBus>& bus,
                                                  const std::shared_ptr<EmulatedUsbDevice>& emulated, DeviceType type)
{
    auto device = std::make_unique<LinuxUsbDevice>("emulated", type, bus, emulated->BusDevice());
    device->Init();
    return device;
}

// The data stages the loader took, as (address, length) pairs; address = index << 16 | value.
inline std::vector<std::pair<uint32_t, uint32_t>> Pieces(const EmulatedBootLoader& loader)
{
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    for (const auto& r : loader.Requests())
        pieces.emplace_back((static_cast<uint32_t>(r.setup.index) << 16) | r.setup.value,
                            static_cast<uint32_t>(r.data.size()));
    return pieces;
}

// Log lines, as formatted; logging is asynchronous, so Contains waits a little for a match.
class LogLines
{
public:
    LogLines()
    {
        SetLogCallback([this](spdlog::memory_buf_t& line) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(line.data(), line.size());
            mChanged.notify_all();
        });
    }
    ~LogLines() { SetLogCallback({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    bool Contains(const std::function<bool(const std::string&)>& matches)
    {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const std::string& l : mLines)
                if (matches(l))
                    return true;
            return false;
        });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
};

}  // namespace Zelkor::Test
