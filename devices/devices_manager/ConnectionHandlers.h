#pragma once
// What a newly found USB device becomes. A connection handler either builds the device object
// (DeviceConnected) or has the device's controller loaded with its program or reset, after
// which the device leaves the bus and comes back as a new USB device (DeviceReenumerationExpected).
//
// Legacy logic analyzers are handled here: a controller still in its boot loader gets its
// program ("Downloading firmware"); a running one becomes its model. The instrument (Kez) is
// handled by the KezDeviceFactory its own layer registers in the DependencyInjector.

#include "base_device/ConnectionResult.h"
#include "base_device/GenericDevice.h"
#include "usb_device/UsbDevice.h"
#include "zelkor_base/DependencyInjector.h"

#include <memory>
#include <variant>

namespace Zelkor {

// The instrument's side of the device manager, registered as a service by the instrument's layer.
class KezDeviceFactory : public virtual DependencyInjectionBase
{
public:
    virtual ConnectionResult HandleUsbDeviceConnection(DependencyInjector injector, std::shared_ptr<UsbDevice> usb) = 0;
    virtual std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId id) = 0;
};

// By the device's type: the legacy types to HandleUsbDeviceConnectionForPeltoDevice, Kez to the
// registered KezDeviceFactory (DeviceError when none is registered); any other type raises
// std::invalid_argument "invalid device type".
ConnectionResult HandleUsbDeviceConnection(DependencyInjector injector, std::shared_ptr<UsbDevice> usb,
                                           bool upperChannelsOption);

// A running controller (IsFirmwareDownloaded with the legacy responsiveness test) becomes its
// model (PeltoQor16 with the upper-channels option); otherwise the type's program is downloaded.
ConnectionResult HandleUsbDeviceConnectionForPeltoDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb,
                                                         bool upperChannelsOption);

// A simulated device of the id's type; std::runtime_error "Unknown device type" for a type
// without one.
std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId id);

}  // namespace Zelkor
