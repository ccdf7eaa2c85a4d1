#pragma once
// Shared pieces of the firmware-event and firmware-update tests, beside the device tests' own
// (stub instruments, their factory, the virtual clock and the injector): a connection to the
// emulated instrument as the command line makes it.

#include "kez_device/testing/KezDeviceTestSupport.h"

#include "kez_device/KezDevice.h"
#include "kez_device/protocol/BoardHelpers.h"
#include "kez_device/testing/EmulatedKezFixture.h"

#include "task_executor/TaskExecutorProvider.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

// The emulated probe carries the host's product id (see BoardHelpers.h).
inline EmulatedKezOptions WithHostCableIds(EmulatedKezOptions options = {}) { return HostCableIds(std::move(options)); }

// A connection as the command line makes it: a boot loader gets its program and the device
// comes back running. Also hands out the USB device the KezDevice was built on.
inline std::shared_ptr<KezDevice> ConnectKez(const DependencyInjector& injector, EmulatedKezFixture& bench,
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

}  // namespace Zelkor::Testing
