#pragma once
// The services a device manager needs to turn a plugged instrument into a KezDevice: the
// default task executors, the instrument's connection handler (the manager's KezDeviceFactory,
// over HandleUsbDeviceConnectionForKezDevice), the oscilloscope and smart-cable instruments,
// and a DevicesManagerProvider with USB enabled on the bus ZELKOR_USB_BACKEND names.
//
//     DependencyInjector registry = MakeKezSearchRegistry();
//     auto manager = registry.GetInterface<DevicesManagerProvider>()->GetDevicesManager();
//     manager->Start();

#include "devices_manager/ConnectionHandlers.h"
#include "zelkor_base/DependencyInjector.h"

namespace Zelkor::Cli {

// The manager's side of the instrument: a USB instrument goes through the instrument's own
// connection handler (program download or reset, else the device object); a simulated one
// is a KezDevice without USB.
class KezUsbConnectionFactory : public KezDeviceFactory
{
public:
    ConnectionResult HandleUsbDeviceConnection(DependencyInjector injector, std::shared_ptr<UsbDevice> usb) override;
    std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId id) override;
};

// A new registry holding the services above, the DevicesManagerProvider last (it copies the
// registry as it stands when it is made).
DependencyInjector MakeKezSearchRegistry();

}  // namespace Zelkor::Cli
