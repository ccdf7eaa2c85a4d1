#pragma once
// The bus and transport over libusb-1.0, for real devices. One process-wide libusb context
// with one event thread delivers every asynchronous completion; it lives while any bus,
// transport or transfer slot holds it. Serial numbers are read from sysfs, so listing opens
// no device. Opening a device checks the usbfs memory cap (UsbfsMemoryLimit.h).

#include "usb_device/UsbBus.h"

#include <memory>
#include <string>

namespace Zelkor {

class LibusbContext;

class LibusbBus : public UsbBus
{
public:
    // Throws RecoverableException when libusb cannot be initialised.
    explicit LibusbBus(std::string sysfsRoot = "/sys");
    ~LibusbBus() override;

    static std::shared_ptr<LibusbBus> Instance();

    std::vector<UsbBusDevice> ListDevices() override;
    UsbStatus Open(const UsbBusDevice& device, std::unique_ptr<UsbTransport>& transport) override;
    const char* BackendName() const override { return "libusb"; }

private:
    std::shared_ptr<LibusbContext> mContext;
    std::string mSysfsRoot;
};

}  // namespace Zelkor
