#pragma once
// The enumerator over a UsbBus (libusb or emulated). Every scan lists the bus, tells device
// types apart by vendor and product id (UsbIdTable), names each device by its path
// (UsbDevicePath.h) and applies the developer filters:
//
//   ZELKOR_ALLOW_BY_LOCATION  every scan: a device at another location ("B-P.P.P") is left
//                             out of that scan
//   ZELKOR_ALLOW_BY_SERIAL    every scan: a device with another serial is left out of that scan;
//                             a serial it cannot compare is warned about once per path
//   ZELKOR_IGNORE_DEVICE, ZELKOR_PROMPT_FOR_DEVICE
//                             new paths: the type filter (DeviceTypeFilter); a rejected path
//                             is ignored for the enumerator's life
//   ZELKOR_ALLOW_BY_PORT      new paths: a device on another port is ignored likewise
//
// Devices are gathered in the type order of UsbScanOrder and, within a type, in bus order.
// A path known from an earlier scan is skipped, unless the device behind it enumerated anew
// (same place, ids and serial, new bus session): then the old object is removed and a new
// one added in the same scan, since the old one can no longer open its device.

#include "devices_manager/BaseUsbManager.h"
#include "devices_manager/DeviceTypeFilter.h"
#include "devices_manager/UsbDeviceIds.h"
#include "devices_manager/UsbDevicePath.h"

#include "usb_device/UsbBus.h"
#include "usb_device/UsbHostController.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace Zelkor {

struct LinuxUsbManagerOptions
{
    std::shared_ptr<UsbBus> bus;                         // GetUsbBus() when empty
    std::shared_ptr<const UsbIdTable> ids;               // the process-wide table when empty
    std::shared_ptr<const DeviceTypeFilter> typeFilter;  // the process-wide filter when empty
    // Given to every device; when unset, sysfs under /sys on the libusb bus, none on others.
    std::optional<HostControllerLookup> hostLookup;
};

class LinuxUsbManager : public BaseUsbManager
{
public:
    // Throws what GetUsbBus and the process-wide tables throw for a bad environment.
    explicit LinuxUsbManager(LinuxUsbManagerOptions options = {});
    ~LinuxUsbManager() override;

    UsbUpdateResult Update() override;
    bool ShouldPollAgainImmediately() override { return false; }
    void RequestStop() override { mStop.request_stop(); }

private:
    struct Known
    {
        std::shared_ptr<UsbDevice> device;
        uint64_t session = 0;
    };
    struct Found
    {
        std::string path;
        DeviceType type;
        UsbBusDevice where;
    };

    std::vector<Found> ListFound();

    std::shared_ptr<UsbBus> mBus;
    std::shared_ptr<const UsbIdTable> mIds;
    std::shared_ptr<const DeviceTypeFilter> mTypeFilter;
    HostControllerLookup mHostLookup;
    std::map<std::string, Known> mKnown;  // by path
    std::set<std::string> mIgnored;       // paths rejected by the type or port filter
    SerialFilterNotes mSerialNotes;       // what the serial filter could not judge, said once
    std::stop_source mStop;
};

}  // namespace Zelkor
