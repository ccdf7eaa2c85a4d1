/*
 * Assembles the registry from which a device manager gets its services, and adapts the
 * instrument's connection handling to the manager's factory interface. The factory keeps no state:
 * it forwards a USB connection and returns the handler's result unchanged, or builds a device from
 * the id alone.
 */
#include "kez/maintenance/KezSearchServices.h"

#include "devices_manager/DevicesManager.h"
#include "kez_device/KezDevice.h"
#include "kez_device/instruments/KezLogicAnalyzerInstrument.h"
#include "kez_device/instruments/KezOscilloscopeAndCableFactory.h"
#include "task_executor/TaskExecutorProvider.h"

namespace Zelkor::Cli {

ConnectionResult KezUsbConnectionFactory::HandleUsbDeviceConnection(DependencyInjector injector,
                                                                    std::shared_ptr<UsbDevice> usb)
{
    return HandleUsbDeviceConnectionForKezDevice(injector, std::move(usb));
}

std::shared_ptr<GenericDevice> KezUsbConnectionFactory::CreateSimulatedDevice(DependencyInjector injector, DeviceId id)
{
    return std::make_shared<KezDevice>(injector, id);
}

DependencyInjector MakeKezSearchRegistry()
{
    DependencyInjector registry;
    registry.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    registry.Add(std::make_shared<KezUsbConnectionFactory>());
    registry.Add(std::make_shared<KezOscilloscopeAndCableFactory>(&CreateKezLogicAnalyzerInstrument));
    // The argument is built before Add runs, so the provider's copy holds the three services above
    // but not the provider itself.
    registry.Add(std::make_shared<DevicesManagerProvider>(registry, true));
    return registry;
}

}  // namespace Zelkor::Cli
