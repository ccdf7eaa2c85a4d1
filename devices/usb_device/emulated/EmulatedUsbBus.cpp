/*
 * Keeps the list of emulated devices and plays the host's side of it: listing, opening, plugging
 * and unplugging. All buses' devices share their bus's event loop, whose mutex guards both the
 * list and the devices' state. A device is found again by session, bus number and port chain, so
 * Plug must come before a listing, and an entry from a listing is what Open expects.
 */
#include "usb_device/EmulatedUsbBus.h"

#include "usb_device/emulated/EventLoop.h"
#include "usb_device/emulated/Transport.h"

#include "base_device/DeviceErrors.h"

#include <algorithm>

namespace Zelkor {

using namespace EmulatedDetail;

EmulatedUsbBus::EmulatedUsbBus() : mLoop(std::make_shared<EventLoop>()) {}

EmulatedUsbBus::~EmulatedUsbBus() = default;

std::shared_ptr<EmulatedUsbBus> EmulatedUsbBus::Instance()
{
    // Created on the first call and shared by the whole process; a bus constructed directly has
    // its own loop and devices.
    static const std::shared_ptr<EmulatedUsbBus> instance = std::make_shared<EmulatedUsbBus>();
    return instance;
}

std::shared_ptr<EmulatedUsbDevice> EmulatedUsbBus::Plug(EmulatedDeviceConfig config)
{
    std::lock_guard lock(mLoop->mutex);
    // Each plug takes a fresh session number, so an entry listed before a replug no longer matches
    // in Open, even on the same port.
    auto device = std::make_shared<EmulatedUsbDevice>(mLoop, std::move(config), mNextSession++);
    mDevices.push_back(device);
    return device;
}

void EmulatedUsbBus::Unplug(const std::shared_ptr<EmulatedUsbDevice>& device)
{
    std::lock_guard lock(mLoop->mutex);
    // A device may already be unplugged but still listed; its reads were ended then, so only the
    // list entry goes.
    if (device->mPlugged)
        device->UnplugLocked();
    mDevices.erase(std::remove(mDevices.begin(), mDevices.end(), device), mDevices.end());
}

std::shared_ptr<EmulatedUsbDevice> EmulatedUsbBus::ReEnumerate(const std::shared_ptr<EmulatedUsbDevice>& device,
                                                               EmulatedDeviceConfig config)
{
    // The port is copied from the old device, whatever the caller's config says, so the new one
    // appears in the same place.
    config.busNumber = device->mConfig.busNumber;
    config.portChain = device->mConfig.portChain;
    // Unplug and Plug take the lock separately, so a listing in between shows neither device.
    Unplug(device);
    return Plug(std::move(config));
}

void EmulatedUsbBus::InjectListFault(UsbStatus status, uint32_t times)
{
    std::lock_guard lock(mLoop->mutex);
    mListFault = {status, times};
}

std::vector<UsbBusDevice> EmulatedUsbBus::ListDevices()
{
    std::lock_guard lock(mLoop->mutex);
    // With times = 2 the next two listings throw and the third succeeds.
    if (mListFault.remaining > 0)
    {
        --mListFault.remaining;
        throw RecoverableException("libusb_get_device_list failed; " + UsbStatusText(mListFault.status));
    }
    // Devices can be marked unplugged without passing through Unplug, so leftovers are dropped
    // here.
    std::erase_if(mDevices, [](const auto& d) { return !d->mPlugged; });
    std::vector<UsbBusDevice> devices;
    for (const auto& d : mDevices)
        devices.push_back(d->BusDevice());
    return devices;
}

UsbStatus EmulatedUsbBus::Open(const UsbBusDevice& wanted, std::unique_ptr<UsbTransport>& transport)
{
    std::unique_ptr<UsbTransport> opened;
    {
        std::lock_guard lock(mLoop->mutex);
        const auto it = std::find_if(mDevices.begin(), mDevices.end(), [&](const auto& d) {
            return d->mPlugged && d->mSession == wanted.session && d->mConfig.busNumber == wanted.busNumber &&
                   d->mConfig.portChain == wanted.portChain;
        });
        if (it == mDevices.end())
            return UsbStatus::NoDevice;
        // Checked after the lookup, so opening an absent device does not use up an injected fault.
        // A failed open is not counted either.
        if (const UsbStatus fault = (*it)->TakeFaultLocked(EmulatedOperation::Open); fault != UsbStatus::Success)
            return fault;
        ++(*it)->mOpenCount;
        opened = std::make_unique<Transport>(*it, mLoop);
    }
    // The transport it replaces takes the loop's lock to let its claim go.
    transport = std::move(opened);
    return UsbStatus::Success;
}

}  // namespace Zelkor
