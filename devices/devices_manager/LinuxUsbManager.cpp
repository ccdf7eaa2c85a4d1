/*
 * Turns successive bus listings into differences. Update compares what ListFound returns with
 * mKnown, hands out a new object for each newly accepted path, and hands back the stored object of
 * each path that has gone. The location and serial filters run inside ListFound and leave no
 * lasting verdict, while rejections made in Update stay in mIgnored. mKnown, mIgnored and
 * mSerialNotes have no lock, so scans must not overlap.
 */
#include "devices_manager/LinuxUsbManager.h"

#include "devices_manager/SysfsHostController.h"
#include "devices_manager/UsbDevicePath.h"

#include "base_device/DeviceErrors.h"
#include "usb_device/LinuxUsbDevice.h"
#include "zelkor_base/Analytics.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <cstring>

namespace Zelkor {

bool BaseUsbManager::ShouldIgnoreDeviceType(DeviceType type) { return GetDeviceTypeFilter().ShouldIgnore(type); }

namespace {

// A non-owning pointer to a process-wide object, which outlives every enumerator.
template <class T>
std::shared_ptr<const T> ProcessWide(const T& object)
{
    // The aliasing constructor with an empty owner gives a pointer without a reference count, so
    // dropping the last copy deletes nothing.
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), &object);
}

// A type missing from the scan order gets order.size() as its rank, so it sorts after the listed
// ones.
std::size_t ScanRank(DeviceType type)
{
    const auto& order = UsbScanOrder();
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), type) - order.begin());
}

}  // namespace

LinuxUsbManager::LinuxUsbManager(LinuxUsbManagerOptions options)
    : mBus(options.bus ? std::move(options.bus) : GetUsbBus()),
      mIds(options.ids ? std::move(options.ids) : ProcessWide(GetUsbIdTable())),
      mTypeFilter(options.typeFilter ? std::move(options.typeFilter) : ProcessWide(GetDeviceTypeFilter()))
{
    // A lookup given in the options wins on any backend. Otherwise sysfs is consulted just for
    // libusb, whose bus numbers are the kernel's own; numbers from another backend could name an
    // unrelated controller.
    if (options.hostLookup)
        mHostLookup = std::move(*options.hostLookup);
    else if (std::strcmp(mBus->BackendName(), "libusb") == 0)
        mHostLookup = SysfsHostControllerLookup();
}

LinuxUsbManager::~LinuxUsbManager() = default;

std::vector<LinuxUsbManager::Found> LinuxUsbManager::ListFound()
{
    std::vector<UsbBusDevice> present;
    try
    {
        present = mBus->ListDevices();
    }
    catch (const RecoverableException& e)
    {
        ZLOG_ERROR(Loggers::usb, "Failed to get connected devices: {}", e.message());
        Analytics::EmitEvent("updateUsbDevicesFailure", {}, Analytics::EmitOptions{true, 10});
        // Update takes this for an empty bus: it reports the known devices as removed, and the
        // next listing that succeeds adds them again as new objects.
        return {};
    }

    std::vector<Found> found;
    for (UsbBusDevice& device : present)
    {
        const std::optional<DeviceType> type = mIds->TypeOf(device.vendorId, device.productId);
        if (!type)
            continue;
        if (ShouldIgnoreDeviceByLocation(device.Location()))
            continue;
        std::string path = MakeDevicePath(device);
        if (ShouldIgnoreDevicePathBySerial(path, &mSerialNotes))
            continue;
        found.push_back({std::move(path), *type, std::move(device)});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return ScanRank(a.type) < ScanRank(b.type); });
    return found;
}

UsbUpdateResult LinuxUsbManager::Update()
{
    UsbUpdateResult result;
    const std::vector<Found> found = ListFound();

    for (const Found& f : found)
    {
        if (auto known = mKnown.find(f.path); known != mKnown.end())
        {
            if (known->second.session == f.where.session)
                continue;
            // Enumerated anew between two scans: the old object cannot reach the new device.
            result.removed.push_back(std::move(known->second.device));
            // The entry has to go before the path is added again, because emplace below leaves an
            // existing key untouched.
            mKnown.erase(known);
        }
        if (mIgnored.contains(f.path))
            continue;
        if (mTypeFilter->ShouldIgnore(f.type, mStop.get_token()))
        {
            mIgnored.insert(f.path);
            continue;
        }
        if (ShouldIgnoreDevicePathByDeviceFilter(f.path))
        {
            ZLOG_INFO(Loggers::device,
                      "Ignoring device because the port number does not match the specified filter: {}", f.path);
            mIgnored.insert(f.path);
            continue;
        }
        auto device = std::make_shared<LinuxUsbDevice>(f.path, f.type, mBus, f.where, mHostLookup);
        // The result takes its copy first, since the next line moves the pointer into mKnown.
        result.added.push_back(device);
        mKnown.emplace(f.path, Known{std::move(device), f.where.session});
    }

    // Absence is judged by the filtered list, so a device that ListFound skipped counts as gone
    // even if still plugged in. Paths added above are in that list and survive this pass.
    for (auto it = mKnown.begin(); it != mKnown.end();)
    {
        const bool present =
            std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.path == it->first; });
        if (present)
        {
            ++it;
            continue;
        }
        result.removed.push_back(std::move(it->second.device));
        it = mKnown.erase(it);
    }
    return result;
}

}  // namespace Zelkor
