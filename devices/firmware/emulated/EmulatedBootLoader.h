#pragma once
// The ROM boot loaders of the two controller families, as devices on an EmulatedUsbBus.
// Each plugs a device without endpoints, takes firmware-load requests (vendor request 0xA0,
// host to device), records every request, and when told to start the program compares
// what it received with the image it expects. A match re-enumerates the device at the same
// place with its running configuration (endpoints and ids), as the real controller does
// once its program runs; a mismatch leaves it in its boot loader, Rejected, and every later
// request stalls.
//
//     auto loader = EmulatedImageBootLoader::Plug(bus, config, expectedImage);
//     ... enumerate, open and DownloadFirmware ...
//     loader->State();            // Running
//     loader->RunningDevice();    // the new incarnation; the boot device is unplugged
//
// Requests run on the caller's thread (the emulated bus calls the handler outside its own
// lock); the loader's lock guards its record, and is never held while the bus is called.

#include "usb_device/EmulatedUsbBus.h"

#include "zelkor_base/Enum.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Zelkor {

ZELKOR_ENUM(EmulatedBootLoaderState, WaitingForProgram, Running, Rejected)

struct EmulatedBootLoaderConfig
{
    // As plugged; its endpoint list is ignored (a boot loader has none).
    EmulatedDeviceConfig bootDevice;
    // After the program starts; bus number and ports are taken from the boot device.
    EmulatedDeviceConfig runningDevice;
    // The request with this number (0 = first) moves only shortBytes of its data stage.
    std::optional<std::size_t> shortRequest;
    uint32_t shortBytes = 0;
    // Called on the requesting thread once the running device is plugged, e.g. to give it
    // the handlers of the program it now runs.
    std::function<void(const std::shared_ptr<EmulatedUsbDevice>&)> onRunning;
};

struct EmulatedBootLoaderRequest
{
    UsbSetup setup;
    std::vector<uint8_t> data;  // the whole data stage as offered
    uint32_t accepted = 0;      // bytes the loader took
    bool stalled = false;
};

class EmulatedBootLoader : public std::enable_shared_from_this<EmulatedBootLoader>
{
public:
    virtual ~EmulatedBootLoader();
    EmulatedBootLoader(const EmulatedBootLoader&) = delete;
    EmulatedBootLoader& operator=(const EmulatedBootLoader&) = delete;

    std::shared_ptr<EmulatedUsbDevice> BootDevice() const;
    // Empty until the program runs.
    std::shared_ptr<EmulatedUsbDevice> RunningDevice() const;
    EmulatedBootLoaderState State() const;
    // Why the received image was refused; empty unless Rejected.
    std::string Rejection() const;
    std::vector<EmulatedBootLoaderRequest> Requests() const;

protected:
    struct Outcome
    {
        UsbStatus status = UsbStatus::Success;
        bool start = false;  // the request starts the program
    };

    EmulatedBootLoader(std::shared_ptr<EmulatedUsbBus> bus, EmulatedBootLoaderConfig config);
    // Plugs the boot device and routes its control requests here; called once by the
    // derived class's factory.
    void Attach();

    // Under mMutex: the family's handling of one accepted firmware-load request.
    virtual Outcome TakeLocked(const UsbSetup& setup, std::span<const uint8_t> data) = 0;
    // Under mMutex: empty when the received program is the expected one, else why not.
    virtual std::string VerifyLocked() const = 0;

    mutable std::mutex mMutex;

private:
    UsbStatus OnControl(const UsbSetup& setup, uint8_t* data, uint32_t& transferred);

    const std::shared_ptr<EmulatedUsbBus> mBus;
    EmulatedBootLoaderConfig mConfig;
    // Guarded by mMutex.
    std::shared_ptr<EmulatedUsbDevice> mBootDevice;
    std::shared_ptr<EmulatedUsbDevice> mRunningDevice;
    EmulatedBootLoaderState mState = EmulatedBootLoaderState::WaitingForProgram;
    std::string mRejection;
    std::vector<EmulatedBootLoaderRequest> mRequests;
};

}  // namespace Zelkor
