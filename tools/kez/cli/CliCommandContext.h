#pragma once
// The one process-wide context through which every command reaches the instrument. It owns
// the services a device object needs (a DependencyInjector with the default task
// executors), the USB worker that finds devices, and, once asked, the instrument's USB
// device with either a bare device interface (the firmware command channel, no bring-up) or
// the full device object (brought up and ready) on it, never both at once.
//
//     CliCommandContext::Init();                       // main, before the parse
//     KezDevice& kez = CliCommandContext::Get().GetKezDevice();
//     CliCommandContext::Destroy();                    // main, on every way out
//
// Everything runs on the main thread; nothing is locked. Failures are logged on `cli` and
// thrown as CLI::RuntimeError (exit code 1): "Kez not found", "Failed to initialize
// KezDeviceInterface: {}" (where the instrument shows its boot loader, followed by "The fx3
// commands need the instrument's program running ..."), "Failed to initialize KezDevice: {}".
// A device that fails its bring-up, or that waits for a firmware update (which nothing here
// starts), ends the readiness wait at once with the reason; one still initialising at the end
// of the wait is told with the step its bring-up is at and that step's last failed attempt
// ("KEZ not ready: still initializing after 10000 ms, 70% done; Resetting JESD Transceivers:
// Failed to reset JESD trasceivers (attempt 4 of 11), ..."). Either way the device object is
// let go before the error is thrown: its bring-up stops at its next wait, so the next command
// (or the end of the program) does not wait for it.
//
// An instrument that receives its controller program (or is reset) re-enumerates: the context
// then waits for the instrument at the same place on the bus, so that with several attached
// it never takes another one's boot loader for it; the log names the instrument it uses. One
// that comes back with a serial ZELKOR_ALLOW_BY_SERIAL excludes (a boot loader shows none, so
// the filter could not tell before) is passed over at once, the log naming the serial, and
// the next attached instrument gets its turn; with none left, the error names each serial the
// instruments came back with.
//
// The waits (30 s for the USB device, 10 s for readiness) come from CliContextOptions;
// ZELKOR_CLI_DEVICE_TIMEOUT_MS and ZELKOR_CLI_READY_TIMEOUT_MS override them (tests, scripts).

#include "usb_device/UsbDevice.h"
#include "zelkor_base/DependencyInjector.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor {
class KezDevice;
class KezDeviceInterface;
class UsbManagerWorker;
}  // namespace Zelkor

namespace Zelkor::Cli {

struct CliContextOptions
{
    int64_t usbDeviceTimeoutMs = 30000;
    int64_t readinessTimeoutMs = 10000;

    // The defaults, with the two environment overrides applied; a value that is not a
    // non-negative whole number throws std::runtime_error naming the variable.
    static CliContextOptions FromEnvironment();
};

class CliCommandContext
{
public:
    // Asserts that no context exists ("CliCommandContext already initialized").
    static void Init(CliContextOptions options = CliContextOptions::FromEnvironment());
    // Assert that one exists ("CliCommandContext not initialized").
    static void Destroy();
    static CliCommandContext& Get();

    ~CliCommandContext();
    CliCommandContext(const CliCommandContext&) = delete;
    CliCommandContext& operator=(const CliCommandContext&) = delete;

    // The cached USB device, else the first instrument within `timeoutMs`; never null.
    UsbDevice* GetKezUsbDevice(int64_t timeoutMs);
    // The wait every command uses (30000 ms unless overridden).
    int64_t UsbDeviceTimeoutMs() const { return mOptions.usbDeviceTimeoutMs; }
    // Drops a held device object first.
    KezDeviceInterface& GetKezDeviceInterface();
    // Drops a held interface first; a held device that is not ready (an error since its
    // readiness) is rebuilt rather than handed out.
    KezDevice& GetKezDevice();
    // Resets the instrument through a held device object, then forgets it and its USB
    // device (the instrument leaves the bus). Nothing without a device object.
    void ClearAndResetKezDevice();
    // Forgets the interface, the device object and the USB device: after a reset they
    // refer to a device that has left the bus.
    void ForgetKezDevice();

    std::filesystem::path GetWorkingDirectory() const { return mWorkingDirectory; }
    bool IsKezDeviceCreated() const { return mDevice != nullptr; }
    bool IsKezDeviceInterfaceCreated() const { return mInterface != nullptr; }

private:
    explicit CliCommandContext(CliContextOptions options);
    // Waits for the instrument that re-enumerates at `place`: nothing once it is mUsbDevice; its
    // serial, at once, when it came back with one that ZELKOR_ALLOW_BY_SERIAL excludes. Throws
    // "Kez not found at ..." at the end of the USB wait.
    std::optional<std::string> FollowKezUsbDevice(const std::string& place);
    // After an instrument came back with a serial the filter excludes (the last of
    // `passedOver`, each a place and its serial): another attached instrument, at none of those
    // places, becomes mUsbDevice; throws, naming each serial they came back with, when none is.
    void TakeAnotherKezUsbDevice(const std::vector<std::pair<std::string, std::string>>& passedOver);
    KezDevice& CreateKezDevice();

    CliContextOptions mOptions;
    std::filesystem::path mWorkingDirectory;
    DependencyInjector mInjector;
    std::unique_ptr<UsbManagerWorker> mUsbWorker;
    std::shared_ptr<UsbDevice> mUsbDevice;
    std::unique_ptr<KezDeviceInterface> mInterface;
    std::shared_ptr<KezDevice> mDevice;
};

}  // namespace Zelkor::Cli
