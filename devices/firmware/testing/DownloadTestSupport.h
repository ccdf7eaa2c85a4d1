#pragma once
// An emulated bus with one boot loader on it and a LinuxUsbDevice opened on the boot
// device, as the enumerator would hand it to the download.

#include "firmware/emulated/EmulatedHexBootLoader.h"
#include "firmware/emulated/EmulatedImageBootLoader.h"

#include "usb_device/LinuxUsbDevice.h"
#include "zelkor_base/Logging.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Zelkor::Testing {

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
    config.runningDevice.endpoints = {
        {0x01, UsbTransferType::Bulk, 1024}, {0x81, UsbTransferType::Bulk, 1024}, {0x82, UsbTransferType::Bulk, 1024}};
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

}  // namespace Zelkor::Testing
